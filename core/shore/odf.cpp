/*
 * Converts 3D-SHORE coefficients to a real spherical-harmonic ODF in Tournier order. Each (n, l)
 * block gets one weight, upsilon, built from factorials, gamma functions and a terminating
 * hypergeometric sum at 2. That weight fills a matrix from coefficients to SH rows, and the matrix
 * is applied per voxel through coefficient_product, optionally only inside a mask.
 */
#include "core/shore/odf.hpp"

#include <cmath>

#include "core/acquisition/dwi.hpp"
#include "core/error.hpp"
#include "core/shore/coefficient_product.hpp"
#include "core/shore/math.hpp"
#include "kvf/base/constants.hpp"

namespace taloqen {

double shore_odf_hyp2f1(std::uint32_t n, std::uint32_t l) {
  const double a = static_cast<double>(l) - static_cast<double>(n);  // ≤ 0: the series terminates
  const double b = l / 2.0 + 1.5;
  const double c = l + 1.5;
  return math::hyp2f1_at_two(a, b, c);
}

double shore_odf_upsilon(std::uint32_t n, std::uint32_t l, double zeta) {
  // The sign is (−1)^(n + l/2); for n = 3, l = 2 the exponent is 4, so it is positive.
  const double sign = ((n + l / 2) % 2 == 0) ? 1.0 : -1.0;
  const double fact = math::factorial(n - l);
  const double g_n = math::gamma(n + 1.5);
  const double kappa = std::sqrt(2.0 * fact / (std::pow(zeta, 1.5) * g_n));
  return sign * kappa * std::pow(2.0, l / 2.0 + 1.5) * g_n * math::gamma(l / 2.0 + 1.5) /
         (math::gamma(l + 1.5) * fact) * shore_odf_hyp2f1(n, l);
}

Eigen::MatrixXd shore_to_tournier_sh_matrix(const ShoreBasis& basis, std::uint32_t lmax) {
  KVF_ASSERT(lmax % 2 == 0, "shore_to_tournier_sh_matrix: lmax must be even");
  // The even degrees 0…lmax hold (lmax+1)(lmax+2)/2 coefficients, for example 15 for lmax = 4.
  const std::size_t n_sh = (static_cast<std::size_t>(lmax) + 1) * (lmax + 2) / 2;
  const auto& idx = basis.indices();
  Eigen::MatrixXd M = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n_sh), static_cast<Eigen::Index>(idx.size()));
  // Upsilon depends only on (n, l), and one block's entries are consecutive, so it is recomputed
  // only when the block changes.
  std::uint32_t cur_n = 0, cur_l = 0;
  double upsilon = 0.0;
  bool have = false;
  for (std::size_t k = 0; k < idx.size(); ++k) {
    const ShoreIndex& ix = idx[k];
    // Degrees above lmax have no SH row, so their columns stay zero.
    if (ix.l > lmax) continue;
    if (!have || ix.n != cur_n || ix.l != cur_l) {
      upsilon = shore_odf_upsilon(ix.n, ix.l, basis.zeta());
      cur_n = ix.n;
      cur_l = ix.l;
      have = true;
    }
    // SHORE puts cos on m < 0 and ±sin on m > 0, Tournier the reverse: flip m, fix the sign.
    const double s = (ix.m <= 0 || ix.m % 2 == 1) ? 1.0 : -1.0;
    // The 2l+1 rows of degree l are centred at l(l+1)/2, so for l = 2 and m = 1 the row is 3 − 1 =
    // 2.
    const auto row = static_cast<std::int64_t>(ix.l) * (ix.l + 1) / 2 - ix.m;
    M(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(k)) = s * upsilon;
  }
  return M;
}

std::vector<double> zonal_factors_per_coeff(std::span<const double> r, std::uint32_t lmax) {
  const std::size_t n_sh = (static_cast<std::size_t>(lmax) + 1) * (lmax + 2) / 2;
  std::vector<double> out(n_sh, 0.0);
  for (std::uint32_t l = 0; l <= lmax; l += 2) {
    // r is indexed by l/2, so r[1] is degree 2; degrees beyond r's length get factor 0.
    const double rl = l / 2 < r.size() ? r[l / 2] : 0.0;
    const double f = std::sqrt(kvf::kFourPi / (2.0 * l + 1.0)) * rl;
    const std::size_t c = static_cast<std::size_t>(l) * (l + 1) / 2;
    // Every entry of degree l, from c − l to c + l, gets the same factor √(4π/(2l+1))·r_l.
    for (std::size_t j = c - l; j <= c + l; ++j) out[j] = f;
  }
  return out;
}

void check_odf_args(std::uint32_t radial_order, std::uint32_t lmax, std::size_t channels) {
  if (lmax % 2 != 0 || lmax > radial_order) {
    throw TaloqenError::other(kvf::message("lmax must be even and ≤ radial_order ({}), got {}", radial_order, lmax));
  }
  check_radial_order(radial_order);  // first: past it K has no exact count to report
  check_channels(channels, radial_order);
}

namespace {

std::vector<std::size_t> spatial_shape(const kvf::NdArray<float>& coefficients) {
  return {coefficients.shape.begin(), coefficients.shape.begin() + 3};
}

}  // namespace

kvf::NdArray<float> odf_sh_volume(const Eigen::MatrixXd& odf_matrix, const kvf::NdArray<float>& coefficients,
                                  const kvf::NdArray<std::uint8_t>* mask) {
  KVF_ASSERT(coefficients.ndim() == 4, "coefficient volume must be 4-D");
  if (mask == nullptr)
    return coefficient_product(odf_matrix, coefficients, [](std::size_t, const float*) { return true; });
  // The mask must match the first three axes of the coefficient volume, and the predicate reads
  // its byte at the voxel number it is given.
  check_mask_shape(mask->shape, "coefficients", spatial_shape(coefficients));
  const std::uint8_t* m = mask->ptr();
  return coefficient_product(odf_matrix, coefficients,
                             [m](std::size_t voxel, const float*) { return m[voxel] != 0; });
}

kvf::NdArray<float> shore_odf_sh_volume(const kvf::NdArray<float>& coefficients, std::uint32_t radial_order,
                                        double zeta, std::uint32_t lmax, const kvf::NdArray<std::uint8_t>* mask) {
  KVF_ASSERT(coefficients.ndim() == 4, "coefficient volume must be 4-D");
  // The channel count is checked against the radial order before the basis is built.
  check_odf_args(radial_order, lmax, coefficients.dim(3));
  const ShoreBasis basis(radial_order, zeta);
  return odf_sh_volume(shore_to_tournier_sh_matrix(basis, lmax), coefficients, mask);
}

}  // namespace taloqen
