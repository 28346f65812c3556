#include "core/shore/basis.hpp"

#include <algorithm>
#include <cmath>

#include "core/error.hpp"
#include "core/shore/math.hpp"
#include "kvf/base/constants.hpp"
#include "kvf/sphere/legendre.hpp"

namespace taloqen {

namespace {

using kvf::kFourPi;
using kvf::kSqrt2;

/// Offset of degree l's block in a concatenation of even-degree blocks 0, 2, …: l(l−1)/2, so
/// entry (l, m) sits at l(l+1)/2 + m.
std::size_t even_block_offset(std::uint32_t l) { return static_cast<std::size_t>(l) * (l + 1) / 2 - l; }

/// L_k^{(α)}(x), α = l + 1/2, by the three-term recurrence in k.
double laguerre(std::uint32_t order, double l, double x) {
  const double alpha = l + 0.5;
  double prev = 1.0;
  if (order == 0) return prev;
  double cur = alpha + 1.0 - x;
  for (std::uint32_t k = 1; k < order; ++k) {
    const double kd = k;
    const double next = ((alpha + 2.0 * kd + 1.0 - x) * cur - (alpha + kd) * prev) / (kd + 1.0);
    prev = cur;
    cur = next;
  }
  return cur;
}

}  // namespace

void check_radial_order(std::uint32_t radial_order) {
  if (radial_order > kMaxShoreRadialOrder)
    throw TaloqenError::other(
        kvf::message("radial_order {} is too large (at most {})", radial_order, kMaxShoreRadialOrder));
}

ShoreBasis::ShoreBasis(std::uint32_t radial_order, double zeta) : radial_order_(radial_order), zeta_(zeta) {
  check_radial_order(radial_order);
  indices_.reserve(coefficient_count(radial_order));
  for (std::uint32_t n = 0; n <= radial_order; ++n)
    for (std::uint32_t l = 0; l <= n; l += 2)
      for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m)
        indices_.push_back({n, l, m});
}

std::size_t ShoreBasis::coefficient_count(std::uint32_t radial_order) {
  // Radial orders 2m and 2m+1 both add (m+1)(2m+1) columns; in closed form, with
  // S(M) = Σ_{m≤M} (m+1)(2m+1), K(2M+1) = 2S(M) and K(2M) = 2S(M) − (M+1)(2M+1).
  // Saturates for orders whose count does not fit a machine word (callers reject those).
  const unsigned __int128 M = radial_order / 2;
  const unsigned __int128 S = M * (M + 1) * (2 * M + 1) / 3 + 3 * M * (M + 1) / 2 + (M + 1);
  const unsigned __int128 K = radial_order % 2 ? 2 * S : 2 * S - (M + 1) * (2 * M + 1);
  return K > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(K);
}

void check_channels(std::size_t channels, std::uint32_t radial_order) {
  const std::size_t K = ShoreBasis::coefficient_count(radial_order);
  if (channels != K) {
    throw TaloqenError::other(kvf::message("coefficients have {} channels but a radial-order-{} SHORE basis has {}",
                                           channels, radial_order, K));
  }
}

namespace {

/// One degree's block from a table of normalised Legendre values (kvf::normalized_alf_into,
/// no Condon–Shortley phase) of cos θ.
void sh_block_from_table(std::uint32_t l, double phi, const double* table, double* out) {
  out[l] = table[kvf::alf_index(l, 0)];
  for (std::uint32_t m = 1; m <= l; ++m) {
    const double md = m;
    const double a = ((m & 1u) ? -1.0 : 1.0) * table[kvf::alf_index(l, m)];  // with the phase
    out[l - m] = kSqrt2 * a * std::cos(md * phi);
    const double sign = (m % 2 == 1) ? 1.0 : -1.0;
    out[l + m] = sign * kSqrt2 * a * std::sin(md * phi);
  }
}

}  // namespace

void brainsuite_sh_block_into(std::uint32_t l, double phi, double theta, double* out) {
  if (l == 0) {
    out[0] = kShoreY00;
    return;
  }
  // Usual degrees keep their table on the stack, so the call allocates nothing.
  constexpr std::uint32_t kStackDegree = 40;
  double stack[kvf::alf_count(kStackDegree)];
  std::vector<double> heap;
  double* table = stack;
  if (l > kStackDegree) {
    heap.resize(kvf::alf_count(l));
    table = heap.data();
  }
  kvf::normalized_alf_into(l, std::cos(theta), std::span<double>(table, kvf::alf_count(l)));
  sh_block_from_table(l, phi, table, out);
}

