#pragma once
// Multi-tissue log-domain intensity normalisation: one smooth multiplicative bias field (the
// exponential of a 3-D polynomial in voxel coordinates) and three tissue balance factors
// chosen so that the balanced sum of the tissues' l=0 signals is close to one target inside
// the mask, with outlier voxels rejected by an interquartile rule on the log residuals
// (after MRtrix3's mtnormalise; Raffelt et al. 2017, Dhollander et al. 2021).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kvf/base/ndarray.hpp"

namespace taloqen {

struct MtnormaliseOptions {
  std::optional<double> target_sum;  ///< none: the median observed positive sum
  std::uint32_t poly_order = 3;
  std::uint32_t niter = 15;
  std::uint32_t balance_maxiter = 7;
  bool balanced = false;  ///< apply the balance factors to the outputs
};

struct MtnormaliseDiagnostics {
  kvf::NdArray<float> bias_field;   ///< (X, Y, Z), evaluated on the whole grid
  std::vector<double> poly_coefs;   ///< one per basis function
  std::size_t n_fit_voxels = 0;     ///< final inliers
  double target_sum = 0.0;
  double mean_abs_log_residual = 0.0;
  std::array<double, 3> balance_factors{1.0, 1.0, 1.0};  ///< WM, GM, CSF
  std::uint32_t iterations = 0;
  double lognorm_scale = 1.0;
};

struct MtnormaliseResult {
  kvf::NdArray<float> wm, gm, csf;  ///< new arrays; the inputs are never modified
  MtnormaliseDiagnostics diagnostics;
};

/// Per masked voxel (C order): the l=0 WM, GM and CSF values, non-finite or non-positive
/// components replaced by 0.
using Triplet = std::array<double, 3>;

/// Recomputes every weight: 1 when r = ln(α·t / f) is finite and inside
/// [q₁ − k·(q₃ − q₁), q₃ + k·(q₃ − q₁)], else 0. Returns how many weights changed.
std::size_t detect_outliers(std::span<const Triplet> triplets, std::span<const double> field,
                            const std::array<double, 3>& balance, std::span<std::uint8_t> weights, double range);

/// `wm` (X, Y, Z, R ≥ 1), `gm`, `csf` (X, Y, Z), `mask` (X, Y, Z) bytes. Throws `TaloqenError`
/// (Other) with the operation's messages; nothing partial is returned.
MtnormaliseResult mtnormalise(const kvf::NdArray<float>& wm, const kvf::NdArray<float>& gm,
                              const kvf::NdArray<float>& csf, const kvf::NdArray<std::uint8_t>& mask,
                              const MtnormaliseOptions& options);

}  // namespace taloqen
