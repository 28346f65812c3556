#pragma once
// NDC and contrast ratio evaluated together, so the QC report computes each correlation once
// for both voxel sets and takes the volume means from the slice outliers' sweep.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/acquisition/gradient_table.hpp"
#include "core/qc/correlations.hpp"
#include "core/qc/intervolume.hpp"
#include "core/qc/series.hpp"

namespace taloqen::qc {

/// The q-space partners of a table: neighbour pairs and (volume, neighbour, contrast) triples.
struct QspacePlan {
  PairList neighbors;
  std::vector<std::array<std::size_t, 3>> triples;

  /// Ascending volumes that take part in a pair or triple.
  std::vector<std::size_t> volumes() const;
};

QspacePlan plan_qspace(const GradientTable& table, double b0_threshold);

struct PairMetrics {
  std::optional<double> ndc, contrast_ratio;
};

struct PairMetricSets {
  PairMetrics all, masked;
};

/// Both metrics over all voxels (when `with_all`) and over the voxels of `mask` (a byte per
/// voxel, or nullptr), in one set of sweeps; the contrast ratio only when asked for. Volume
/// means already known may be passed in `means` (or nullptr).
PairMetricSets evaluate(const QspacePlan& plan, const Series& series, bool with_all, const std::uint8_t* mask,
                        bool with_contrast, const VolumeMeans* means = nullptr);

}  // namespace taloqen::qc
