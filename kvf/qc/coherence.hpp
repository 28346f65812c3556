#pragma once
// Spatial coherence of the fixels of a dataset. Fibre directions continue smoothly from voxel
// to voxel in good data; noise, misregistration and a wrong gradient table break that. Three
// measures:
// - primary coherence: the metric-weighted fraction of evaluated voxels whose dominant fixel
//   is aligned with the dominant fixel one lattice step forward or backward along itself;
// - threshold elasticity: how strongly the primary coherence reacts to the metric threshold;
// - fixel chains: fixels joined by mutually best-aligned continuations in neighbouring voxels;
//   the metric-weighted mean chain length (mm) and the weight fraction in chains ≥ 20 mm.
// A preparation holds everything that does not depend on a direction transform, so a caller
// can score many transforms of the same data (the gradient-table check scores 24).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvf/container/dataset.hpp"

namespace kvf {

/// Which fixels (chains) or voxels (primary coherence) are evaluated.
struct ThresholdSpec {
  enum class Kind : std::uint8_t { Quantile, Value };
  Kind kind = Kind::Quantile;
  float value = 0.0f;  // the quantile q (0 ≤ q < 1) or the fixed threshold

  static ThresholdSpec quantile(float q) { return {Kind::Quantile, q}; }
  static ThresholdSpec fixed(float v) { return {Kind::Value, v}; }
  /// `Quantile`: a threshold exists and value ≥ it; `Value`: value > it.
  bool passes(float value, std::optional<float> threshold) const {
    if (kind == Kind::Value) return threshold && value > *threshold;
    return threshold && value >= *threshold;
  }
};

struct FixelQcOptions {
  std::optional<std::string> primary;  // per-fixel metric array; absent = automatic choice
  ThresholdSpec threshold;
  float angle_degrees = 15.0f;  // alignment tolerance, 0 … 90
};

struct PrimaryMetric {
  std::string name;
  std::vector<float> values;  // one per fixel
};

/// The metric named `name`, or "amplitude", "afd", "qa" (the first that loads) when absent.
PrimaryMetric resolve_primary_metric(const KvfDataset& dataset, const std::optional<std::string>& name);
/// The per-fixel array `name` as validated float32 values; nothing when it does not exist.
std::optional<PrimaryMetric> load_primary_metric(const KvfDataset& dataset, const std::string& name);

/// The threshold of `spec` over `sample`: the value itself, or the element of rank
/// floor(n·q) in ascending IEEE total order (nothing for an empty sample).
std::optional<float> resolve_threshold_value(std::span<const float> sample, const ThresholdSpec& spec);

/// The linear part A of VOXEL_TO_RASMM (mm per voxel step, row-major) and its inverse.
struct GridFrame {
  std::array<double, 9> a{};
  std::array<double, 9> a_inv{};
  std::array<std::uint64_t, 3> dims{};

  static GridFrame from_header(const KvfDataset& dataset);
};

inline constexpr std::uint32_t kNoVoxel = 0xFFFFFFFFu;

struct VoxelLookup {
  std::vector<std::array<std::uint32_t, 3>> coords;  // per masked voxel, in mask order
  std::vector<std::uint32_t> index;                  // X·Y·Z cells: masked-voxel number or kNoVoxel
};

VoxelLookup build_voxel_lookup(const KvfDataset& dataset);

/// cos(angle · π/180) after checking 0 ≤ angle ≤ 90.
double alignment_cosine(float angle_degrees);

/// 3×3 row-major direction transform.
using DirTransform = std::array<double, 9>;
inline constexpr DirTransform kIdentityTransform = {1, 0, 0, 0, 1, 0, 0, 0, 1};

struct PrimaryScore {
  double coherent_weight = 0.0;
  double total_weight = 0.0;
  std::uint64_t evaluated = 0;
  std::uint64_t connected = 0;
};

/// The voxel-level view: the dominant fixel of every voxel on the dense grid.
struct PreparedPrimary {
  std::vector<float> value;                   // X·Y·Z, 0 without a fixel
  std::vector<std::array<double, 3>> direction;  // X·Y·Z, zero without a fixel
  std::optional<float> threshold;
  ThresholdSpec::Kind threshold_kind = ThresholdSpec::Kind::Quantile;
  std::string metric;
  GridFrame frame;
  std::uint64_t voxels_with_fixel = 0;
  double cos_angle = 1.0;

  static PreparedPrimary make(const KvfDataset& dataset, const FixelQcOptions& options);
  /// Scores the directions transformed by `t`.
  PrimaryScore score(const DirTransform& t) const { return score_at(t, threshold_kind, threshold); }
  /// The same with another resolved threshold (a threshold sweep reuses one preparation).
  PrimaryScore score_at(const DirTransform& t, ThresholdSpec::Kind kind, std::optional<float> threshold) const;
};

struct PrimaryCoherence {
  std::optional<double> coherence;
  std::string metric;
  std::optional<float> threshold;
  std::uint64_t evaluated_voxels = 0;
  std::uint64_t connected_voxels = 0;
};

PrimaryCoherence compute_primary_coherence(const KvfDataset& dataset, const FixelQcOptions& options);

/// What a threshold sweep or a transform is scored by.
enum class CoherenceMode : std::uint8_t { Coherence, Chains };

/// ln(coherence at 1.25·c / coherence at 0.8·c) / ln(1.25/0.8), c the resolved threshold.
std::optional<double> coherence_threshold_elasticity(const KvfDataset& dataset, const FixelQcOptions& options,
                                                     CoherenceMode mode);

struct ChainStats {
  std::optional<double> mean_length_mm;
  std::optional<double> weight_over_20mm;
};

struct NeighbourStep {
  std::array<std::int32_t, 3> offset{};
  std::array<double, 3> unit{};  // A·offset normalised
  double length_mm = 0.0;        // |A·offset|
};

/// The fixel-level view used by the chains.
struct PreparedChains {
  std::vector<std::uint8_t> eligible;  // per fixel
  std::vector<float> metric;           // per fixel
  std::optional<float> threshold;
  std::array<NeighbourStep, 26> steps{};  // (di, dj, dk) ∈ {−1,0,1}³∖0, di slowest
  VoxelLookup lookup;
  std::array<std::uint64_t, 3> dims{};
  std::vector<std::uint32_t> voxel_of;  // per fixel
  double cos_angle = 1.0;

  static PreparedChains make(const KvfDataset& dataset, const FixelQcOptions& options);
  /// Chains over `directions` (three floats per fixel), the dataset's or a transformed copy.
  ChainStats run(std::span<const std::uint32_t> offsets, std::span<const float> directions) const;
};

ChainStats compute_fixel_chains(const KvfDataset& dataset, const FixelQcOptions& options);

}  // namespace kvf
