#pragma once
// Inter-volume quality metrics of a diffusion-weighted series, from Pearson correlations
// between whole volumes: the neighbouring-DWI correlation (NDC, Yeh et al. 2019) and the DWI
// contrast ratio, with the helpers every QC metric shares (shape check, DWI indices, voxels).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/acquisition/gradient_table.hpp"
#include "core/parallel/voxel_loop.hpp"
#include "core/qc/series.hpp"
#include "kvf/base/ndarray.hpp"

namespace taloqen::qc {

/// (volume, partner) pairs of volume indices.
using PairList = std::vector<std::pair<std::size_t, std::size_t>>;

/// Throws the Dimension error when the data's volume count differs from `n` or a given mask
/// (nullptr = none) differs from the data's spatial shape. `data` is (X, Y, Z, N).
void check_shapes(const Series& data, std::size_t n, const kvf::NdArray<std::uint8_t>* mask);

/// Ascending indices i with bvals[i] strictly above `threshold` (NaN never is).
std::vector<std::size_t> dwi_indices(const std::vector<double>& bvals, double threshold);

/// Every (x, y, z) of `shape` in row-major order (z innermost), or only those whose mask byte
/// is set when a mask is given.
std::vector<Voxel> voxel_list(const std::array<std::size_t, 3>& shape, const kvf::NdArray<std::uint8_t>* mask);

struct CorrAndMeans {
  double r, mean_a, mean_b;
};
/// Pearson correlation of volumes `a` and `b` over `voxels` (two passes in double precision)
/// and the two means; all NaN for an empty list, r NaN for a constant volume.
CorrAndMeans corr_and_means(const Series& data, const std::vector<Voxel>& voxels, std::size_t a,
                            std::size_t b);

/// Each DWI volume with its nearest other DWI volume in q-space (q = sqrt(b)·g), antipodally
/// symmetric; ties go to the lowest index. b=0 volumes take no part.
PairList find_qspace_neighbors(const GradientTable& table, double b0_threshold);

/// Each DWI volume with the DWI volume closest to the ideal partner perpendicular to it in
/// q-space with its magnitude; volumes with only parallel partners get no pair.
PairList find_qspace_contrast(const GradientTable& table, double b0_threshold);

/// Mean correlation of each DWI volume with its q-space neighbour over all voxels (mask
/// nullptr) or the mask voxels; absent without pairs, NaN over an empty voxel list.
std::optional<double> neighboring_dwi_correlation(const Series& data, const GradientTable& table,
                                                  const kvf::NdArray<std::uint8_t>* mask, double b0_threshold);

/// Mean neighbour correlation over mean contrast-partner correlation, taken over the volumes
/// that have both partners; absent when none has.
std::optional<double> dwi_contrast_ratio(const Series& data, const GradientTable& table,
                                         const kvf::NdArray<std::uint8_t>* mask, double b0_threshold);

}  // namespace taloqen::qc
