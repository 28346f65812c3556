#pragma once
// The SH bases named the dipy way, and conversions between bases and frames.
//
//   "tournier07" (also "mrtrix", "mrtrix3")  the MRtrix basis of mrtrix_sh.hpp
//   "descoteaux07" (also "dipy")             Descoteaux, current sign convention
//   "descoteaux07_legacy"                     Descoteaux, legacy sign convention
//
// Descoteaux coefficients: degrees l = 0, 2, …, L (every degree with `full`), within a degree
// m = −l…l. With P = P̄(l, |m|)(cos θ) (legendre.hpp, no Condon–Shortley phase):
//   m = 0: P;   m > 0: (−1)^m·√2·P·sin(mφ);
//   m < 0: legacy (−1)^|m|·√2·P·cos(|m|φ), current √2·P·cos(|m|φ).
// Counts: (L+1)(L+2)/2 for the symmetric bases (L even), (L+1)² for the full one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvf/sphere/mrtrix_sh.hpp"

namespace kvf {

struct DipyBasisName {
  std::string canonical;  // "tournier07" or "descoteaux07"
  bool legacy = false;
};

/// Case-insensitive; any other name fails with the `Format` error "unknown SH basis '{}':
/// expected 'tournier07' or 'descoteaux07[_legacy]'".
DipyBasisName parse_dipy_basis(std::string_view name);

struct ShBasisKind {
  enum class Family : std::uint8_t { Tournier, Descoteaux };
  Family family = Family::Tournier;
  bool full = false;
  bool legacy = false;
  std::uint32_t lmax = 0;

  static ShBasisKind tournier(std::uint32_t lmax) { return {Family::Tournier, false, false, lmax}; }
  std::size_t count() const;

  /// For A(θ, φ) = Σ c_j·Y_j in this basis: A, ∂A/∂θ, (1/sin θ)·∂A/∂φ, ∂²A/∂θ²,
  /// (1/sin θ)·∂²A/∂θ∂φ, (1/sin²θ)·∂²A/∂φ², analytic. When sin θ < 1e-4 nothing is divided:
  /// the φ term takes ∂P̄/∂θ in place of m·P̄/sin θ and the mixed and second φ terms are 0.
  /// `coefficients` must hold count() values. Allocates nothing up to degree 40.
  static std::array<double, 6> derivatives(const ShBasisKind& kind, std::span<const float> coefficients,
                                           double theta, double phi);
};

/// Resolves a basis name at degree L; the Tournier basis with `full` fails with `Format`
/// "tournier07 is symmetric only; full_basis=true is not supported", and a symmetric basis
/// at an odd degree with `Format` "SH order {} must be even for a symmetric basis".
ShBasisKind basis_kind_from_dipy_name(std::string_view name, std::uint32_t L, bool full);

/// One row of the Descoteaux basis at (θ, φ), in single precision.
std::vector<float> sh_row(std::uint32_t L, bool full, bool legacy, double theta, double phi);

/// Σ c_j·Y_j of the Descoteaux basis for a Legendre table of cos θ (normalized_alf) and φ.
double sh_dot_with_alf(std::span<const float> coefficients, std::span<const double> table, std::uint32_t L, bool full,
                       bool legacy, double phi);

namespace descoteaux {
/// D × count single-precision amplitudes; θ = acos(clamp(z/max(|v|, 1e-30))), φ = atan2(y, x).
AmplitudeMatrix sh2amp_cart(std::span<const Direction> directions, std::uint32_t L, bool full, bool legacy);
}  // namespace descoteaux

/// The amplitude matrix of the named basis (Tournier or Descoteaux) at the directions.
AmplitudeMatrix compute_b_matrix(std::span<const Direction> directions, std::uint32_t L, std::string_view basis,
                                 bool full);

/// 3×3 row-major.
using Matrix3 = std::array<double, 9>;

/// n × n row-major T such that the `target` series of T·c at p equals the `source` series of
/// c at R·p, fitted by least squares on a golden-angle spiral of max(4n, 600) directions.
/// `Format` errors: bases of different size, a singular R, an ill-conditioned fit.
std::vector<double> sh_reorient_matrix(std::uint32_t L, std::string_view source, std::string_view target, bool full,
                                       const Matrix3& R);

/// Replaces every row c (n values) of the row-major `rows` by T·c, accumulated in double.
void apply_sh_matrix_rows(std::span<const double> T, std::span<float> rows);

}  // namespace kvf
