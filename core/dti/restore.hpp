#pragma once
// Diffusion tensor fit with RESTORE: a log-linear weighted least-squares fit followed by
// reweighted fits in which measurements with large log-domain residuals lose weight
// (Chang, Jones & Pierpaoli 2005, with Geman–McClure-type weights).
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "core/acquisition/dwi.hpp"
#include "kvf/base/ndarray.hpp"

namespace taloqen {

struct RestoreOptions {
  std::uint32_t max_iter = 50;
  double tol = 1e-6;
  double outlier_threshold = 0.04;
  double min_signal = 1e-6;
};

/// One row per measurement: [1, −b gx², −b gy², −b gz², −2b gx gy, −2b gx gz, −2b gy gz]
/// with g the unit direction; β = [ln S0, Dxx, Dyy, Dzz, Dxy, Dxz, Dyz].
struct DtiDesign {
  Eigen::Matrix<double, Eigen::Dynamic, 7> X;  // column-major N × 7
  /// Row i: X[i][0..7), a pad, the 15 distinct products of its tensor columns, a pad; so XᵀWX
  /// and XᵀWy are one pass over contiguous rows (layout in dti_kernels).
  std::vector<double> packed;
  /// The same rows for the lane fit, those whose tensor columns are all zero (b = 0) first:
  /// for them the sums and residuals involve only ln S0. lane_order[p] is the measurement of
  /// lane row p.
  std::vector<double> lane_rows;
  std::vector<std::size_t> lane_order;
  std::size_t zero_rows = 0;
  std::size_t rows() const { return static_cast<std::size_t>(X.rows()); }
};
using Beta = std::array<double, 7>;

DtiDesign build_design_matrix(const std::vector<double>& bvals, const std::vector<Vec3>& bvecs);

/// Weighted least squares by Cholesky of XᵀWX (diagonal lightly stabilised); nullopt when
/// the normal matrix is not positive definite.
std::optional<Beta> solve_wls(const DtiDesign& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w);

struct DtiVoxelResult {
  std::array<std::array<double, 3>, 3> tensor{};
  double s0 = 0, fa = 0, md = 0;
  std::array<double, 3> eigenvalues{};     // descending
  std::array<double, 3> principal_dir{};   // unit eigenvector of the largest eigenvalue
  std::uint32_t n_outliers = 0, n_measurements = 0;
  std::uint32_t iterations = 0;
  bool converged = false;
};

/// Per-worker buffers so the voxel fit never allocates.
struct RestoreScratch {
  Eigen::VectorXd y, w0, w, rho, res;
  std::vector<double> absres, select_buf;
  void resize(std::size_t n) {
    const auto m = static_cast<Eigen::Index>(n);
    y.resize(m); w0.resize(m); w.resize(m); rho.resize(m); res.resize(m);
    absres.resize(n);
    select_buf.resize(n);
  }
};

/// Fits one voxel; `signal` holds its N measurements in double precision.
DtiVoxelResult fit_voxel_restore(const double* signal, const DtiDesign& X, const RestoreOptions& opt,
                                 RestoreScratch& scratch);

/// The result of a voxel whose normal equations could not be solved: all zero but the count.
DtiVoxelResult zero_result(std::size_t n_measurements);

/// Outliers, tensor, eigen-decomposition, MD and FA from the final β and robust weights.
DtiVoxelResult finish_voxel(const Beta& beta, const double* rho, std::size_t n, const RestoreOptions& opt,
                            std::uint32_t iterations, bool converged);

struct DtiVolumeResult {
  kvf::NdArray<float> fa, md, s0, outlier_fraction;  // (X, Y, Z)
  kvf::NdArray<float> tensor;                         // (X, Y, Z, 6): Dxx, Dxy, Dxz, Dyy, Dyz, Dzz
  kvf::NdArray<float> principal_dir;                  // (X, Y, Z, 3)
  std::optional<kvf::NdArray<std::uint32_t>> iterations;
  std::optional<kvf::NdArray<std::uint8_t>> converged;
};

/// Fits every masked voxel in parallel on the current pool; voxels outside the mask are 0.
DtiVolumeResult fit_dti_restore_volume(const DwiData& dwi, const RestoreOptions& opt, bool diagnostics);

}  // namespace taloqen
