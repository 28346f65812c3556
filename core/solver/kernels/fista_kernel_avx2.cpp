// AVX2 + FMA variants of the FISTA kernels (4 doubles per vector, 16 vector registers).
#include "core/solver/kernels/fista_kernel_isa.hpp"

#if TQ_HAVE_X86_KERNELS

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

// The shared kernel templates are included between the target markers, so the instantiations below
// are compiled for this instruction set.
TQ_BEGIN_TARGET_AVX2

#include "core/solver/kernels/fista_kernel_vec.hpp"

namespace taloqen::fista_kernels::avx2 {

namespace {

// Vec is the register policy that product<Vec> and step<Vec> are instantiated with: register type,
// lane count, column tile width and the few operations the kernels need.
struct Vec {
  using reg = __m256d;
  // The lanes inside the vector as a comparison mask, and whether that is all of them (whole
  // vectors then take plain loads and stores).
  struct mask {
    __m256i bits;
    bool full;
  };
  static constexpr std::size_t kWidth = 4, kTileCols = 4;

  static reg zero() { return _mm256_setzero_pd(); }
  static reg set1(double d) { return _mm256_set1_pd(d); }
  static reg load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, reg v) { _mm256_storeu_pd(p, v); }
  static reg broadcast(const double* p) { return _mm256_broadcast_sd(p); }
  static reg add(reg a, reg b) { return _mm256_add_pd(a, b); }
  static reg sub(reg a, reg b) { return _mm256_sub_pd(a, b); }
  static reg mul(reg a, reg b) { return _mm256_mul_pd(a, b); }
  static reg fmadd(reg a, reg b, reg c) { return _mm256_fmadd_pd(a, b, c); }
  // Lane i is enabled when min(left, 4) exceeds i; for left = 3, comparing 3 against (0, 1, 2, 3)
  // sets lanes 0 to 2 and clears lane 3, and full is false.
  static mask lanes(std::size_t left) {
    const bool full = left >= kWidth;
    const __m256i index = _mm256_setr_epi64x(0, 1, 2, 3);
    return {_mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<std::int64_t>(full ? kWidth : left)), index), full};
  }
  // The masked load reads only enabled lanes and yields zero in the others, so a tail shorter than
  // four doubles does not read past its end.
  static reg load(mask m, const double* p) { return m.full ? _mm256_loadu_pd(p) : _mm256_maskload_pd(p, m.bits); }
  static void store(mask m, double* p, reg v) {
    if (m.full) {
      _mm256_storeu_pd(p, v);
    } else {
      _mm256_maskstore_pd(p, m.bits, v);
    }
  }
  // Ordered compares are false when either operand is NaN, so such lanes take other.
  static reg pick_lt(reg x, reg y, reg v, reg other) { return _mm256_blendv_pd(other, v, _mm256_cmp_pd(x, y, _CMP_LT_OQ)); }
  static reg pick_gt(reg x, reg y, reg v, reg other) { return _mm256_blendv_pd(other, v, _mm256_cmp_pd(x, y, _CMP_GT_OQ)); }
  // Lanes outside the mask are cleared; with positive_only, lanes not greater than zero, NaN
  // included, become zero too.
  static reg keep(mask m, reg v, bool positive_only) {
    if (positive_only) v = _mm256_and_pd(v, _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_GT_OQ));
    return _mm256_and_pd(v, _mm256_castsi256_pd(m.bits));
  }
  static double sum(reg v) {
    alignas(32) double l[4];
    _mm256_store_pd(l, v);
    return (l[0] + l[2]) + (l[1] + l[3]);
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

}  // namespace taloqen::fista_kernels::avx2

TQ_END_TARGET

#endif
