// AVX-512 variants of the constrained least-squares kernels (16 floats or 8 doubles per
// vector, 32 vector registers).
#include "core/solver/kernels/icls_kernel_isa.hpp"

#if TQ_HAVE_X86_KERNELS

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

// Everything up to TQ_END_TARGET is built for AVX-512, including the shared templates of the
// header below.
TQ_BEGIN_TARGET_AVX512

#include "core/solver/kernels/icls_kernel_vec.hpp"

namespace taloqen::icls_kernels::avx512 {

namespace {

// Float vectors of 16 lanes; comparisons yield a 16-bit mask, one bit per lane.
struct F {
  using reg = __m512;
  using ireg = __m512i;
  using mask = __mmask16;
  static constexpr std::size_t kWidth = 16;
  static reg zero() { return _mm512_setzero_ps(); }
  static reg set1(float x) { return _mm512_set1_ps(x); }
  static reg load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, reg v) { _mm512_storeu_ps(p, v); }
  static reg broadcast(const float* p) { return _mm512_set1_ps(*p); }
  static reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
  static reg fmadd(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
  static mask less(reg a, reg b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  // The mask blend takes its third operand where a bit is set, giving m ? a : b.
  static reg select(mask m, reg a, reg b) { return _mm512_mask_blend_ps(m, b, a); }
  static ireg iota() { return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
  static ireg iset1(std::int32_t i) { return _mm512_set1_epi32(i); }
  static ireg iadd(ireg a, ireg b) { return _mm512_add_epi32(a, b); }
  static ireg iselect(mask m, ireg a, ireg b) { return _mm512_mask_blend_epi32(m, b, a); }
  static mask first_of(reg a, ireg ia, reg b, ireg ib) {
    // A lane is picked where a is strictly smaller, or equal with the lower index, so ties resolve
    // as in the AVX2 variant.
    return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ) |
           (_mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ) & _mm512_cmplt_epi32_mask(ia, ib));
  }
  // A tree of lane permutations (halves, quarters, …): each step keeps, lane by lane, the
  // first smallest of two; lane 0 ends with the answer.
  static std::pair<float, std::int32_t> first_smallest(reg v, ireg idx) {
    // Each pattern swaps lanes at distance 8, then 4, 2 and 1. After the four steps every lane
    // holds the first smallest of all 16 lanes.
    const ireg shifts[4] = {_mm512_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7),
                            _mm512_setr_epi32(4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11),
                            _mm512_setr_epi32(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13),
                            _mm512_setr_epi32(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14)};
    for (const ireg& sh : shifts) {
      // The masked forms: the plain ones trip GCC 12's uninitialised-value warning.
      const reg pv = _mm512_mask_permutexvar_ps(v, 0xFFFF, sh, v);
      const ireg pi = _mm512_mask_permutexvar_epi32(idx, 0xFFFF, sh, idx);
      const mask take = first_of(pv, pi, v, idx);
      // Where the partner wins, both its value and its index are taken, so the two stay paired.
      v = _mm512_mask_blend_ps(take, v, pv);
      idx = _mm512_mask_blend_epi32(take, idx, pi);
    }
    alignas(64) float l[16];
    alignas(64) std::int32_t i[16];
    _mm512_store_ps(l, v);
    _mm512_store_si512(i, idx);
    return {l[0], i[0]};
  }
};

struct D {
  using reg = __m512d;
  static constexpr std::size_t kWidth = 8;
  static reg zero() { return _mm512_setzero_pd(); }
  static reg set1(double x) { return _mm512_set1_pd(x); }
  static reg load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, reg v) { _mm512_storeu_pd(p, v); }
  static reg mul(reg a, reg b) { return _mm512_mul_pd(a, b); }
  static reg fmadd(reg a, reg b, reg c) { return _mm512_fmadd_pd(a, b, c); }
  // A pairwise tree, so the result is reproducible.
  static double sum(reg v) {
    alignas(64) double l[8];
    _mm512_store_pd(l, v);
    // Lanes four apart are added first, then two apart, then adjacent; sum4 repeats exactly this
    // order.
    return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
  }
  // sum() of four vectors at once, the same additions: halves, quarters, then adjacent pairs.
  // (The masked shuffles: the plain ones trip GCC 12's uninitialised-value warning.)
  template <int Imm>
  static reg lanes(reg a, reg b) {
    // With all mask bits set this is the plain shuffle: the two lower 128-bit blocks come from a
    // and the two upper ones from b, as Imm selects.
    return _mm512_mask_shuffle_f64x2(a, 0xFF, a, b, Imm);
  }
  static void sum4(const reg* v, double* out) {
    // 0x44 takes the low 256 bits of both inputs and 0xEE the high ones. ab is therefore
    // (v0[k]+v0[k+4] for k < 4, then the same for v1).
    const reg ab = _mm512_add_pd(lanes<0x44>(v[0], v[1]), lanes<0xEE>(v[0], v[1]));
    const reg ce = _mm512_add_pd(lanes<0x44>(v[2], v[3]), lanes<0xEE>(v[2], v[3]));
    // 0x88 takes the even 128-bit blocks and 0xDD the odd ones, so each pair of q holds one
    // input's two quarter sums. For v0 these are (v0[0]+v0[4])+(v0[2]+v0[6]) and
    // (v0[1]+v0[5])+(v0[3]+v0[7]).
    const reg q = _mm512_add_pd(lanes<0x88>(ab, ce), lanes<0xDD>(ab, ce));
    alignas(64) double l[8];
    _mm512_store_pd(l, q);
    // The last adjacent addition completes the same tree as sum().
    for (int i = 0; i < 4; ++i) out[i] = l[2 * i] + l[2 * i + 1];
  }
};

}  // namespace

std::pair<std::size_t, float> scan(const float* c, std::size_t ldc, std::size_t rows, std::size_t depth,
                                   const float* w, float* s) {
  // Blocks of up to 24 vectors, or 384 rows, leaving registers for the loads and the broadcast.
  return icls_kernels::scan<F, 24>(c, ldc, rows, depth, w, s);
}

void column_dots(const double* j, std::size_t ld, std::size_t rows, std::size_t cols, const double* x, double* out) {
  icls_kernels::column_dots<D>(j, ld, rows, cols, x, out);
}

void column_combination(const double* j, std::size_t ld, std::size_t rows, std::size_t cols, const double* coef,
                        double* out) {
  // Blocks of up to 8 vectors, or 64 rows per pass over the columns.
  icls_kernels::column_combination<D, 8>(j, ld, rows, cols, coef, out);
}

void rank_one_update(double* j, std::size_t ld, std::size_t rows, std::size_t cols, const double* a, const double* b,
                     double scale) {
  icls_kernels::rank_one_update<D>(j, ld, rows, cols, a, b, scale);
}

void rotate_columns(double* u, double* v, std::size_t rows, double c, double sigma) {
  icls_kernels::rotate_columns<D>(u, v, rows, c, sigma);
}

}  // namespace taloqen::icls_kernels::avx512

// This closes the AVX-512 target region opened above.
TQ_END_TARGET

#endif
