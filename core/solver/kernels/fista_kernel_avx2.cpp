// AVX2 + FMA variants of the FISTA kernels (4 doubles per vector, 16 vector registers).
#include "core/solver/kernels/fista_kernel_isa.hpp"

#if TQ_HAVE_X86_KERNELS

#include <immintrin.h>

#include <cstdint>

// Only intrinsics are used inside these functions: no inline function of another header gets
// instantiated for this target.
#define TQ_AVX2 __attribute__((target("avx2,fma")))

namespace taloqen::kernel_detail {

namespace {

// One register tile: RC vectors of 4 rows × NC columns (at most 3 × 4 accumulators, leaving
// registers for the RC loads and one broadcast), accumulated over the whole depth.
template <int RC, int NC>
TQ_AVX2 void tile_avx2(const double* m, std::size_t ldm, std::size_t depth, const double* z, std::size_t ldz,
                       double* w, std::size_t ldw) {
  __m256d acc[RC][NC];
#pragma GCC unroll 4
  for (int c = 0; c < NC; ++c)
#pragma GCC unroll 4
    for (int r = 0; r < RC; ++r) acc[r][c] = _mm256_setzero_pd();
  for (std::size_t k = 0; k < depth; ++k) {
    const double* mk = m + k * ldm;
    __m256d a[RC];
#pragma GCC unroll 4
    for (int r = 0; r < RC; ++r) a[r] = _mm256_loadu_pd(mk + 4 * r);
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) {
      const __m256d b = _mm256_broadcast_sd(z + k + static_cast<std::size_t>(c) * ldz);
#pragma GCC unroll 4
      for (int r = 0; r < RC; ++r) acc[r][c] = _mm256_fmadd_pd(a[r], b, acc[r][c]);
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < NC; ++c)
#pragma GCC unroll 4
    for (int r = 0; r < RC; ++r) _mm256_storeu_pd(w + static_cast<std::size_t>(c) * ldw + 4 * r, acc[r][c]);
}

using TileFn = void (*)(const double*, std::size_t, std::size_t, const double*, std::size_t, double*, std::size_t);

template <int RC>
constexpr TileFn tile_for_cols(int nc) {
  switch (nc) {
    case 1: return &tile_avx2<RC, 1>;
    case 2: return &tile_avx2<RC, 2>;
    case 3: return &tile_avx2<RC, 3>;
    default: return &tile_avx2<RC, 4>;
  }
}

TQ_AVX2 double sum_lanes(__m256d v) {
  alignas(32) double l[4];
  _mm256_store_pd(l, v);
  return (l[0] + l[2]) + (l[1] + l[3]);
}

}  // namespace

TQ_AVX2 void product_avx2(const double* m, std::size_t ldm, std::size_t rows, std::size_t depth, const double* z,
                          std::size_t ldz, std::size_t cols, double* w, std::size_t ldw) {
  constexpr std::size_t kCols = 4, kRows = 12;
  for (std::size_t c0 = 0; c0 < cols; c0 += kCols) {
    const int nc = static_cast<int>(cols - c0 < kCols ? cols - c0 : kCols);
    const TileFn full = tile_for_cols<3>(nc);
    std::size_t r0 = 0;
    for (; r0 + kRows <= rows; r0 += kRows) full(m + r0, ldm, depth, z + c0 * ldz, ldz, w + r0 + c0 * ldw, ldw);
    const std::size_t rest = rows - r0;  // rows is a multiple of 8: 0, 4 or 8 rows remain
    if (rest == 8) {
      tile_for_cols<2>(nc)(m + r0, ldm, depth, z + c0 * ldz, ldz, w + r0 + c0 * ldw, ldw);
    } else if (rest == 4) {
      tile_for_cols<1>(nc)(m + r0, ldm, depth, z + c0 * ldz, ldz, w + r0 + c0 * ldw, ldw);
    }
  }
}

TQ_AVX2 FistaStepNorms step_avx2(const double* gz, const double* aty, double* z, double* x, const FistaStepParams& p) {
  const __m256d inv_n = _mm256_set1_pd(p.inv_n), inv_l = _mm256_set1_pd(p.inv_l);
  const __m256d tau = _mm256_set1_pd(p.tau), neg_tau = _mm256_set1_pd(-p.tau);
  const __m256d mom = _mm256_set1_pd(p.momentum), zero = _mm256_setzero_pd();
  const __m256i lane_index = _mm256_setr_epi64x(0, 1, 2, 3);
  __m256d step2 = zero, x2 = zero;
  for (std::size_t i = 0; i < p.k; i += 4) {
    const std::size_t left = p.k - i;
    const bool full = left >= 4;
    // Lanes inside the vector (all of them except in a partial last vector).
    const __m256i lanes = _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<std::int64_t>(full ? 4 : left)), lane_index);
    const __m256d gzv = full ? _mm256_loadu_pd(gz + i) : _mm256_maskload_pd(gz + i, lanes);
    const __m256d atyv = full ? _mm256_loadu_pd(aty + i) : _mm256_maskload_pd(aty + i, lanes);
    const __m256d zv = full ? _mm256_loadu_pd(z + i) : _mm256_maskload_pd(z + i, lanes);
    const __m256d xp = full ? _mm256_loadu_pd(x + i) : _mm256_maskload_pd(x + i, lanes);
    const __m256d g = _mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(gzv, atyv), inv_n), inv_l);
    const __m256d u = _mm256_sub_pd(zv, g);
    // Ordered comparisons: a NaN u satisfies neither and thresholds to 0; the u > τ branch is
    // applied last so that it wins where both hold (only possible for a negative τ).
    __m256d xv = _mm256_blendv_pd(zero, _mm256_add_pd(u, tau), _mm256_cmp_pd(u, neg_tau, _CMP_LT_OQ));
    xv = _mm256_blendv_pd(xv, _mm256_sub_pd(u, tau), _mm256_cmp_pd(u, tau, _CMP_GT_OQ));
    if (p.non_negative) xv = _mm256_and_pd(xv, _mm256_cmp_pd(xv, zero, _CMP_GT_OQ));  // NaN → 0
    xv = _mm256_and_pd(xv, _mm256_castsi256_pd(lanes));
    const __m256d dx = _mm256_sub_pd(xv, xp);
    step2 = _mm256_fmadd_pd(dx, dx, step2);
    x2 = _mm256_fmadd_pd(xv, xv, x2);
    const __m256d zn = _mm256_fmadd_pd(dx, mom, xv);
    if (full) {
      _mm256_storeu_pd(z + i, zn);
      _mm256_storeu_pd(x + i, xv);
    } else {
      _mm256_maskstore_pd(z + i, lanes, zn);
      _mm256_maskstore_pd(x + i, lanes, xv);
    }
  }
  return {sum_lanes(step2), sum_lanes(x2)};
}

}  // namespace taloqen::kernel_detail

#endif
