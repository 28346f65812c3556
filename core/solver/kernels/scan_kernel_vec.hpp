#pragma once
// Internal: the vector constraint scan written once for any vector width. An instruction set's
// translation unit includes this inside its target region with its vector type V, which
// provides reg, kWidth (floats per vector), zero(), load(p), store(p, v), broadcast(p) and
// fmadd(a, b, c) = a·b + c.
#include <array>
#include <cstddef>
#include <utility>

namespace taloqen::scan_kernels {

/// NB vectors of rows, accumulated over the whole depth: NB independent chains keep both
/// multiply-add units busy where one column's product would wait on each sum.
template <class V, int NB>
void block(const float* c, std::size_t ldc, std::size_t depth, const float* w, float* s) {
  typename V::reg acc[NB];
#pragma GCC unroll 16
  for (int i = 0; i < NB; ++i) acc[i] = V::zero();
  for (std::size_t k = 0; k < depth; ++k) {
    const typename V::reg b = V::broadcast(w + k);
    const float* ck = c + k * ldc;
#pragma GCC unroll 16
    for (int i = 0; i < NB; ++i) acc[i] = V::fmadd(V::load(ck + V::kWidth * static_cast<std::size_t>(i)), b, acc[i]);
  }
#pragma GCC unroll 16
  for (int i = 0; i < NB; ++i) V::store(s + V::kWidth * static_cast<std::size_t>(i), acc[i]);
}

using BlockFn = void (*)(const float*, std::size_t, std::size_t, const float*, float*);

template <class V, std::size_t... I>
constexpr std::array<BlockFn, sizeof...(I)> blocks(std::index_sequence<I...>) {
  return {&block<V, static_cast<int>(I) + 1>...};
}

/// Blocks of up to NB vectors; the last block takes every vector that remains, so no short
/// block waits on a single chain.
template <class V, int NB>
void scan(const float* c, std::size_t ldc, std::size_t rows, std::size_t depth, const float* w, float* s) {
  static constexpr std::array<BlockFn, NB> table = blocks<V>(std::make_index_sequence<NB>{});
  std::size_t vectors = rows / V::kWidth;  // rows come in whole vectors
  std::size_t r0 = 0;
  while (vectors > 0) {
    const std::size_t nb = vectors > static_cast<std::size_t>(NB) ? static_cast<std::size_t>(NB) : vectors;
    table[nb - 1](c + r0, ldc, depth, w, s + r0);
    r0 += nb * V::kWidth;
    vectors -= nb;
  }
}

}  // namespace taloqen::scan_kernels
