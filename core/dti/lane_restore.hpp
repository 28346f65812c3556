#pragma once
// RESTORE for several voxels at once: each voxel occupies one lane of short vectors, so the
// per-iteration work (normal equations, the 7×7 Cholesky solve, residuals, robust weights)
// runs across voxels in SIMD registers instead of in long dependency chains within one voxel.
// A lane whose voxel finishes takes the next voxel of the block. Each voxel's arithmetic does
// not depend on its lane or its neighbours.
#include <cstddef>
#include <span>
#include <vector>

#include "core/dti/design.hpp"
#include "core/dti/restore_options.hpp"
#include "core/dti/voxel_result.hpp"
#include "core/solver/aligned_buffer.hpp"
#include "core/simd/isa.hpp"

namespace taloqen {

/// Per-worker scratch of `fit_restore_lanes` for N measurements.
struct RestoreLaneScratch {
  // Cache-line aligned: the kernels read and write whole lane rows, which would otherwise
  // straddle two lines.
  AlignedBuffer y, w0, w;                  // N × lanes
  AlignedBuffer res;                       // 2 × N × lanes: weighted from, and new
  AlignedBuffer sums, beta, prev;          // sums × lanes, 7 × lanes, 7 × lanes
  std::vector<double> select_buf;          // one lane's N values and a vector's room
  void resize(std::size_t n);
};

/// Receives each voxel's result as the lane fit finishes it (voxels finish out of order).
class RestoreSink {
 public:
  virtual void take(std::size_t voxel, const DtiVoxelResult& result) = 0;

 protected:
  ~RestoreSink() = default;
};

/// Fits `signals[j]` (N doubles each) and hands the result to `sink` as voxel j, with the
/// same steps and stopping rules as `fit_voxel_restore`; results agree with it to rounding.
/// `isa` names the kernels (one this processor runs).
void fit_restore_lanes(std::span<const double* const> signals, const DtiDesign& X, const RestoreOptions& opt,
                       RestoreLaneScratch& scratch, RestoreSink& sink, simd::Isa isa = simd::best_isa());
/// The same from single-precision signals, read where they lie (each value converted to
/// double exactly as the fit takes it).
void fit_restore_lanes(std::span<const float* const> signals, const DtiDesign& X, const RestoreOptions& opt,
                       RestoreLaneScratch& scratch, RestoreSink& sink, simd::Isa isa = simd::best_isa());

}  // namespace taloqen
