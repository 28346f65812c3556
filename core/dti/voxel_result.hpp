#pragma once
// The result of one voxel's tensor fit, and how it follows from the fitted parameters: shared
// by the single-voxel and the lane fit.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/dti/design.hpp"
#include "core/dti/restore_options.hpp"

namespace taloqen {

struct DtiVoxelResult {
  std::array<std::array<double, 3>, 3> tensor{};
  double s0 = 0, fa = 0, md = 0;
  std::array<double, 3> eigenvalues{};    // descending
  std::array<double, 3> principal_dir{};  // unit eigenvector of the largest eigenvalue
  std::uint32_t n_outliers = 0, n_measurements = 0;
  std::uint32_t iterations = 0;
  bool converged = false;
};

/// The result of a voxel whose normal equations could not be solved: all zero but the count.
DtiVoxelResult zero_result(std::size_t n_measurements);

/// Outliers, tensor, eigen-decomposition, MD and FA from the final β and the robust weights
/// rho[0..n) of the last reweighted solve.
DtiVoxelResult finish_voxel(const Beta& beta, const double* rho, std::size_t n, const RestoreOptions& opt,
                            std::uint32_t iterations, bool converged);

/// The same from the count of outliers.
DtiVoxelResult finish_voxel(const Beta& beta, std::uint32_t n_outliers, std::size_t n, std::uint32_t iterations,
                            bool converged);

/// The number of measurements whose robust weight (s2 / (s2 + r_i²))², formed as the fits
/// form it, is below `threshold`: only residuals near the boundary have their weight formed.
std::uint32_t count_outliers(const double* res, std::size_t stride, std::size_t n, double s2, double threshold);

}  // namespace taloqen