std::vector<double> brainsuite_sh_block(std::uint32_t l, double phi, double theta) {
  std::vector<double> out(2 * static_cast<std::size_t>(l) + 1);
  brainsuite_sh_block_into(l, phi, theta, out.data());
  return out;
}

Eigen::MatrixXd ShoreBasis::design_matrix(const GradientTable& table) const {
  const std::size_t nv = table.size();
  const std::size_t K = indices_.size();
  const std::uint32_t l_top = radial_order_ - radial_order_ % 2;
  const std::size_t n_ang = even_block_offset(l_top) + 2 * static_cast<std::size_t>(l_top) + 1;

  // Per volume: |q-vector| and every angular value, computed once and reused for every n.
  std::vector<double> radius(nv);
  Eigen::MatrixXd angular(static_cast<Eigen::Index>(nv), static_cast<Eigen::Index>(n_ang));
  std::vector<double> block(2 * static_cast<std::size_t>(l_top) + 1);
  std::vector<double> legendre(kvf::alf_count(l_top));
  for (std::size_t v = 0; v < nv; ++v) {
    const double q = table.qval(v);
    const double x = q * table.bvecs[v][0], y = q * table.bvecs[v][1], z = q * table.bvecs[v][2];
    const double r2 = x * x + y * y + z * z;
    const double r = std::sqrt(r2);
    double phi = std::atan2(y, x);
    if (std::isnan(phi)) phi = 0.0;
    const double theta = r2 > 0.0 ? std::acos(std::min(std::max(z / r, -1.0), 1.0)) : 0.0;
    radius[v] = r;
    const auto row = static_cast<Eigen::Index>(v);
    angular(row, 0) = kShoreY00;
    kvf::normalized_alf_into(l_top, std::cos(theta), legendre);
    for (std::uint32_t l = 2; l <= l_top; l += 2) {
      sh_block_from_table(l, phi, legendre.data(), block.data());
      const std::size_t off = even_block_offset(l);
      for (std::size_t j = 0; j <= 2 * static_cast<std::size_t>(l); ++j)
        angular(row, static_cast<Eigen::Index>(off + j)) = block[j];
    }
  }

  Eigen::MatrixXd A(static_cast<Eigen::Index>(nv), static_cast<Eigen::Index>(K));
  const double zeta15 = std::pow(zeta_, 1.5);
  // The radial factor R·(G·(L·κ)) is shared by the 2l+1 columns of an (n, l) block.
  std::vector<double> radial(nv);
  std::size_t k = 0;
  while (k < K) {
    const std::uint32_t n = indices_[k].n, l = indices_[k].l;
    const double ld = l;
    const double kappa = std::sqrt(2.0 * math::factorial(n - l) / (zeta15 * math::gamma(n + 1.5)));
    for (std::size_t v = 0; v < nv; ++v) {
      const double x = radius[v] * radius[v] / zeta_;
      const double R = std::pow(x, ld * 0.5);
      const double G = std::exp(-0.5 * x);
      const double L = laguerre(n - l, ld, x);
      radial[v] = R * (G * (L * kappa));
    }
    for (; k < K && indices_[k].n == n && indices_[k].l == l; ++k) {
      const auto col = static_cast<Eigen::Index>(even_block_offset(l) + l + indices_[k].m);
      KVF_ASSERT(col >= 0 && col < angular.cols(), "Matrix index out of bounds.");
      for (std::size_t v = 0; v < nv; ++v) {
        const auto row = static_cast<Eigen::Index>(v);
        A(row, static_cast<Eigen::Index>(k)) = radial[v] * angular(row, col);
      }
    }
  }
  return A;
}

Regularization ShoreBasis::regularization() const {
  Regularization reg;
  reg.radial.reserve(indices_.size());
  reg.angular.reserve(indices_.size());
  for (const ShoreIndex& ix : indices_) {
    const double rn = static_cast<double>(ix.n) * (ix.n + 1.0);
    const double al = static_cast<double>(ix.l) * (ix.l + 1.0);
    reg.radial.push_back(rn * rn);
    reg.angular.push_back(al * al);
  }
  return reg;
}

}  // namespace taloqen
