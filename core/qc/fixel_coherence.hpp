#pragma once
// Fixel-coherence report of a tensor fit: one fixel per brain voxel (the principal direction,
// weighted by FA) on the RAS+-reoriented grid, its primary coherence, threshold elasticity
// and fibre chains, and the gradient-table check.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/acquisition/affine.hpp"
#include "core/qc/btable_check.hpp"
#include "kvf/base/ndarray.hpp"

namespace taloqen::qc {

struct CoherenceOptions {
  float quantile = 0.1f;                 // FA quantile below which voxels are not evaluated
  float angle_degrees = 15.0f;           // alignment tolerance
  bool check_gradient_table = true;
  float gradient_table_quantile = 0.9f;  // FA quantile of the gradient-table check
};

struct CoherenceReport {
  std::optional<double> coherence;
  std::optional<double> threshold_elasticity;
  std::uint64_t evaluated_voxels = 0;
  std::uint64_t connected_voxels = 0;
  std::optional<float> fa_threshold;
  std::optional<double> chain_length_mm;
  std::optional<double> chain_weight_over_20mm;
  std::optional<GradientTableCheck> gradient_table;
  CoherenceOptions options;

  /// At most one: the gradient table as used is not the best candidate.
  std::vector<std::string> warnings() const;
  /// best / current chain length when the check ran, both exist and current > 0.
  std::optional<double> gradient_table_ratio() const;
};

/// `principal_dir` (X, Y, Z, 3), `fa` and `mask` (X, Y, Z) on the grid of `affine`;
/// `world_directions` false when the directions are in image axes. Throws TaloqenError.
CoherenceReport fixel_coherence(const kvf::NdArray<float>& principal_dir, const kvf::NdArray<float>& fa,
                                const kvf::NdArray<std::uint8_t>& mask, const Affine& affine, bool world_directions,
                                const CoherenceOptions& options);

/// The report's JSON form: nine keys, absent and non-finite values null, options widened.
nlohmann::json to_json(const CoherenceReport& report);

}  // namespace taloqen::qc
