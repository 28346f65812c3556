// AVX2 variant of the smoothing columns: 16 columns in four vectors of doubles per step, then
// 4 at a time, the last few by the portable loop.
// Multiplications and additions stay separate (no FMA) so the result equals the portable one.
#include "core/qc/kernels/smooth_kernel.hpp"

#if TQ_HAVE_X86_KERNELS

#include <immintrin.h>

// AVX2 without FMA: with fused multiply-adds the compiler could contract, the sums would no
// longer equal the portable ones.
#define TQ_QC_AVX2 __attribute__((target("avx2")))

namespace taloqen::qc::kernel_detail {

TQ_QC_AVX2 void smooth_columns_avx2(const float* line, float* dst, std::size_t L, std::size_t inner,
                                    const LineTaps& taps) {
  constexpr std::size_t kCols = 16;
  std::size_t c0 = 0;
  for (; c0 + kCols <= inner; c0 += kCols)
    for (std::size_t p = 0; p < L; ++p) {
      __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
      for (std::size_t k = taps.start[p]; k < taps.start[p + 1]; ++k) {
        const __m256d w = _mm256_set1_pd(taps.w[k]);
        const float* row = line + taps.src[k] * inner + c0;
        a0 = _mm256_add_pd(a0, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm_loadu_ps(row))));
        a1 = _mm256_add_pd(a1, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm_loadu_ps(row + 4))));
        a2 = _mm256_add_pd(a2, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm_loadu_ps(row + 8))));
        a3 = _mm256_add_pd(a3, _mm256_mul_pd(w, _mm256_cvtps_pd(_mm_loadu_ps(row + 12))));
      }
      float* d = dst + p * inner + c0;
      _mm_storeu_ps(d, _mm256_cvtpd_ps(a0));
      _mm_storeu_ps(d + 4, _mm256_cvtpd_ps(a1));
      _mm_storeu_ps(d + 8, _mm256_cvtpd_ps(a2));
      _mm_storeu_ps(d + 12, _mm256_cvtpd_ps(a3));
    }
  for (; c0 + 4 <= inner; c0 += 4)
    for (std::size_t p = 0; p < L; ++p) {
      __m256d a = _mm256_setzero_pd();
      for (std::size_t k = taps.start[p]; k < taps.start[p + 1]; ++k)
        a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_set1_pd(taps.w[k]),
                                           _mm256_cvtps_pd(_mm_loadu_ps(line + taps.src[k] * inner + c0))));
      _mm_storeu_ps(dst + p * inner + c0, _mm256_cvtpd_ps(a));
    }
  smooth_columns_generic(line, dst, L, inner, taps, c0);
}

}  // namespace taloqen::qc::kernel_detail

#endif
