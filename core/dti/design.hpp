#pragma once
// The tensor design of an acquisition, built once per call (or per voxel under a
// gradient-deviation field) and shared read-only by every fit.
#include <array>
#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "core/acquisition/gradient_table.hpp"

namespace taloqen {

/// One row per measurement: [1, −b gx², −b gy², −b gz², −2b gx gy, −2b gx gz, −2b gy gz]
/// with g the unit direction; β = [ln S0, Dxx, Dyy, Dzz, Dxy, Dxz, Dyz].
struct DtiDesign {
  Eigen::Matrix<double, Eigen::Dynamic, 7> X;  // column-major N × 7
  /// Row i packed as the kernels read it (layout in core/dti/kernels/layout.hpp), so XᵀWX
  /// and XᵀWy are one pass over contiguous rows.
  std::vector<double> packed;
  /// The same rows for the lane fit, those whose tensor columns are all zero (b = 0) first:
  /// for them the sums and residuals involve only ln S0. lane_order[p] is the measurement of
  /// lane row p.
  std::vector<double> lane_rows;
  std::vector<std::size_t> lane_order;
  std::size_t zero_rows = 0;
  std::size_t rows() const { return static_cast<std::size_t>(X.rows()); }
};

/// β = [ln S0, Dxx, Dyy, Dzz, Dxy, Dxz, Dyz].
using Beta = std::array<double, 7>;

/// Requires bvals and bvecs of the same length; directions are normalised (zero stays zero).
DtiDesign build_design_matrix(const std::vector<double>& bvals, const std::vector<Vec3>& bvecs);

}  // namespace taloqen
