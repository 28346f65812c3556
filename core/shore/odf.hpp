#pragma once
// Closed-form ODF of the SHORE signal projected onto Tournier (MRtrix) SH coefficients, and
// the per-coefficient factors of a zonal convolution kernel.
//
// SH index order: l(l+1)/2 + m for even l ≤ lmax, m = −l…l; n_sh = (lmax+1)(lmax+2)/2.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "core/shore/basis.hpp"
#include "kvf/base/ndarray.hpp"

namespace taloqen {

/// ₂F₁(l−n, l/2+3/2; l+3/2; 2) by its (terminating) series.
double shore_odf_hyp2f1(std::uint32_t n, std::uint32_t l);

/// υ(n, l): the ODF SH coefficient contributed by a unit SHORE coefficient of the pair (n, l),
/// l even and ≤ n, scale ζ (mm⁻²).
double shore_odf_upsilon(std::uint32_t n, std::uint32_t l, double zeta);

/// n_sh × K map from SHORE coefficients to Tournier SH coefficients of the ODF. Column k of
/// (n, l, m) holds s(m)·υ(n, l) in the row of (l, −m) when l ≤ lmax, else nothing;
/// s(m) = 1 for m ≤ 0 and (−1)^(m+1) for m > 0. `lmax` even and ≤ N (checked by callers).
Eigen::MatrixXd shore_to_tournier_sh_matrix(const ShoreBasis& basis, std::uint32_t lmax);

/// factor[l(l+1)/2 + m] = sqrt(4π/(2l+1))·r[l/2] for even l ≤ lmax (r[l/2] = 0 past the end
/// of r): multiplying SH coefficients by it convolves with the zonal kernel of degree-l
/// coefficients r.
std::vector<double> zonal_factors_per_coeff(std::span<const double> r, std::uint32_t lmax);

/// Argument checks of `shore_odf_sh`, in order: "lmax must be even and ≤ radial_order ({N}),
/// got {lmax}", `check_radial_order`, then the channel-count message of `check_channels`.
/// Throws the Other error.
void check_odf_args(std::uint32_t radial_order, std::uint32_t lmax, std::size_t channels);

/// (X, Y, Z, n_sh) float32 ODF SH coefficients M·c of the (X, Y, Z, K) coefficients, M the
/// n_sh × K matrix of `shore_to_tournier_sh_matrix`. With a mask (X, Y, Z; non-zero = inside)
/// voxels outside stay 0; a mask of another shape is rejected (`check_mask_shape`).
kvf::NdArray<float> odf_sh_volume(const Eigen::MatrixXd& odf_matrix, const kvf::NdArray<float>& coefficients,
                                  const kvf::NdArray<std::uint8_t>* mask = nullptr);

/// The ODF SH volume of radial-order-N, scale-ζ coefficients up to `lmax`: `check_odf_args`,
/// then the matrix built once and `odf_sh_volume` (which checks the mask shape).
kvf::NdArray<float> shore_odf_sh_volume(const kvf::NdArray<float>& coefficients, std::uint32_t radial_order,
                                        double zeta, std::uint32_t lmax,
                                        const kvf::NdArray<std::uint8_t>* mask = nullptr);

}  // namespace taloqen
