#pragma once
// Tissue response functions: per b-value shell, the zonal SH coefficients R₀, R₂, R₄, … of
// the signal of one tissue (a single fibre population for WM, an isotropic compartment for GM
// and CSF), and their MRtrix3 response text layout.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace taloqen {

enum class ResponseErrorKind { Empty, Ragged, NotANumber, NotIsotropic, AnisotropicB0 };

/// Failure of reading or validating a response. It is an `Other` error of the core, so its
/// display text is the message alone.
class ResponseError : public TaloqenError {
 public:
  ResponseError(ResponseErrorKind kind, const std::string& message)
      : TaloqenError(ErrorKind::Other, message), response_kind_(kind) {}
  ResponseErrorKind response_kind() const noexcept { return response_kind_; }

  static ResponseError empty(std::string_view source);
  /// `row` counts data rows from 1.
  static ResponseError ragged(std::string_view source, std::size_t row, std::size_t columns, std::size_t expected);
  /// `line` and `column` count from 1.
  static ResponseError not_a_number(std::string_view source, std::size_t line, std::size_t column,
                                    std::string_view token);
  static ResponseError not_isotropic(std::string_view source, std::size_t columns);
  static ResponseError anisotropic_b0(std::string_view source, double value, std::size_t index);

 private:
  ResponseErrorKind response_kind_;
};

struct TissueResponse {
  /// One row per shell, lowest shell first; entry i belongs to SH degree 2i.
  std::vector<std::vector<double>> rows;
  std::uint32_t lmax = 0;

  /// Reads the MRtrix3 response text: "#" starts a comment, blank lines are skipped, every
  /// remaining line is one row of whitespace-separated numbers; lmax = 2·(columns − 1).
  /// Throws `ResponseError` naming `source`. Non-finite spellings (inf, nan) are rejected as
  /// not a number: a response must be finite to be of any use.
  static TissueResponse parse_mrtrix_text(std::string_view text, std::string_view source);
};

/// The response text: a header line, then one line per row, each coefficient written as
/// d.ddddddddddddddde±x with no plus sign and no leading zeros in the exponent.
std::string format_response_txt(const TissueResponse& response);

/// One coefficient in the response-file notation (12.5 → "1.250000000000000e1").
std::string format_response_number(double v);

}  // namespace taloqen
