#pragma once
// Internal: the vector FISTA kernels written once for any vector width. An instruction set's
// translation unit includes this inside its target region and instantiates it with its
// vector type V, which provides
//   reg, mask; kWidth (doubles per vector); kTileCols (columns of a register tile);
//   zero(), set1(d), load(p), store(p, v), broadcast(p), add, sub, mul, fmadd(a, b, c) = a·b + c;
//   lanes(left): the lanes of a vector with `left` values remaining (all when left ≥ kWidth);
//   load(m, p): p's values in the lanes of m, 0 elsewhere; store(m, p, v) in the lanes of m;
//   pick_lt(x, y, v, other) = x < y ? v : other per lane (ordered: NaN picks other), pick_gt;
//   keep(m, v, positive_only): v in the lanes of m (and only where v > 0 if positive_only), else 0;
//   sum(v): the lane sum in a fixed order.
#include <array>
#include <cstddef>
#include <utility>

#include "core/solver/kernels/fista_kernel.hpp"

namespace taloqen::fista_kernels {

/// One register tile: RC vectors of rows × NC columns, accumulated over the whole depth (3 × 4
/// accumulators of 16 AVX2 registers, 3 × 8 of 32 AVX-512 ones, leaving room for the RC loads
/// and one broadcast).
template <class V, int RC, int NC>
void tile(const double* m, std::size_t ldm, std::size_t depth, const double* z, std::size_t ldz, double* w,
          std::size_t ldw) {
  typename V::reg acc[RC][NC];
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c)
#pragma GCC unroll 4
    for (int r = 0; r < RC; ++r) acc[r][c] = V::zero();
  for (std::size_t k = 0; k < depth; ++k) {
    const double* mk = m + k * ldm;
    typename V::reg a[RC];
#pragma GCC unroll 4
    for (int r = 0; r < RC; ++r) a[r] = V::load(mk + V::kWidth * static_cast<std::size_t>(r));
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
      const typename V::reg b = V::broadcast(z + k + static_cast<std::size_t>(c) * ldz);
#pragma GCC unroll 4
      for (int r = 0; r < RC; ++r) acc[r][c] = V::fmadd(a[r], b, acc[r][c]);
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c)
#pragma GCC unroll 4
    for (int r = 0; r < RC; ++r)
      V::store(w + static_cast<std::size_t>(c) * ldw + V::kWidth * static_cast<std::size_t>(r), acc[r][c]);
}

using TileFn = void (*)(const double*, std::size_t, std::size_t, const double*, std::size_t, double*, std::size_t);

template <class V, int RC, std::size_t... I>
constexpr std::array<TileFn, sizeof...(I)> tiles_by_cols(std::index_sequence<I...>) {
  return {&tile<V, RC, static_cast<int>(I) + 1>...};
}

/// The tile of RC vectors for 1 ≤ nc ≤ kTileCols columns.
template <class V, int RC>
TileFn tile_for_cols(std::size_t nc) {
  static constexpr std::array<TileFn, V::kTileCols> table =
      tiles_by_cols<V, RC>(std::make_index_sequence<V::kTileCols>{});
  return table[nc - 1];
}

template <class V>
void product(const double* m, std::size_t ldm, std::size_t rows, std::size_t depth, const double* z, std::size_t ldz,
             std::size_t cols, double* w, std::size_t ldw) {
  constexpr std::size_t kCols = V::kTileCols, kRows = 3 * V::kWidth;
  for (std::size_t c0 = 0; c0 < cols; c0 += kCols) {
    const std::size_t nc = cols - c0 < kCols ? cols - c0 : kCols;
    const TileFn full = tile_for_cols<V, 3>(nc);
    std::size_t r0 = 0;
    for (; r0 + kRows <= rows; r0 += kRows) full(m + r0, ldm, depth, z + c0 * ldz, ldz, w + r0 + c0 * ldw, ldw);
    const std::size_t rest = rows - r0;  // rows is a multiple of 8: no, one or two vectors remain
    if (rest == 2 * V::kWidth) {
      tile_for_cols<V, 2>(nc)(m + r0, ldm, depth, z + c0 * ldz, ldz, w + r0 + c0 * ldw, ldw);
    } else if (rest == V::kWidth) {
      tile_for_cols<V, 1>(nc)(m + r0, ldm, depth, z + c0 * ldz, ldz, w + r0 + c0 * ldw, ldw);
    }
  }
}

template <class V>
FistaStepNorms step(const double* gz, const double* aty, double* z, double* x, const FistaStepParams& p) {
  using reg = typename V::reg;
  const reg inv_n = V::set1(p.inv_n), inv_l = V::set1(p.inv_l);
  const reg tau = V::set1(p.tau), neg_tau = V::set1(-p.tau);
  const reg mom = V::set1(p.momentum), zero = V::zero();
  reg step2 = zero, x2 = zero;
  for (std::size_t i = 0; i < p.k; i += V::kWidth) {
    const typename V::mask lanes = V::lanes(p.k - i);
    const reg gzv = V::load(lanes, gz + i);
    const reg atyv = V::load(lanes, aty + i);
    const reg zv = V::load(lanes, z + i);
    const reg xp = V::load(lanes, x + i);
    const reg g = V::mul(V::mul(V::sub(gzv, atyv), inv_n), inv_l);
    const reg u = V::sub(zv, g);
    // Ordered comparisons: a NaN u satisfies neither and thresholds to 0. The u > τ branch is
    // applied last so that it wins where both hold (only possible for a negative τ).
    reg xv = V::pick_lt(u, neg_tau, V::add(u, tau), zero);
    xv = V::pick_gt(u, tau, V::sub(u, tau), xv);
    xv = V::keep(lanes, xv, p.non_negative);  // NaN → 0 when non-negative
    const reg dx = V::sub(xv, xp);
    step2 = V::fmadd(dx, dx, step2);
    x2 = V::fmadd(xv, xv, x2);
    V::store(lanes, z + i, V::fmadd(dx, mom, xv));
    V::store(lanes, x + i, xv);
  }
  return {V::sum(step2), V::sum(x2)};
}

}  // namespace taloqen::fista_kernels
