// AVX-512 variants of the FISTA kernels (8 doubles per vector, 32 vector registers).
#include "core/solver/kernels/fista_kernel_isa.hpp"

#if TQ_HAVE_X86_KERNELS

#include <immintrin.h>

// Only intrinsics are used inside these functions: no inline function of another header gets
// instantiated for this target.
#define TQ_AVX512 __attribute__((target("avx512f,avx2,fma")))

namespace taloqen::kernel_detail {

namespace {

// One register tile: RC vectors of 8 rows × NC columns, accumulated over the whole depth.
template <int RC, int NC>
TQ_AVX512 void tile_avx512(const double* m, std::size_t ldm, std::size_t depth, const double* z, std::size_t ldz, double* w,
                 std::size_t ldw) {
  __m512d acc[RC][NC];
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c)
#pragma GCC unroll 4
    for (int r = 0; r < RC; ++r) acc[r][c] = _mm512_setzero_pd();
  for (std::size_t k = 0; k < depth; ++k) {
    const double* mk = m + k * ldm;
    __m512d a[RC];
#pragma GCC unroll 4
    for (int r = 0; r < RC; ++r) a[r] = _mm512_loadu_pd(mk + 8 * r);
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
      const __m512d b = _mm512_set1_pd(z[k + static_cast<std::size_t>(c) * ldz]);
#pragma GCC unroll 4
      for (int r = 0; r < RC; ++r) acc[r][c] = _mm512_fmadd_pd(a[r], b, acc[r][c]);
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c)
#pragma GCC unroll 4
    for (int r = 0; r < RC; ++r) _mm512_storeu_pd(w + static_cast<std::size_t>(c) * ldw + 8 * r, acc[r][c]);
}

using TileFn = void (*)(const double*, std::size_t, std::size_t, const double*, std::size_t, double*, std::size_t);

template <int RC>
constexpr TileFn tile_for_cols(int nc) {
  switch (nc) {
    case 1: return &tile_avx512<RC, 1>;
    case 2: return &tile_avx512<RC, 2>;
    case 3: return &tile_avx512<RC, 3>;
    case 4: return &tile_avx512<RC, 4>;
    case 5: return &tile_avx512<RC, 5>;
    case 6: return &tile_avx512<RC, 6>;
    case 7: return &tile_avx512<RC, 7>;
    default: return &tile_avx512<RC, 8>;
  }
}

// Lane sum in a fixed order (a pairwise tree), so the result is reproducible.
TQ_AVX512 double sum_lanes(__m512d v) {
  alignas(64) double l[8];
  _mm512_store_pd(l, v);
  return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

}  // namespace

TQ_AVX512 void product_avx512(const double* m, std::size_t ldm, std::size_t rows, std::size_t depth, const double* z,
                    std::size_t ldz, std::size_t cols, double* w, std::size_t ldw) {
  constexpr std::size_t kCols = 8, kRows = 24;
  for (std::size_t c0 = 0; c0 < cols; c0 += kCols) {
    const int nc = static_cast<int>(cols - c0 < kCols ? cols - c0 : kCols);
    const TileFn full = tile_for_cols<3>(nc);
    std::size_t r0 = 0;
    for (; r0 + kRows <= rows; r0 += kRows) full(m + r0, ldm, depth, z + c0 * ldz, ldz, w + r0 + c0 * ldw, ldw);
    const std::size_t rest = rows - r0;  // 0, 8 or 16 rows
    if (rest == 16) {
      tile_for_cols<2>(nc)(m + r0, ldm, depth, z + c0 * ldz, ldz, w + r0 + c0 * ldw, ldw);
    } else if (rest == 8) {
      tile_for_cols<1>(nc)(m + r0, ldm, depth, z + c0 * ldz, ldz, w + r0 + c0 * ldw, ldw);
    }
  }
}

TQ_AVX512 FistaStepNorms step_avx512(const double* gz, const double* aty, double* z, double* x, const FistaStepParams& p) {
  const __m512d inv_n = _mm512_set1_pd(p.inv_n), inv_l = _mm512_set1_pd(p.inv_l);
  const __m512d tau = _mm512_set1_pd(p.tau), neg_tau = _mm512_set1_pd(-p.tau);
  const __m512d mom = _mm512_set1_pd(p.momentum), zero = _mm512_setzero_pd();
  __m512d step2 = zero, x2 = zero;
  for (std::size_t i = 0; i < p.k; i += 8) {
    const std::size_t left = p.k - i;
    const __mmask8 lanes = left >= 8 ? static_cast<__mmask8>(0xFF) : static_cast<__mmask8>((1u << left) - 1u);
    const __m512d gzv = _mm512_maskz_loadu_pd(lanes, gz + i);
    const __m512d atyv = _mm512_maskz_loadu_pd(lanes, aty + i);
    const __m512d zv = _mm512_maskz_loadu_pd(lanes, z + i);
    const __m512d xp = _mm512_maskz_loadu_pd(lanes, x + i);
    const __m512d g = _mm512_mul_pd(_mm512_mul_pd(_mm512_sub_pd(gzv, atyv), inv_n), inv_l);
    const __m512d u = _mm512_sub_pd(zv, g);
    // Ordered comparisons: a NaN u satisfies neither and thresholds to 0. The u > τ branch is
    // applied last so that it wins where both hold (only possible for a negative τ).
    __m512d xv = _mm512_mask_mov_pd(zero, _mm512_cmp_pd_mask(u, neg_tau, _CMP_LT_OQ), _mm512_add_pd(u, tau));
    xv = _mm512_mask_mov_pd(xv, _mm512_cmp_pd_mask(u, tau, _CMP_GT_OQ), _mm512_sub_pd(u, tau));
    // Keep the lanes inside the vector; when non-negative also only the positive ones (NaN → 0).
    const __mmask8 keep = p.non_negative ? _mm512_mask_cmp_pd_mask(lanes, xv, zero, _CMP_GT_OQ) : lanes;
    xv = _mm512_maskz_mov_pd(keep, xv);
    const __m512d dx = _mm512_sub_pd(xv, xp);
    step2 = _mm512_fmadd_pd(dx, dx, step2);
    x2 = _mm512_fmadd_pd(xv, xv, x2);
    _mm512_mask_storeu_pd(z + i, lanes, _mm512_fmadd_pd(dx, mom, xv));
    _mm512_mask_storeu_pd(x + i, lanes, xv);
  }
  return {sum_lanes(step2), sum_lanes(x2)};
}

}  // namespace taloqen::kernel_detail

#endif
