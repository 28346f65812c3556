#include "core/dti/voxel_result.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>

namespace taloqen {

DtiVoxelResult zero_result(std::size_t n) {
  DtiVoxelResult z;
  z.n_measurements = static_cast<std::uint32_t>(n);
  return z;
}

DtiVoxelResult finish_voxel(const Beta& b, const double* rho, std::size_t n, const RestoreOptions& opt,
                            std::uint32_t k, bool converged) {
  std::uint32_t outliers = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (rho[i] < opt.outlier_threshold) ++outliers;
  return finish_voxel(b, outliers, n, k, converged);
}

std::uint32_t count_outliers(const double* res, std::size_t stride, std::size_t n, double s2, double threshold) {
  auto below = [&](double r) {
    const double q = s2 / (s2 + r * r);
    return q * q < threshold;
  };
  std::uint32_t count = 0;
  // The weight falls as r² grows, and falls below the threshold t near r² = s2·(1/√t − 1):
  // well away from that only the side counts, and only the few residuals near it have their
  // weight formed (in a second pass, so the first has no branches to mispredict).
  const double edge = s2 * (1.0 / std::sqrt(threshold) - 1.0);
  if (!(threshold > 0.0 && threshold < 1.0 && std::isfinite(edge) && edge > 0.0)) {
    for (std::size_t i = 0; i < n; ++i) count += below(res[i * stride]);
    return count;
  }
  const double low = edge * (1.0 - 1e-6), high = edge * (1.0 + 1e-6);
  std::size_t near = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = res[i * stride], r2 = r * r;
    count += r2 > high;
    near += (r2 >= low) & (r2 <= high);
  }
  if (near > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      const double r = res[i * stride], r2 = r * r;
      if (r2 >= low && r2 <= high) count += below(r);
    }
  }
  return count;
}

DtiVoxelResult finish_voxel(const Beta& b, std::uint32_t n_outliers, std::size_t n, std::uint32_t k, bool converged) {
  DtiVoxelResult res;
  res.n_measurements = static_cast<std::uint32_t>(n);
  res.iterations = k;
  res.converged = converged;
  res.n_outliers = n_outliers;
  res.tensor = {{{b[1], b[4], b[5]}, {b[4], b[2], b[6]}, {b[5], b[6], b[3]}}};
  res.s0 = std::exp(b[0]);

  Eigen::Matrix3d T;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) T(r, c) = res.tensor[r][c];
  // Closed-form 3×3 solver: several times faster than the iterative one, accurate to ~1e-13 here.
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es;
  es.computeDirect(T);
  if (es.info() != Eigen::Success) return res;  // non-finite tensor: eigen-derived maps stay 0
  const Eigen::Vector3d ev = es.eigenvalues();
  std::array<int, 3> order{0, 1, 2};
  std::stable_sort(order.begin(), order.end(), [&](int a, int c) { return ev[a] > ev[c]; });
  for (int j = 0; j < 3; ++j) res.eigenvalues[j] = ev[order[j]];
  for (int r = 0; r < 3; ++r) res.principal_dir[r] = es.eigenvectors()(r, order[0]);
  const double l1 = res.eigenvalues[0], l2 = res.eigenvalues[1], l3 = res.eigenvalues[2];
  res.md = (l1 + l2 + l3) / 3.0;
  const double dev = (l1 - res.md) * (l1 - res.md) + (l2 - res.md) * (l2 - res.md) + (l3 - res.md) * (l3 - res.md);
  const double sq = l1 * l1 + l2 * l2 + l3 * l3;
  res.fa = std::min(std::sqrt(1.5 * dev / std::max(sq, 1e-30)), 1.0);
  return res;
}

}  // namespace taloqen
