#pragma once
// RESTORE for one voxel: a log-linear weighted least-squares fit followed by reweighted fits
// in which measurements with large log-domain residuals lose weight (Chang, Jones & Pierpaoli
// 2005, with Geman–McClure-type weights).
#include <cstddef>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "core/dti/design.hpp"
#include "core/dti/restore_options.hpp"
#include "core/dti/voxel_result.hpp"
#include "core/simd/isa.hpp"

namespace taloqen {

/// The robust scale: σ = max(kMadScale · median |residual|, kMinSigma).
inline constexpr double kMadScale = 1.4826;
inline constexpr double kMinSigma = 1e-10;

/// Weighted least squares by Cholesky of XᵀWX (diagonal lightly stabilised); nullopt when
/// the normal matrix is not positive definite.
std::optional<Beta> solve_wls(const DtiDesign& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w,
                              simd::Isa isa = simd::best_isa());

/// Per-worker buffers so the voxel fit never allocates.
struct RestoreScratch {
  Eigen::VectorXd y, w0, w, rho, res;
  std::vector<double> absres, select_buf;
  void resize(std::size_t n);
};

/// Fits one voxel; `signal` holds its N measurements in double precision. `isa` names the
/// kernels (one this processor runs).
DtiVoxelResult fit_voxel_restore(const double* signal, const DtiDesign& X, const RestoreOptions& opt,
                                 RestoreScratch& scratch, simd::Isa isa = simd::best_isa());

}  // namespace taloqen
