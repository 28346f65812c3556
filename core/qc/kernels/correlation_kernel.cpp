/*
 * Holds the portable versions of the two correlation sweeps and the run-time dispatch between them
 * and the AVX2 versions. Each combination of set flags selects its own template instance, so the
 * loops test no flags, and a sweep with neither set requested adds nothing. add_row_sums first
 * realigns a continued piece so that voxel t still lands in lane t mod 4, then hands the rest to
 * either version. add_centered_sums takes no lane offset, so every call starts in lane 0.
 */
#include "core/qc/kernels/correlation_kernel.hpp"

namespace taloqen::qc {

namespace kernel_detail {

namespace {

constexpr std::size_t kWays = 4;

template <bool All, bool Kept>
void row_sums_sets(const float* row, std::size_t n, const std::uint8_t* keep, RowLanes& s) {
  for (std::size_t t = 0; t < n; ++t) {
    const double u = row[t];
    // Voxel t goes to lane t mod 4, the same lane the AVX2 version gives it.
    if constexpr (All) s.all.l[t % kWays] += u;
    // A left-out voxel adds exactly 0, matching the AVX2 masked add bit for bit.
    if constexpr (Kept) s.kept.l[t % kWays] += keep[t] ? u : 0.0;
  }
}

template <bool All, bool Kept>
void centered_sets(const float* ra, const float* rb, const PairCentres& c, std::size_t n, const std::uint8_t* keep,
                   PairLanes& s) {
  for (std::size_t t = 0; t < n; ++t) {
    const std::size_t l = t % kWays;
    const double u = ra[t], w = rb[t];
    if constexpr (All) {
      const double du = u - c.ma, dw = w - c.mb;
      s.all.ab.l[l] += du * dw;
      s.all.aa.l[l] += du * du;
      s.all.bb.l[l] += dw * dw;
    }
    if constexpr (Kept) {
      const double du = u - c.ka, dw = w - c.kb;
      const bool on = keep[t] != 0;
      s.kept.ab.l[l] += on ? du * dw : 0.0;
      s.kept.aa.l[l] += on ? du * du : 0.0;
      s.kept.bb.l[l] += on ? dw * dw : 0.0;
    }
  }
}

}  // namespace

void add_row_sums_generic(const float* row, const SweepSets& s, RowLanes& sums) {
  if (s.all && s.keep) return row_sums_sets<true, true>(row, s.n, s.keep, sums);
  if (s.keep) return row_sums_sets<false, true>(row, s.n, s.keep, sums);
  // With only the all set requested, keep is null and unused by that instance.
  if (s.all) return row_sums_sets<true, false>(row, s.n, s.keep, sums);
}

void add_centered_sums_generic(const float* ra, const float* rb, const PairCentres& c, const SweepSets& s,
                               PairLanes& sums) {
  if (s.all && s.keep) return centered_sets<true, true>(ra, rb, c, s.n, s.keep, sums);
  if (s.keep) return centered_sets<false, true>(ra, rb, c, s.n, s.keep, sums);
  if (s.all) return centered_sets<true, false>(ra, rb, c, s.n, s.keep, sums);
}

}  // namespace kernel_detail

void add_row_sums(simd::Isa isa, const float* row, const SweepSets& sets, RowLanes& sums, std::size_t lane) {
  // Voxels up to the next multiple of four one by one; from there the sums run in step.
  std::size_t head = (4 - lane % 4) % 4;
  if (head > sets.n) head = sets.n;
  for (std::size_t t = 0; t < head; ++t) {
    const std::size_t l = lane % 4 + t;
    const double u = row[t];
    if (sets.all) sums.all.l[l] += u;
    if (sets.keep) sums.kept.l[l] += sets.keep[t] ? u : 0.0;
  }
  row += head;
  // keep advances with the row so it still points at the remainder's first voxel; a null keep
  // stays null.
  const SweepSets rest{sets.n - head, sets.all, sets.keep ? sets.keep + head : nullptr};
#if TQ_HAVE_X86_KERNELS
  // Any ISA other than Portable takes the AVX2 path.
  if (isa != simd::Isa::Portable) return kernel_detail::add_row_sums_avx2(row, rest, sums);
#endif
  kernel_detail::add_row_sums_generic(row, rest, sums);
}

void add_centered_sums(simd::Isa isa, const float* ra, const float* rb, const PairCentres& c, const SweepSets& sets,
                       PairLanes& sums) {
#if TQ_HAVE_X86_KERNELS
  if (isa != simd::Isa::Portable) return kernel_detail::add_centered_sums_avx2(ra, rb, c, sets, sums);
#endif
  kernel_detail::add_centered_sums_generic(ra, rb, c, sets, sums);
}

}  // namespace taloqen::qc
