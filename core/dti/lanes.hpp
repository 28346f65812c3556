#pragma once
// RESTORE for several voxels at once: each voxel occupies one lane of short vectors, so the
// per-iteration work (normal equations, the 7×7 Cholesky solve, residuals, robust weights)
// runs across voxels in SIMD registers instead of in long dependency chains within one voxel.
// A lane whose voxel finishes takes the next voxel of the block. Each voxel's arithmetic does
// not depend on its lane or its neighbours.
#include <cstddef>
#include <span>
#include <vector>

#include "core/dti/restore.hpp"
#include "core/dti/kernels/restore_kernels.hpp"

namespace taloqen {

inline constexpr std::size_t kRestoreLanes = dti_kernels::kLanes;

/// Per-worker scratch of `fit_restore_lanes` for N measurements.
struct RestoreLaneScratch {
  std::vector<double> y, w0, w, res;       // N × lanes
  std::vector<double> sums, beta, prev;    // 29 × lanes, 7 × lanes, 7 × lanes
  std::vector<double> column, select_buf;  // one lane's N values (N + lanes for the selection)
  void resize(std::size_t n);
};

/// Fits `signals[j]` (N doubles each) into `out[j]`, with the same steps and stopping rules as
/// `fit_voxel_restore`; results agree with it to rounding.
void fit_restore_lanes(std::span<const double* const> signals, const DtiDesign& X, const RestoreOptions& opt,
                       RestoreLaneScratch& scratch, std::span<DtiVoxelResult> out);

}  // namespace taloqen
