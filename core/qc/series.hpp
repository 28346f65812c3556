#pragma once
// A diffusion series as the QC metrics read it: (X, Y, Z, N) float32 values in C order, so the
// volumes of a voxel are adjacent and one volume is a strided walk over all of the series. The
// values are read where they lie, for one call: whoever hands them over keeps them alive and
// unchanged until the call returns. Nothing copies the whole series; the metrics lay out the
// few volumes or the voxel tiles they need at a time.
#include <array>
#include <cstddef>

#include "kvf/base/error.hpp"
#include "kvf/base/ndarray.hpp"

namespace taloqen::qc {

struct Series {
  const float* values = nullptr;
  std::array<std::size_t, 4> shape{};  // X, Y, Z, N

  Series() = default;
  Series(const float* v, const std::array<std::size_t, 4>& s) : values(v), shape(s) {}
  /// The values of a 4-D array, read in place (the array must outlive the call).
  Series(const kvf::NdArray<float>& a) : values(a.ptr()) {  // NOLINT: an array is a series
    KVF_ASSERT(a.ndim() == 4, "qc: series must be 4-D");
    for (std::size_t d = 0; d < 4; ++d) shape[d] = a.shape[d];
  }

  std::size_t n_voxels() const { return shape[0] * shape[1] * shape[2]; }
  std::size_t n_volumes() const { return shape[3]; }
  std::array<std::size_t, 3> spatial() const { return {shape[0], shape[1], shape[2]}; }
};

}  // namespace taloqen::qc
