// AVX2 variant of the correlation sweeps: the four interleaved partial sums of a set are the
// four lanes of one vector; a voxel left out is masked to exactly 0. No FMA.
#include "core/qc/kernels/correlation_kernel.hpp"

#if TQ_HAVE_X86_KERNELS

#include <immintrin.h>

#include <cstring>

// AVX2 without FMA: with fused multiply-adds the compiler could contract, the sums would no
// longer equal the portable ones.
#define TQ_QC_AVX2 __attribute__((target("avx2")))

namespace taloqen::qc::kernel_detail {

namespace {

// All-ones lanes where keep[t + l] ≠ 0.
TQ_QC_AVX2 inline __m256d keep_mask(const std::uint8_t* keep, std::size_t t) {
  // Copies four keep bytes at once, widens them to four 64-bit integers and compares them with
  // zero, giving all-ones or all-zero double lanes.
  std::int32_t four;
  std::memcpy(&four, keep + t, 4);
  const __m256i wide = _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(four));
  return _mm256_castsi256_pd(_mm256_cmpgt_epi64(wide, _mm256_setzero_si256()));
}

// Four floats are widened exactly to doubles, one per lane, just as the portable version converts
// each float.
TQ_QC_AVX2 inline __m256d load4(const float* row, std::size_t t) { return _mm256_cvtps_pd(_mm_loadu_ps(row + t)); }

TQ_QC_AVX2 inline __m256d lanes(const Lanes& s) { return _mm256_loadu_pd(s.l); }
TQ_QC_AVX2 inline void put(Lanes& s, __m256d v) { _mm256_storeu_pd(s.l, v); }

template <bool All, bool Kept>
TQ_QC_AVX2 void row_sums_sets(const float* row, std::size_t n, const std::uint8_t* keep, RowLanes& s) {
  // The lanes start from the sums already accumulated, so each call continues the sweep.
  __m256d a = lanes(s.all), k = lanes(s.kept);
  std::size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    const __m256d u = load4(row, t);
    if constexpr (All) a = _mm256_add_pd(a, u);
    // ANDing with an all-zero lane gives +0.0, the same exact 0 that the portable version adds for
    // a left-out voxel.
    if constexpr (Kept) k = _mm256_add_pd(k, _mm256_and_pd(keep_mask(keep, t), u));
  }
  // Both sets are stored back; an unrequested set was loaded and stored unchanged.
  put(s.all, a);
  put(s.kept, k);
  // The tail of fewer than four voxels fills lanes 0, 1 and 2 in turn. This matches t mod 4
  // because the vector loop stopped on a multiple of four.
  for (std::size_t l = 0; t < n; ++t, ++l) {
    const double u = row[t];
    if constexpr (All) s.all.l[l] += u;
    if constexpr (Kept) s.kept.l[l] += keep[t] ? u : 0.0;
  }
}

template <bool All, bool Kept>
TQ_QC_AVX2 void centered_sets(const float* ra, const float* rb, const PairCentres& c, std::size_t n,
                              const std::uint8_t* keep, PairLanes& s) {
  const __m256d vma = _mm256_set1_pd(c.ma), vmb = _mm256_set1_pd(c.mb);
  const __m256d vka = _mm256_set1_pd(c.ka), vkb = _mm256_set1_pd(c.kb);
  __m256d ab = lanes(s.all.ab), aa = lanes(s.all.aa), bb = lanes(s.all.bb);
  __m256d kab = lanes(s.kept.ab), kaa = lanes(s.kept.aa), kbb = lanes(s.kept.bb);
  std::size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    const __m256d u = load4(ra, t), w = load4(rb, t);
    if constexpr (All) {
      const __m256d du = _mm256_sub_pd(u, vma), dw = _mm256_sub_pd(w, vmb);
      // The multiply and the add are separate instructions, so the rounding equals that of the
      // portable sums.
      ab = _mm256_add_pd(ab, _mm256_mul_pd(du, dw));
      aa = _mm256_add_pd(aa, _mm256_mul_pd(du, du));
      bb = _mm256_add_pd(bb, _mm256_mul_pd(dw, dw));
    }
    if constexpr (Kept) {
      const __m256d on = keep_mask(keep, t);
      const __m256d du = _mm256_sub_pd(u, vka), dw = _mm256_sub_pd(w, vkb);
      // Masking the finished product zeroes it even when it is NaN or infinite, just as the
      // portable ternary does.
      kab = _mm256_add_pd(kab, _mm256_and_pd(on, _mm256_mul_pd(du, dw)));
      kaa = _mm256_add_pd(kaa, _mm256_and_pd(on, _mm256_mul_pd(du, du)));
      kbb = _mm256_add_pd(kbb, _mm256_and_pd(on, _mm256_mul_pd(dw, dw)));
    }
  }
  put(s.all.ab, ab);
  put(s.all.aa, aa);
  put(s.all.bb, bb);
  put(s.kept.ab, kab);
  put(s.kept.aa, kaa);
  put(s.kept.bb, kbb);
  // The tail follows the same lane rule as the row sums: lane j is t mod 4 because t starts on a
  // multiple of four.
  for (std::size_t j = 0; t < n; ++t, ++j) {
    const double u = ra[t], w = rb[t];
    if constexpr (All) {
      const double du = u - c.ma, dw = w - c.mb;
      s.all.ab.l[j] += du * dw;
      s.all.aa.l[j] += du * du;
      s.all.bb.l[j] += dw * dw;
    }
    if constexpr (Kept) {
      const double du = u - c.ka, dw = w - c.kb;
      const bool on = keep[t] != 0;
      s.kept.ab.l[j] += on ? du * dw : 0.0;
      s.kept.aa.l[j] += on ? du * du : 0.0;
      s.kept.bb.l[j] += on ? dw * dw : 0.0;
    }
  }
}

}  // namespace

TQ_QC_AVX2 void add_row_sums_avx2(const float* row, const SweepSets& s, RowLanes& sums) {
  if (s.all && s.keep) return row_sums_sets<true, true>(row, s.n, s.keep, sums);
  if (s.keep) return row_sums_sets<false, true>(row, s.n, s.keep, sums);
  if (s.all) return row_sums_sets<true, false>(row, s.n, s.keep, sums);
}

TQ_QC_AVX2 void add_centered_sums_avx2(const float* ra, const float* rb, const PairCentres& c, const SweepSets& s,
                                       PairLanes& sums) {
  if (s.all && s.keep) return centered_sets<true, true>(ra, rb, c, s.n, s.keep, sums);
  if (s.keep) return centered_sets<false, true>(ra, rb, c, s.n, s.keep, sums);
  if (s.all) return centered_sets<true, false>(ra, rb, c, s.n, s.keep, sums);
}

}  // namespace taloqen::qc::kernel_detail

#endif
