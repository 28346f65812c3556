#pragma once
// The two sweeps of Pearson correlations over volume rows, in a portable version and an AVX2
// version chosen at run time. One sweep serves two voxel sets at once: every voxel, and the
// voxels whose keep byte is set. Both versions keep four interleaved partial sums per set
// (voxel t in sum t mod 4, combined as (s0 + s1) + (s2 + s3)), add exactly 0 for a voxel
// left out, multiply and add separately, and so agree to the bit. A sweep may be split into
// pieces that each continue the partial sums, as long as every piece but the last covers a
// multiple of four voxels: the sums are then those of one sweep.
#include <cstddef>
#include <cstdint>

#include "core/simd/isa.hpp"

namespace taloqen::qc {

/// The voxel sets of a sweep over n voxels of rows: all of them (`all`), and/or those with
/// keep[t] ≠ 0 (`keep` non-null, pointing at the sweep's first voxel).
struct SweepSets {
  std::size_t n;
  bool all;
  const std::uint8_t* keep;
};

/// Four interleaved partial sums.
struct Lanes {
  double l[4] = {0.0, 0.0, 0.0, 0.0};
  double total() const { return (l[0] + l[1]) + (l[2] + l[3]); }
};

struct RowLanes {
  Lanes all, kept;
};
/// Continues Σ row[t] over each requested set (an unrequested set is left as it is); the first
/// voxel goes to sum `lane` (its index in the whole sweep, modulo 4).
void add_row_sums(simd::Isa isa, const float* row, const SweepSets& sets, RowLanes& sums, std::size_t lane = 0);

/// Σ(u − ma)(w − mb), Σ(u − ma)², Σ(w − mb)² of rows a and b.
struct CenteredLanes {
  Lanes ab, aa, bb;
};
struct PairLanes {
  CenteredLanes all, kept;
};
/// The centres of a pair: all voxels about (ma, mb), the kept ones about (ka, kb).
struct PairCentres {
  double ma, mb, ka, kb;
};
/// Continues the centred sums of rows a and b over each requested set.
void add_centered_sums(simd::Isa isa, const float* ra, const float* rb, const PairCentres& c, const SweepSets& sets,
                       PairLanes& sums);

namespace kernel_detail {
void add_row_sums_generic(const float* row, const SweepSets& sets, RowLanes& sums);
void add_centered_sums_generic(const float* ra, const float* rb, const PairCentres& c, const SweepSets& sets,
                               PairLanes& sums);
#if TQ_HAVE_X86_KERNELS
void add_row_sums_avx2(const float* row, const SweepSets& sets, RowLanes& sums);
void add_centered_sums_avx2(const float* ra, const float* rb, const PairCentres& c, const SweepSets& sets,
                            PairLanes& sums);
#endif
}  // namespace kernel_detail

}  // namespace taloqen::qc
