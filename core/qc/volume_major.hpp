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

/// Correlations of volume pairs over every voxel and over the voxels whose keep byte is set.
struct PairCorrelations {
  std::vector<double> all, kept;  // in pair order; empty when not asked for
};

/// Correlations of `pairs` over all voxels (when `with_all`) and over the voxels of `keep`
/// (a byte per voxel, or nullptr for none), in pair order. Each is two passes in double
/// precision (means, then centred sums), both voxel sets in the same sweeps; the means are
/// shared by the pairs of a volume and (a, b) and (b, a) are computed once. The sums run in a
/// fixed order, so the result does not depend on how pairs are spread over workers. Every
/// volume of `pairs` must be laid out.
PairCorrelations pair_correlations(const VolumeMajor& vm, bool with_all, const std::uint8_t* keep,
                                   const std::vector<std::pair<std::size_t, std::size_t>>& pairs);

}  // namespace taloqen::qc
