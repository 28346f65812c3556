// AVX2 + FMA variants of the constrained least-squares kernels (8 floats or 4 doubles per
// vector, 16 vector registers).
#include "core/solver/kernels/icls_kernel_isa.hpp"

#if TQ_HAVE_X86_KERNELS

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

// Everything up to TQ_END_TARGET is built for AVX2 and FMA, including the shared templates of the
// header below, which the entry points instantiate with F and D.
TQ_BEGIN_TARGET_AVX2

#include "core/solver/kernels/icls_kernel_vec.hpp"

namespace taloqen::icls_kernels::avx2 {

namespace {

// Float vectors for the scan; a mask is a float vector whose lanes are all ones or all zeros, as a
// comparison yields.
struct F {
  using reg = __m256;
  using ireg = __m256i;
  using mask = __m256;
  static constexpr std::size_t kWidth = 8;
  static reg zero() { return _mm256_setzero_ps(); }
  static reg set1(float x) { return _mm256_set1_ps(x); }
  static reg load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
  static reg broadcast(const float* p) { return _mm256_broadcast_ss(p); }
  static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
  static reg fmadd(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
  // The ordered quiet predicate is false where either value is NaN, so a NaN never replaces a
  // running minimum.
  static mask less(reg a, reg b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  // blendv takes its second operand where the mask is set, hence the swapped arguments for m ? a :
  // b.
  static reg select(mask m, reg a, reg b) { return _mm256_blendv_ps(b, a, m); }
  static ireg iota() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
  static ireg iset1(std::int32_t i) { return _mm256_set1_epi32(i); }
  static ireg iadd(ireg a, ireg b) { return _mm256_add_epi32(a, b); }
  static ireg iselect(mask m, ireg a, ireg b) {
    // Integers are blended through float casts, which move the bits unchanged.
    return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(b), _mm256_castsi256_ps(a), m));
  }
  static mask first_of(reg a, ireg ia, reg b, ireg ib) {
    // AVX2 has only a signed greater-than for 32-bit integers, so ia < ib is written as ib > ia.
    const __m256 tie = _mm256_and_ps(_mm256_cmp_ps(a, b, _CMP_EQ_OQ), _mm256_castsi256_ps(_mm256_cmpgt_epi32(ib, ia)));
    return _mm256_or_ps(_mm256_cmp_ps(a, b, _CMP_LT_OQ), tie);
  }
  // The lanes are stored and scanned in order; the index test makes the lowest index win among
  // equal values. For example, values (2, 1, 1) with indices (0, 5, 3) give {1, 3}.
  static std::pair<float, std::int32_t> first_smallest(reg v, ireg idx) {
    alignas(32) float l[8];
    alignas(32) std::int32_t i[8];
    _mm256_store_ps(l, v);
    _mm256_store_si256(reinterpret_cast<__m256i*>(i), idx);
    float m = l[0];
    std::int32_t at = i[0];
    for (int k = 1; k < 8; ++k)
      if (l[k] < m || (l[k] == m && i[k] < at)) {
        m = l[k];
        at = i[k];
      }
    return {m, at};
  }
};

struct D {
  using reg = __m256d;
  static constexpr std::size_t kWidth = 4;
  static reg zero() { return _mm256_setzero_pd(); }
  static reg set1(double x) { return _mm256_set1_pd(x); }
  static reg load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, reg v) { _mm256_storeu_pd(p, v); }
  static reg mul(reg a, reg b) { return _mm256_mul_pd(a, b); }
  static reg fmadd(reg a, reg b, reg c) { return _mm256_fmadd_pd(a, b, c); }
  static double sum(reg v) {
    alignas(32) double l[4];
    _mm256_store_pd(l, v);
    // Lanes two apart are added first, then the two pairs; sum4 reproduces exactly this order.
    return (l[0] + l[2]) + (l[1] + l[3]);
  }
  // sum() of four vectors at once, the same additions: halves, then adjacent pairs.
  static void sum4(const reg* v, double* out) {
    // Selector 0x20 takes the low 128 bits of both inputs and 0x31 the high ones, so ab holds
    // (v0[0]+v0[2], v0[1]+v0[3], v1[0]+v1[2], v1[1]+v1[3]).
    const reg ab = _mm256_add_pd(_mm256_permute2f128_pd(v[0], v[1], 0x20), _mm256_permute2f128_pd(v[0], v[1], 0x31));
    const reg ce = _mm256_add_pd(_mm256_permute2f128_pd(v[2], v[3], 0x20), _mm256_permute2f128_pd(v[2], v[3], 0x31));
    // (a, c, b, e) → (a, b, c, e)
    _mm256_storeu_pd(out, _mm256_permute4x64_pd(_mm256_hadd_pd(ab, ce), 0xD8));
  }
};

}  // namespace

std::pair<std::size_t, float> scan(const float* c, std::size_t ldc, std::size_t rows, std::size_t depth,
                                   const float* w, float* s) {
  // Blocks of up to 12 vectors, or 96 rows; the block count must be even.
  return icls_kernels::scan<F, 12>(c, ldc, rows, depth, w, s);
}

void column_dots(const double* j, std::size_t ld, std::size_t rows, std::size_t cols, const double* x, double* out) {
  icls_kernels::column_dots<D>(j, ld, rows, cols, x, out);
}

void column_combination(const double* j, std::size_t ld, std::size_t rows, std::size_t cols, const double* coef,
                        double* out) {
  // Blocks of up to 12 vectors, or 48 rows per pass over the columns.
  icls_kernels::column_combination<D, 12>(j, ld, rows, cols, coef, out);
}

void rank_one_update(double* j, std::size_t ld, std::size_t rows, std::size_t cols, const double* a, const double* b,
                     double scale) {
  icls_kernels::rank_one_update<D>(j, ld, rows, cols, a, b, scale);
}

void rotate_columns(double* u, double* v, std::size_t rows, double c, double sigma) {
  icls_kernels::rotate_columns<D>(u, v, rows, c, sigma);
}

}  // namespace taloqen::icls_kernels::avx2

TQ_END_TARGET

#endif
