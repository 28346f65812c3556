#pragma once
// The two sweeps of Pearson correlations over volume rows, in a portable version and an AVX2
// version chosen at run time. One sweep serves two voxel sets at once: every voxel, and the
// voxels whose keep byte is set. Both versions keep four interleaved partial sums per set
// (voxel t in sum t mod 4, combined as (s0 + s1) + (s2 + s3)), add exactly 0 for a voxel
// left out, multiply and add separately, and so agree to the bit.
#include <cstddef>
#include <cstdint>

#include "core/qc/kernels/smooth_kernel.hpp"

namespace taloqen::qc {

/// The voxel sets of a sweep over the first n voxels of rows: all of them (`all`), and/or
/// those with keep[t] ≠ 0 (`keep` non-null).
struct SweepSets {
  std::size_t n;
  bool all;
  const std::uint8_t* keep;
};

struct RowSums {
  double all = 0.0, kept = 0.0;
};
/// Σ row[t] over each requested set (an unrequested set stays 0).
RowSums row_sums(simd::Isa isa, const float* row, const SweepSets& sets);

struct CenteredSums {
  double ab = 0.0, aa = 0.0, bb = 0.0;  // Σ(u − ma)(w − mb), Σ(u − ma)², Σ(w − mb)²
};
struct PairSums {
  CenteredSums all, kept;
};
/// Centred sums of rows a and b: over all voxels about (ma, mb), over the kept ones about
/// (ka, kb).
PairSums centered_sums(simd::Isa isa, const float* ra, const float* rb, double ma, double mb, double ka, double kb,
                       const SweepSets& sets);

namespace kernel_detail {
RowSums row_sums_generic(const float* row, const SweepSets& sets);
PairSums centered_sums_generic(const float* ra, const float* rb, double ma, double mb, double ka, double kb,
                               const SweepSets& sets);
#if TQ_HAVE_X86_KERNELS
RowSums row_sums_avx2(const float* row, const SweepSets& sets);
PairSums centered_sums_avx2(const float* ra, const float* rb, double ma, double mb, double ka, double kb,
                            const SweepSets& sets);
#endif
}  // namespace kernel_detail

}  // namespace taloqen::qc
