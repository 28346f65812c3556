#pragma once
// The two sweeps of a Pearson correlation over volume rows, in a portable version and an AVX2
// version chosen at run time. Both keep four interleaved partial sums (voxel t in sum t mod 4,
// combined as (s0 + s1) + (s2 + s3)), multiply and add separately, and so agree to the bit.
#include <cstddef>

#include "core/qc/kernels/smooth_kernel.hpp"

namespace taloqen::qc {

/// The voxels of a sweep: the first n of a row, or the n listed flat indices.
struct VoxelSpan {
  std::size_t n;
  const std::size_t* index;  // nullptr = contiguous
};

/// Σ row[t] over the voxels.
double row_sum(KernelIsa isa, const float* row, const VoxelSpan& voxels);

struct CenteredSums {
  double ab, aa, bb;  // Σ(u − ma)(w − mb), Σ(u − ma)², Σ(w − mb)²
};
CenteredSums centered_sums(KernelIsa isa, const float* ra, const float* rb, double ma, double mb,
                           const VoxelSpan& voxels);

namespace kernel_detail {
double row_sum_generic(const float* row, const VoxelSpan& voxels);
CenteredSums centered_sums_generic(const float* ra, const float* rb, double ma, double mb, const VoxelSpan& voxels);
#if TQ_HAVE_QC_AVX2
double row_sum_avx2(const float* row, const VoxelSpan& voxels);
CenteredSums centered_sums_avx2(const float* ra, const float* rb, double ma, double mb, const VoxelSpan& voxels);
#endif
}  // namespace kernel_detail

}  // namespace taloqen::qc
