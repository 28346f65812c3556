// AVX-512 variant of the axial block kernel: eight voxels per vector of doubles. (The radial
// kernel, mostly widening loads and Σc², runs no faster at this width and keeps to AVX2.)
// Products and sums go through the explicitly rounded intrinsics, which the compiler never
// fuses into multiply-adds: the results equal the portable ones.
#include "core/shore/kernels/microstructure_kernel.hpp"

#if TQ_HAVE_X86_KERNELS

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

TQ_BEGIN_TARGET_AVX512

#include "core/shore/kernels/microstructure_kernel_vec.hpp"

namespace taloqen::microstructure_kernel::kernel_detail {

namespace {

constexpr int kRound = _MM_FROUND_CUR_DIRECTION;

struct Avx512 {
  using reg = __m512d;
  using mask = __mmask8;
  static constexpr std::size_t kWidth = 8;
  static reg zero() { return _mm512_setzero_pd(); }
  static reg set1(double d) { return _mm512_set1_pd(d); }
  static reg load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, reg v) { _mm512_storeu_pd(p, v); }
  static reg add(reg a, reg b) { return _mm512_add_round_pd(a, b, kRound); }
  static reg sub(reg a, reg b) { return _mm512_sub_round_pd(a, b, kRound); }
  static reg mul(reg a, reg b) { return _mm512_mul_round_pd(a, b, kRound); }
  static reg div(reg a, reg b) { return _mm512_div_round_pd(a, b, kRound); }
  static reg sqrt(reg a) { return _mm512_sqrt_round_pd(a, kRound); }
  static reg neg(reg a) { return _mm512_xor_pd(a, _mm512_set1_pd(-0.0)); }
  static mask lt(reg a, reg b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  static mask gt(reg a, reg b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
  static mask eq(reg a, reg b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
  static mask ne(reg a, reg b) { return _mm512_cmp_pd_mask(a, b, _CMP_NEQ_OQ); }
  static mask both(mask a, mask b) { return static_cast<mask>(a & b); }
  static mask finite(reg a) { return _mm512_cmp_pd_mask(_mm512_abs_pd(a), _mm512_set1_pd(__builtin_inf()), _CMP_LT_OQ); }
  static reg select(mask m, reg a, reg b) { return _mm512_mask_blend_pd(m, b, a); }
  static reg column(const float* const* rows, std::size_t k) {
    return _mm512_cvtps_pd(_mm256_setr_ps(rows[0][k], rows[1][k], rows[2][k], rows[3][k], rows[4][k], rows[5][k],
                                          rows[6][k], rows[7][k]));
  }
  // Four coefficients of eight voxels: two 4 × 4 transposes of the rows' floats, joined and
  // widened.
  static void columns4(const float* const* rows, std::size_t k, reg* out) {
    __m128 a0 = _mm_loadu_ps(rows[0] + k), a1 = _mm_loadu_ps(rows[1] + k);
    __m128 a2 = _mm_loadu_ps(rows[2] + k), a3 = _mm_loadu_ps(rows[3] + k);
    __m128 b0 = _mm_loadu_ps(rows[4] + k), b1 = _mm_loadu_ps(rows[5] + k);
    __m128 b2 = _mm_loadu_ps(rows[6] + k), b3 = _mm_loadu_ps(rows[7] + k);
    _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
    _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
    out[0] = _mm512_cvtps_pd(_mm256_set_m128(b0, a0));
    out[1] = _mm512_cvtps_pd(_mm256_set_m128(b1, a1));
    out[2] = _mm512_cvtps_pd(_mm256_set_m128(b2, a2));
    out[3] = _mm512_cvtps_pd(_mm256_set_m128(b3, a3));
  }
};

}  // namespace

void axial_scalars_avx512(const AxialWeights& w, const float* coef, const float* dirs, const std::size_t* voxel,
                          std::size_t m, BlockScratch& s) {
  axial_block<Avx512>(w, coef, dirs, voxel, m, s);
}

}  // namespace taloqen::microstructure_kernel::kernel_detail

TQ_END_TARGET

#endif
