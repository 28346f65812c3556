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
  std::int32_t four;
  std::memcpy(&four, keep + t, 4);
  const __m256i wide = _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(four));
  return _mm256_castsi256_pd(_mm256_cmpgt_epi64(wide, _mm256_setzero_si256()));
}

TQ_QC_AVX2 inline __m256d load4(const float* row, std::size_t t) { return _mm256_cvtps_pd(_mm_loadu_ps(row + t)); }

template <bool All, bool Kept>
TQ_QC_AVX2 RowSums row_sums_sets(const float* row, std::size_t n, const std::uint8_t* keep) {
  __m256d a = _mm256_setzero_pd(), k = a;
  std::size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    const __m256d u = load4(row, t);
    if constexpr (All) a = _mm256_add_pd(a, u);
    if constexpr (Kept) k = _mm256_add_pd(k, _mm256_and_pd(keep_mask(keep, t), u));
  }
  alignas(32) double la[4], lk[4];
  _mm256_store_pd(la, a);
  _mm256_store_pd(lk, k);
  for (std::size_t l = 0; t < n; ++t, ++l) {
    const double u = row[t];
    if constexpr (All) la[l] += u;
    if constexpr (Kept) lk[l] += keep[t] ? u : 0.0;
  }
  return {(la[0] + la[1]) + (la[2] + la[3]), (lk[0] + lk[1]) + (lk[2] + lk[3])};
}

template <bool All, bool Kept>
TQ_QC_AVX2 PairSums centered_sets(const float* ra, const float* rb, double ma, double mb, double ka, double kb,
                                  std::size_t n, const std::uint8_t* keep) {
  const __m256d vma = _mm256_set1_pd(ma), vmb = _mm256_set1_pd(mb);
  const __m256d vka = _mm256_set1_pd(ka), vkb = _mm256_set1_pd(kb);
  __m256d ab = _mm256_setzero_pd(), aa = ab, bb = ab, kab = ab, kaa = ab, kbb = ab;
  std::size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    const __m256d u = load4(ra, t), w = load4(rb, t);
    if constexpr (All) {
      const __m256d du = _mm256_sub_pd(u, vma), dw = _mm256_sub_pd(w, vmb);
      ab = _mm256_add_pd(ab, _mm256_mul_pd(du, dw));
      aa = _mm256_add_pd(aa, _mm256_mul_pd(du, du));
      bb = _mm256_add_pd(bb, _mm256_mul_pd(dw, dw));
    }
    if constexpr (Kept) {
      const __m256d on = keep_mask(keep, t);
      const __m256d du = _mm256_sub_pd(u, vka), dw = _mm256_sub_pd(w, vkb);
      kab = _mm256_add_pd(kab, _mm256_and_pd(on, _mm256_mul_pd(du, dw)));
      kaa = _mm256_add_pd(kaa, _mm256_and_pd(on, _mm256_mul_pd(du, du)));
      kbb = _mm256_add_pd(kbb, _mm256_and_pd(on, _mm256_mul_pd(dw, dw)));
    }
  }
  alignas(32) double l[6][4];
  _mm256_store_pd(l[0], ab);
  _mm256_store_pd(l[1], aa);
  _mm256_store_pd(l[2], bb);
  _mm256_store_pd(l[3], kab);
  _mm256_store_pd(l[4], kaa);
  _mm256_store_pd(l[5], kbb);
  for (std::size_t j = 0; t < n; ++t, ++j) {
    const double u = ra[t], w = rb[t];
    if constexpr (All) {
      const double du = u - ma, dw = w - mb;
      l[0][j] += du * dw;
      l[1][j] += du * du;
      l[2][j] += dw * dw;
    }
    if constexpr (Kept) {
      const double du = u - ka, dw = w - kb;
      const bool on = keep[t] != 0;
      l[3][j] += on ? du * dw : 0.0;
      l[4][j] += on ? du * du : 0.0;
      l[5][j] += on ? dw * dw : 0.0;
    }
  }
  auto c = [&](int i) { return (l[i][0] + l[i][1]) + (l[i][2] + l[i][3]); };
  return {{c(0), c(1), c(2)}, {c(3), c(4), c(5)}};
}

}  // namespace

TQ_QC_AVX2 RowSums row_sums_avx2(const float* row, const SweepSets& s) {
  if (s.all && s.keep) return row_sums_sets<true, true>(row, s.n, s.keep);
  if (s.keep) return row_sums_sets<false, true>(row, s.n, s.keep);
  if (s.all) return row_sums_sets<true, false>(row, s.n, s.keep);
  return {};
}

TQ_QC_AVX2 PairSums centered_sums_avx2(const float* ra, const float* rb, double ma, double mb, double ka, double kb,
                                       const SweepSets& s) {
  if (s.all && s.keep) return centered_sets<true, true>(ra, rb, ma, mb, ka, kb, s.n, s.keep);
  if (s.keep) return centered_sets<false, true>(ra, rb, ma, mb, ka, kb, s.n, s.keep);
  if (s.all) return centered_sets<true, false>(ra, rb, ma, mb, ka, kb, s.n, s.keep);
  return {};
}

}  // namespace taloqen::qc::kernel_detail

#endif
