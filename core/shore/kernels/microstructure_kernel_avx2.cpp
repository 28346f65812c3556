// AVX2 variant of the block kernel: four voxels per vector of doubles, Σc² of a voxel in two
// vectors holding its eight partial sums. No FMA: with fused multiply-adds the compiler could
// contract, the results would no longer equal the portable ones.
#include "core/shore/kernels/microstructure_kernel.hpp"

#if TQ_HAVE_X86_KERNELS

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

// AVX2 alone, not the x86-64-v3 level: that one includes FMA.
#pragma GCC push_options
#pragma GCC target("avx2")

#include "core/shore/kernels/microstructure_kernel_vec.hpp"

namespace taloqen::microstructure_kernel::kernel_detail {

namespace {

struct Avx2 {
  using reg = __m256d;
  using mask = __m256d;
  static constexpr std::size_t kWidth = 4;
  static reg zero() { return _mm256_setzero_pd(); }
  static reg set1(double d) { return _mm256_set1_pd(d); }
  static reg load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, reg v) { _mm256_storeu_pd(p, v); }
  static reg add(reg a, reg b) { return _mm256_add_pd(a, b); }
  static reg sub(reg a, reg b) { return _mm256_sub_pd(a, b); }
  static reg mul(reg a, reg b) { return _mm256_mul_pd(a, b); }
  static reg div(reg a, reg b) { return _mm256_div_pd(a, b); }
  static reg sqrt(reg a) { return _mm256_sqrt_pd(a); }
  static reg neg(reg a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
  static mask lt(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static mask gt(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static mask eq(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
  static mask ne(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_NEQ_OQ); }
  static mask both(mask a, mask b) { return _mm256_and_pd(a, b); }
  static mask finite(reg a) {
    const reg magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), a);
    return _mm256_cmp_pd(magnitude, _mm256_set1_pd(__builtin_inf()), _CMP_LT_OQ);
  }
  static reg select(mask m, reg a, reg b) { return _mm256_blendv_pd(b, a, m); }
  static double squared_norm(const float* c, std::size_t k) {
    __m256d lo = _mm256_setzero_pd(), hi = lo;
    std::size_t i = 0;
    for (; i + 8 <= k; i += 8) {
      const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(c + i)), b = _mm256_cvtps_pd(_mm_loadu_ps(c + i + 4));
      lo = _mm256_add_pd(lo, _mm256_mul_pd(a, a));
      hi = _mm256_add_pd(hi, _mm256_mul_pd(b, b));
    }
    if (i < k) {
      // Zeros in the lanes past the end add exactly +0 to sums of squares.
      float tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      std::memcpy(tail, c + i, (k - i) * sizeof(float));
      const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(tail)), b = _mm256_cvtps_pd(_mm_loadu_ps(tail + 4));
      lo = _mm256_add_pd(lo, _mm256_mul_pd(a, a));
      hi = _mm256_add_pd(hi, _mm256_mul_pd(b, b));
    }
    alignas(32) double l[8];
    _mm256_store_pd(l, lo);
    _mm256_store_pd(l + 4, hi);
    return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
  }
  static reg column(const float* const* rows, std::size_t k) {
    return _mm256_cvtps_pd(_mm_setr_ps(rows[0][k], rows[1][k], rows[2][k], rows[3][k]));
  }
  // Four coefficients of four voxels: a 4 × 4 transpose of the rows' floats, then widened.
  static void columns4(const float* const* rows, std::size_t k, reg* out) {
    __m128 r0 = _mm_loadu_ps(rows[0] + k), r1 = _mm_loadu_ps(rows[1] + k);
    __m128 r2 = _mm_loadu_ps(rows[2] + k), r3 = _mm_loadu_ps(rows[3] + k);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    out[0] = _mm256_cvtps_pd(r0);
    out[1] = _mm256_cvtps_pd(r1);
    out[2] = _mm256_cvtps_pd(r2);
    out[3] = _mm256_cvtps_pd(r3);
  }
};

}  // namespace

void radial_scalars_avx2(const RadialWeights& w, const float* coef, const std::size_t* voxel,
                                    std::size_t m, BlockScratch& s) {
  radial_block<Avx2>(w, coef, voxel, m, s);
}

void axial_scalars_avx2(const AxialWeights& w, const float* coef, const float* dirs, const std::size_t* voxel,
                        std::size_t m, BlockScratch& s) {
  axial_block<Avx2>(w, coef, dirs, voxel, m, s);
}

}  // namespace taloqen::microstructure_kernel::kernel_detail

#pragma GCC pop_options

#endif
