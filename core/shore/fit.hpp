#pragma once
// 3D-SHORE fit of a diffusion-weighted series (Özarslan et al. 2013; Merlet & Deriche 2013):
// the shell checks, the model built once, the per-voxel fits in fixed blocks on the worker
// pool, and the result record: coefficient and diagnostic volumes, warnings, the weight
// distribution and the sidecar.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/acquisition/dwi.hpp"
#include "core/parallel/voxel_loop.hpp"
#include "core/shore/options.hpp"
#include "kvf/base/ndarray.hpp"

namespace taloqen {

/// Per-voxel maps of a fit; zero outside the mask.
struct VolumeDiagnostics {
  kvf::NdArray<float> r2, residual_l2;
  kvf::NdArray<std::uint32_t> iterations;
  kvf::NdArray<std::uint8_t> regularization_kind;
  std::optional<kvf::NdArray<float>> alpha, bic, rss_l2;
  /// residual_l2 / √N in single precision, N the number of volumes.
  kvf::NdArray<float> rmse;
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
  nlohmann::json sidecar;
};

/// Fits every masked voxel of `dwi` with the validated settings (`shore_fit_settings`). Throws
/// the Other error of `check_radial_order`, then the Fit errors of the
/// shell checks and of the model.
ShoreFitOutput fit_shore(const DwiData& dwi, const ShoreFitSettings& settings, const Reporter& reporter = {});

/// (median, p10, p90) of the weights at indices ⌊m/2⌋, ⌊0.1m⌋, ⌊0.9m⌋ of the sorted list, m = n − 1.
std::array<double, 3> alpha_distribution(std::vector<double> alphas);

}  // namespace taloqen
