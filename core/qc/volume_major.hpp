#pragma once
// The series arrives voxel-major (volumes innermost), so one volume is a strided walk over
// all of it. QC metrics read whole volumes many times; they lay the volumes they need out
// once, volume after volume, and stream from there.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kvf/base/ndarray.hpp"

namespace taloqen::qc {

struct VolumeMajor {
  std::size_t n_vox = 0;                 // X·Y·Z
  std::vector<std::size_t> volumes;      // source volume of each row, ascending
  std::vector<std::ptrdiff_t> row_of;    // volume → row, −1 when not laid out
  std::unique_ptr<float[]> values;       // rows × n_vox; every element written once, never zeroed first

  const float* volume(std::size_t v) const;
};

/// Copies the listed volumes (ascending, each < N) of the (X, Y, Z, N) series into rows.
VolumeMajor volume_major(const kvf::NdArray<float>& data, std::vector<std::size_t> volumes);

/// Flat C-order indices of the set mask voxels: the voxel list of a masked metric.
std::vector<std::size_t> mask_indices(const kvf::NdArray<std::uint8_t>& mask);

/// Correlations of the volume pairs `pairs` over all voxels (`index` nullptr) or the listed
/// flat voxel indices, in pair order. Each correlation is two passes in double precision over
/// the voxels in order (the means shared between pairs that share a volume), so the result
/// does not depend on how the pairs are spread over workers; (a, b) and (b, a) are computed
/// once. Every volume of `pairs` must be laid out.
std::vector<double> pair_correlations(const VolumeMajor& vm, const std::vector<std::size_t>* index,
                                      const std::vector<std::pair<std::size_t, std::size_t>>& pairs);

}  // namespace taloqen::qc
