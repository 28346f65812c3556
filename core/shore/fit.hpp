#pragma once
// 3D-SHORE fit of a diffusion-weighted series (Özarslan et al. 2013; Merlet & Deriche 2013):
// per-call preparation (shells, basis, design matrix, solvers), the per-voxel fits in fixed
// blocks on the worker pool, and the assembly of coefficient and diagnostic volumes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/acquisition/dwi.hpp"
#include "core/solver/alpha.hpp"
#include "core/parallel/voxel_loop.hpp"
#include "kvf/base/ndarray.hpp"

namespace taloqen {

enum class ShoreRegularization { L1, L2, NonNegative };

struct ShoreFitOptions {
  ShoreRegularization regularization = ShoreRegularization::L1;
  std::optional<AlphaStrategy> strategy;  // L1 only
  std::size_t nonneg_max_iter = 200;
  double nonneg_tol = 1e-9;
  double nonneg_epsilon = 1e-10;
  double tol = 1e-6;
  double alpha = 1.0;
  std::uint32_t max_iter = 1000;
  bool non_negative = false;
  double zeta = 700.0;
  double lambda_n = 1e-8;
  double lambda_l = 1e-8;
  std::uint32_t radial_order = 6;
  bool diagnostics = false;
  bool allow_single_shell = false;
};

/// Per-voxel maps of a fit; zero outside the mask.
struct VolumeDiagnostics {
  kvf::NdArray<float> r2, residual_l2;
  kvf::NdArray<std::uint32_t> iterations;
  kvf::NdArray<std::uint8_t> regularization_kind;
  std::optional<kvf::NdArray<float>> alpha, bic, rss_l2;
};

struct ShoreFitOutput {
  std::optional<std::array<double, 3>> alpha_distribution;  // median, p10, p90
  nlohmann::json solver;                                    // the sidecar's "solver" object
  std::uint32_t radial_order = 0;
  double zeta = 0.0;
  std::size_t n_coefficients = 0;
  std::vector<double> dwi_shells;
  std::vector<std::string> warnings;
  kvf::NdArray<float> coefficients;  // (X, Y, Z, K)
  std::optional<VolumeDiagnostics> diagnostics;
};

/// Fits every masked voxel; throws the Fit errors of the shell checks.
ShoreFitOutput fit_shore(const DwiData& dwi, const ShoreFitOptions& options, const Reporter& reporter = {});

/// The sidecar record of a fit (keys sorted, as every JSON object of the system).
nlohmann::json shore_sidecar(const ShoreFitOutput& fit, const GradientTable& table, BvecFrame frame);

/// (median, p10, p90) of the weights at indices ⌊m/2⌋, ⌊0.1m⌋, ⌊0.9m⌋ of the sorted list, m = n − 1.
std::array<double, 3> alpha_distribution(std::vector<double> alphas);

}  // namespace taloqen
