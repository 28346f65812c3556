/*
 * Builds the log-linear tensor design twice: as an Eigen matrix and as packed kernel rows, then
 * reorders the packed rows so that rows without tensor terms come first for the lane kernels.
 */
#include "core/dti/design.hpp"

#include <algorithm>
#include <cmath>

#include "core/dti/kernels/restore_kernels.hpp"
#include "kvf/base/error.hpp"

namespace taloqen {

DtiDesign build_design_matrix(const std::vector<double>& bvals, const std::vector<Vec3>& bvecs) {
  using dti_kernels::kRowStride;
  KVF_ASSERT(bvals.size() == bvecs.size(), "design matrix: bvals and bvecs differ in length");
  const auto n = static_cast<Eigen::Index>(bvals.size());
  DtiDesign d;
  d.X.resize(n, 7);
  d.packed.assign(static_cast<std::size_t>(n) * kRowStride, 0.0);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double b = bvals[i];
    const Vec3& v = bvecs[i];
    const double nv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A zero direction makes every tensor column 0 whatever b is, so that row counts as a zero row
    // below.
    const double gx = nv > 0 ? v[0] / nv : 0.0, gy = nv > 0 ? v[1] / nv : 0.0, gz = nv > 0 ? v[2] / nv : 0.0;
    const double row[7] = {1.0, -b * gx * gx, -b * gy * gy, -b * gz * gz, -2 * b * gx * gy, -2 * b * gx * gz,
                           -2 * b * gy * gz};
    for (int a = 0; a < 7; ++a) d.X(i, a) = row[a];
    dti_kernels::pack_row(row, d.packed.data() + static_cast<std::size_t>(i) * kRowStride);
  }
  auto zero_row = [&](std::size_t i) {
    for (int a = 1; a < 7; ++a)
      if (d.X(static_cast<Eigen::Index>(i), a) != 0.0) return false;
    return true;
  };
  // Two passes keep the original order inside each group; e.g. bvals {1000, 0, 1000, 0} give
  // lane_order {1, 3, 0, 2} and zero_rows 2.
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
    if (zero_row(i)) d.lane_order.push_back(i);
  d.zero_rows = d.lane_order.size();
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
    if (!zero_row(i)) d.lane_order.push_back(i);
  d.lane_rows.resize(d.packed.size());
  for (std::size_t p = 0; p < d.lane_order.size(); ++p)
    std::copy_n(d.packed.begin() + static_cast<std::ptrdiff_t>(d.lane_order[p] * kRowStride), kRowStride,
                d.lane_rows.begin() + static_cast<std::ptrdiff_t>(p * kRowStride));
  return d;
}

}  // namespace taloqen
