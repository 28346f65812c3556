#pragma once
// Pearson correlations of volume pairs of a series, over every voxel and over the voxels whose
// keep byte is set, each two passes in double precision (means, then centred sums). The series
// is read in voxel tiles: a tile's volumes are picked out into short rows, and every sum of a
// volume or pair continues across tiles in voxel order, so it is the sum of one sweep over the
// whole volume, whatever the tiles and however the volumes or pairs are spread over workers.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/qc/kernels/correlation_kernel.hpp"
#include "core/qc/series.hpp"

namespace taloqen::qc {

/// Per-volume means over every voxel and over the kept voxels (NaN where not computed).
struct VolumeMeans {
  std::vector<double> all, kept;
  std::vector<std::uint8_t> known;  // 1 where the means of the volume are set

  explicit VolumeMeans(std::size_t n_volumes);
  /// Sets volume v's means from its sums over n voxels, n_kept of them kept.
  void set(std::size_t v, const RowLanes& sums, std::size_t n, std::size_t n_kept);
};

/// Number of non-zero keep bytes among the series' voxels (0 without keep).
std::size_t count_kept(const Series& series, const std::uint8_t* keep);

/// Correlations of volume pairs over every voxel and over the voxels whose keep byte is set.
struct PairCorrelations {
  std::vector<double> all, kept;  // in pair order; empty when not asked for
};

/// Correlations of `pairs` over all voxels (when `with_all`) and over the voxels of `keep` (a
/// byte per voxel in C order, or nullptr for none), in pair order; (a, b) and (b, a) are
/// computed once. Means come from `known` where it has them (it may be null) and are otherwise
/// computed here first.
PairCorrelations pair_correlations(const Series& series, bool with_all, const std::uint8_t* keep,
                                   const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
                                   const VolumeMeans* known);

}  // namespace taloqen::qc
