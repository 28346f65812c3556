// AVX2 variant of the correlation sweeps: the four interleaved partial sums are the four lanes
// of one vector. Multiplications and additions stay separate (no FMA).
#include "core/qc/kernels/correlation_kernel.hpp"

#if TQ_HAVE_QC_AVX2

#include <immintrin.h>

#define TQ_QC_AVX2 __attribute__((target("avx2")))

namespace taloqen::qc::kernel_detail {

namespace {

TQ_QC_AVX2 inline __m256d load4(const float* row, const std::size_t* index, std::size_t t) {
  if (!index) return _mm256_cvtps_pd(_mm_loadu_ps(row + t));
  const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index + t));
  return _mm256_cvtps_pd(_mm256_i64gather_ps(row, idx, 4));
}

TQ_QC_AVX2 inline double at(const float* row, const std::size_t* index, std::size_t t) {
  return index ? row[index[t]] : row[t];
}

}  // namespace

TQ_QC_AVX2 double row_sum_avx2(const float* row, const VoxelSpan& v) {
  __m256d s = _mm256_setzero_pd();
  std::size_t t = 0;
  for (; t + 4 <= v.n; t += 4) s = _mm256_add_pd(s, load4(row, v.index, t));
  alignas(32) double l[4];
  _mm256_store_pd(l, s);
  for (std::size_t k = 0; t < v.n; ++t, ++k) l[k] += at(row, v.index, t);
  return (l[0] + l[1]) + (l[2] + l[3]);
}

TQ_QC_AVX2 CenteredSums centered_sums_avx2(const float* ra, const float* rb, double ma, double mb,
                                           const VoxelSpan& v) {
  const __m256d vma = _mm256_set1_pd(ma), vmb = _mm256_set1_pd(mb);
  __m256d ab = _mm256_setzero_pd(), aa = ab, bb = ab;
  std::size_t t = 0;
  for (; t + 4 <= v.n; t += 4) {
    const __m256d du = _mm256_sub_pd(load4(ra, v.index, t), vma);
    const __m256d dw = _mm256_sub_pd(load4(rb, v.index, t), vmb);
    ab = _mm256_add_pd(ab, _mm256_mul_pd(du, dw));
    aa = _mm256_add_pd(aa, _mm256_mul_pd(du, du));
    bb = _mm256_add_pd(bb, _mm256_mul_pd(dw, dw));
  }
  alignas(32) double lab[4], laa[4], lbb[4];
  _mm256_store_pd(lab, ab);
  _mm256_store_pd(laa, aa);
  _mm256_store_pd(lbb, bb);
  for (std::size_t k = 0; t < v.n; ++t, ++k) {
    const double du = at(ra, v.index, t) - ma, dw = at(rb, v.index, t) - mb;
    lab[k] += du * dw;
    laa[k] += du * du;
    lbb[k] += dw * dw;
  }
  return {(lab[0] + lab[1]) + (lab[2] + lab[3]), (laa[0] + laa[1]) + (laa[2] + laa[3]),
          (lbb[0] + lbb[1]) + (lbb[2] + lbb[3])};
}

}  // namespace taloqen::qc::kernel_detail

#endif
