#pragma once
// Real spherical harmonics in the MRtrix3 (Tournier) convention: even degrees only,
// coefficient index l(l+1)/2 + m, R = (lmax+1)(lmax+2)/2 coefficients.
//
// Basis function, θ polar (cos θ = z), φ azimuth, N·P the orthonormal associated Legendre
// function with the Condon–Shortley phase:
//   m = 0: N(l,0)·P(l,0)(cos θ)
//   m > 0: √2·N(l,m)·P(l,m)(cos θ)·cos(mφ)
//   m < 0: √2·N(l,|m|)·P(l,|m|)(cos θ)·sin(|m|φ)
// Amplitude matrices are single precision, row-major, one row per direction; they are built
// once per direction set and shared read-only by every worker.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kvf {

/// A direction (x, y, z), assumed unit length; never normalised here.
using Direction = std::array<float, 3>;

/// 1/√(4π) as the Tournier evaluation uses it.
inline constexpr double kShY00 = 0.282094791773878;

/// R = (lmax+1)(lmax+2)/2.
std::size_t sh_count(std::uint32_t lmax);

/// lmax = 2·⌊(√(8R+1) − 3)/4⌋ when R is a valid even-degree count; otherwise throws the
/// `Format` KvfError "coefficient count {R} is not a feasible MRtrix SH cardinality".
std::uint32_t lmax_for_sh_count(std::size_t count);

/// Product over j = 1…k/2 of s·(2j−1)/(2j), written as the recursion on k in steps of 2.
double plm_sph_helper(double s, int k);

/// lmax+1 values: entry l (m ≤ l ≤ lmax) is N(l,m)·P(l,m)(x); entries below m are 0; all
/// zero for m > 0 at the poles (x² ≥ 1).
std::vector<double> plm_sph_array(std::uint32_t lmax, std::uint32_t m, double x);

/// A dense D × R single-precision matrix, row-major.
struct AmplitudeMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> values;

  float operator()(std::size_t r, std::size_t c) const { return values[r * cols + c]; }
  const float* row(std::size_t r) const { return values.data() + r * cols; }
};

/// The Tournier SH basis of order `lmax` evaluated at each direction (one row per direction,
/// in the order given).
AmplitudeMatrix sh2amp_cart(std::span<const Direction> directions, std::uint32_t lmax);

/// Amplitudes of SH coefficient rows on a fixed direction set, optionally clamped at zero.
class RowSamplePlan {
 public:
  /// Plan for rows of `n_coeffs` coefficients that clamps negative amplitudes (and NaN) to 0.
  /// Throws the cardinality `Format` error when `n_coeffs` is no valid SH count.
  static RowSamplePlan for_sh_rows_nonnegative(std::span<const Direction> directions, std::size_t n_coeffs);

  /// out[d] = Σ_k A[d][k]·coefficients[k], accumulated in single precision in k order.
  /// Widths must be R and D (internal error otherwise). Allocates nothing.
  void apply_row_into(std::span<const float> coefficients, std::span<float> out) const;

  std::size_t input_width() const { return matrix_.cols; }
  std::size_t output_width() const { return matrix_.rows; }
  std::uint32_t lmax() const { return lmax_; }
  bool clamps_negative() const { return clamp_; }
  const AmplitudeMatrix& matrix() const { return matrix_; }

 private:
  AmplitudeMatrix matrix_;
  std::uint32_t lmax_ = 0;
  bool clamp_ = false;
};

/// n_rows × D clamped amplitudes (row-major) of the row-major n_rows × R coefficient buffer.
/// Rows are evaluated in parallel; each row's result does not depend on the scheduling.
std::vector<float> sample_rows_nonnegative(std::span<const float> coefficients, std::size_t n_rows,
                                           std::span<const Direction> directions, std::size_t n_coeffs);

}  // namespace kvf
