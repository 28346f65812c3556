// AVX-512 variants of the FISTA kernels (8 doubles per vector, 32 vector registers).
#include "core/solver/kernels/fista_kernel_isa.hpp"

#if TQ_HAVE_X86_KERNELS

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <utility>

TQ_BEGIN_TARGET_AVX512

#include "core/solver/kernels/fista_kernel_vec.hpp"

namespace taloqen::fista_kernels::avx512 {

namespace {

// Same policy as the AVX2 one, but masks are native 8-bit mask registers, so partial and whole
// vectors take the same masked path.
struct Vec {
  using reg = __m512d;
  using mask = __mmask8;
  static constexpr std::size_t kWidth = 8, kTileCols = 8;

  static reg zero() { return _mm512_setzero_pd(); }
  static reg set1(double d) { return _mm512_set1_pd(d); }
  static reg load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, reg v) { _mm512_storeu_pd(p, v); }
  static reg broadcast(const double* p) { return _mm512_set1_pd(*p); }
  static reg add(reg a, reg b) { return _mm512_add_pd(a, b); }
  static reg sub(reg a, reg b) { return _mm512_sub_pd(a, b); }
  static reg mul(reg a, reg b) { return _mm512_mul_pd(a, b); }
  static reg fmadd(reg a, reg b, reg c) { return _mm512_fmadd_pd(a, b, c); }
  // For left = 3 the mask is 0b111, lanes 0 to 2; the left ≥ 8 branch returns all eight lanes and
  // keeps the shift below the mask width.
  static mask lanes(std::size_t left) {
    return left >= kWidth ? static_cast<mask>(0xFF) : static_cast<mask>((1u << left) - 1u);
  }
  // Lanes outside m load as zero and are not read from memory, and the masked store leaves those
  // addresses untouched.
  static reg load(mask m, const double* p) { return _mm512_maskz_loadu_pd(m, p); }
  static void store(mask m, double* p, reg v) { _mm512_mask_storeu_pd(p, m, v); }
  static reg pick_lt(reg x, reg y, reg v, reg other) {
    return _mm512_mask_mov_pd(other, _mm512_cmp_pd_mask(x, y, _CMP_LT_OQ), v);
  }
  static reg pick_gt(reg x, reg y, reg v, reg other) {
    return _mm512_mask_mov_pd(other, _mm512_cmp_pd_mask(x, y, _CMP_GT_OQ), v);
  }
  // The compare runs only in lanes of m, so one zeroing move clears both the lanes past the tail
  // and, with positive_only, those not greater than zero, NaN included.
  static reg keep(mask m, reg v, bool positive_only) {
    const mask k = positive_only ? _mm512_mask_cmp_pd_mask(m, v, _mm512_setzero_pd(), _CMP_GT_OQ) : m;
    return _mm512_maskz_mov_pd(k, v);
  }
  // A pairwise tree, so the result is reproducible.
  static double sum(reg v) {
    // Lane i is first added to lane i + 4; for example lanes holding 1 to 8 sum as ((1+5)+(3+7)) +
    // ((2+6)+(4+8)) = 16 + 20 = 36.
    alignas(64) double l[8];
    _mm512_store_pd(l, v);
    return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
  }
};

}  // namespace

void product(const double* m, std::size_t ldm, std::size_t rows, std::size_t depth, const double* z, std::size_t ldz,
             std::size_t cols, double* w, std::size_t ldw) {
  fista_kernels::product<Vec>(m, ldm, rows, depth, z, ldz, cols, w, ldw);
}

FistaStepNorms step(const double* gz, const double* aty, double* z, double* x, const FistaStepParams& p) {
  return fista_kernels::step<Vec>(gz, aty, z, x, p);
}

}  // namespace taloqen::fista_kernels::avx512

TQ_END_TARGET

#endif
