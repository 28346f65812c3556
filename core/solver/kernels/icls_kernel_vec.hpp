#pragma once
// Internal: the vector kernels of the constrained least-squares solver written once for any
// vector width. An instruction set's translation unit includes this inside its target region
// with two vector types:
//   F (floats): reg, ireg, mask, kWidth; zero(), set1(x), load(p), store(p, v), broadcast(p),
//     add, fmadd(a, b, c) = a·b + c, less(a, b) (ordered: false with NaN), select(m, a, b) =
//     m ? a : b, iota() = (0, 1, …), iset1(i), iadd, iselect(m, a, b), first_of(a, ia, b, ib)
//     (lanes where a < b, or a = b and ia < ib), first_smallest(v, idx) = {the smallest lane
//     value, the smallest index among the lanes holding it};
//   D (doubles): reg, kWidth; zero(), set1(x), load(p), store(p, v), mul, fmadd, sum(v) (lane sum
//     in a fixed order), sum4(v, out) (sum of four vectors, the same bits).
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

namespace taloqen::icls_kernels {

/// The running minima of a scan: two chains over alternate vectors of rows (even and odd vector
/// index), each with the row index of its lane's minimum.
template <class F>
struct ScanMinima {
  typename F::reg m[2];
  typename F::ireg at[2];
  typename F::ireg idx;  // row indices of the next vector
};

/// NB vectors of rows accumulated over the whole depth: NB independent chains keep both
/// multiply-add units busy where one vector's sum would wait on itself. The values are stored
/// and enter the running minima straight from the registers. The block starts at an even vector.
template <class F, int NB>
void scan_block(const float* c, std::size_t ldc, std::size_t depth, const float* w, float* s, ScanMinima<F>& mins) {
  typename F::reg acc[NB];
#pragma GCC unroll 32
  for (int i = 0; i < NB; ++i) acc[i] = F::zero();
  for (std::size_t k = 0; k < depth; ++k) {
    const typename F::reg b = F::broadcast(w + k);
    const float* ck = c + k * ldc;
#pragma GCC unroll 32
    for (int i = 0; i < NB; ++i) acc[i] = F::fmadd(F::load(ck + F::kWidth * static_cast<std::size_t>(i)), b, acc[i]);
  }
  const typename F::ireg step = F::iset1(static_cast<std::int32_t>(F::kWidth));
#pragma GCC unroll 32
  for (int i = 0; i < NB; ++i) {
    F::store(s + F::kWidth * static_cast<std::size_t>(i), acc[i]);
    const int v = i & 1;
    const typename F::mask lower = F::less(acc[i], mins.m[v]);
    mins.m[v] = F::select(lower, acc[i], mins.m[v]);
    mins.at[v] = F::iselect(lower, mins.idx, mins.at[v]);
    mins.idx = F::iadd(mins.idx, step);
  }
}

template <class F>
using ScanBlockFn = void (*)(const float*, std::size_t, std::size_t, const float*, float*, ScanMinima<F>&);

template <class F, std::size_t... I>
constexpr std::array<ScanBlockFn<F>, sizeof...(I)> scan_blocks(std::index_sequence<I...>) {
  return {&scan_block<F, static_cast<int>(I) + 1>...};
}

/// Blocks of up to NB vectors (NB even, so every block starts at an even vector), the last one
/// taking every vector that remains (no short block left waiting on a single chain); then the
/// first smallest value of the two chains.
template <class F, int NB>
std::pair<std::size_t, float> scan(const float* c, std::size_t ldc, std::size_t rows, std::size_t depth,
                                   const float* w, float* s) {
  static_assert(NB % 2 == 0, "blocks after the first must start at an even vector");
  static constexpr std::array<ScanBlockFn<F>, NB> table = scan_blocks<F>(std::make_index_sequence<NB>{});
  constexpr float inf = std::numeric_limits<float>::infinity();
  ScanMinima<F> mins{{F::set1(inf), F::set1(inf)}, {F::iset1(0), F::iset1(0)}, F::iota()};
  for (std::size_t r0 = 0, left = rows / F::kWidth; left > 0;) {
    const std::size_t nb = left > static_cast<std::size_t>(NB) ? static_cast<std::size_t>(NB) : left;
    table[nb - 1](c + r0, ldc, depth, w, s + r0, mins);
    r0 += nb * F::kWidth;
    left -= nb;
  }
  // The two chains hold disjoint rows: of equal values the lower index wins.
  const typename F::mask second = F::first_of(mins.m[1], mins.at[1], mins.m[0], mins.at[0]);
  const auto [best, best_at] =
      F::first_smallest(F::select(second, mins.m[1], mins.m[0]), F::iselect(second, mins.at[1], mins.at[0]));
  if (!(best < inf)) return {rows, inf};
  return {static_cast<std::size_t>(best_at), best};
}

/// NC column dots at once, each with its own chain over the rows.
template <class D, int NC>
void dots_group(const double* j, std::size_t ld, std::size_t rows, const double* x, double* out) {
  typename D::reg acc[NC];
#pragma GCC unroll 4
  for (int c = 0; c < NC; ++c) acc[c] = D::zero();
  for (std::size_t r = 0; r < rows; r += D::kWidth) {
    const typename D::reg xv = D::load(x + r);
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) acc[c] = D::fmadd(D::load(j + static_cast<std::size_t>(c) * ld + r), xv, acc[c]);
  }
  if constexpr (NC == 4) {
    D::sum4(acc, out);
  } else {
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) out[c] = D::sum(acc[c]);
  }
}

template <class D>
void column_dots(const double* j, std::size_t ld, std::size_t rows, std::size_t cols, const double* x, double* out) {
  std::size_t k = 0;
  for (; k + 4 <= cols; k += 4) dots_group<D, 4>(j + k * ld, ld, rows, x, out + k);
  switch (cols - k) {
    case 3: dots_group<D, 3>(j + k * ld, ld, rows, x, out + k); break;
    case 2: dots_group<D, 2>(j + k * ld, ld, rows, x, out + k); break;
    case 1: dots_group<D, 1>(j + k * ld, ld, rows, x, out + k); break;
    default: break;
  }
}

/// NB vectors of rows accumulated over all columns.
template <class D, int NB>
void combination_block(const double* j, std::size_t ld, std::size_t cols, const double* coef, double* out) {
  typename D::reg acc[NB];
#pragma GCC unroll 8
  for (int i = 0; i < NB; ++i) acc[i] = D::zero();
  for (std::size_t k = 0; k < cols; ++k) {
    const typename D::reg b = D::set1(coef[k]);
    const double* jk = j + k * ld;
#pragma GCC unroll 8
    for (int i = 0; i < NB; ++i) acc[i] = D::fmadd(D::load(jk + D::kWidth * static_cast<std::size_t>(i)), b, acc[i]);
  }
#pragma GCC unroll 8
  for (int i = 0; i < NB; ++i) D::store(out + D::kWidth * static_cast<std::size_t>(i), acc[i]);
}

template <class D>
using CombinationFn = void (*)(const double*, std::size_t, std::size_t, const double*, double*);

template <class D, std::size_t... I>
constexpr std::array<CombinationFn<D>, sizeof...(I)> combination_blocks(std::index_sequence<I...>) {
  return {&combination_block<D, static_cast<int>(I) + 1>...};
}

template <class D, int NB>
void column_combination(const double* j, std::size_t ld, std::size_t rows, std::size_t cols, const double* coef,
                        double* out) {
  static constexpr std::array<CombinationFn<D>, NB> table = combination_blocks<D>(std::make_index_sequence<NB>{});
  for (std::size_t r0 = 0, left = rows / D::kWidth; left > 0;) {
    const std::size_t nb = left > static_cast<std::size_t>(NB) ? static_cast<std::size_t>(NB) : left;
    table[nb - 1](j + r0, ld, cols, coef, out + r0);
    r0 += nb * D::kWidth;
    left -= nb;
  }
}

template <class D>
void rank_one_update(double* j, std::size_t ld, std::size_t rows, std::size_t cols, const double* a,
                     const double* b, double scale) {
  for (std::size_t k = 0; k < cols; ++k) {
    const typename D::reg f = D::set1(-(scale * b[k]));
    double* jk = j + k * ld;
    for (std::size_t r = 0; r < rows; r += D::kWidth) D::store(jk + r, D::fmadd(D::load(a + r), f, D::load(jk + r)));
  }
}

template <class D>
void rotate_columns(double* u, double* v, std::size_t rows, double c, double sigma) {
  const typename D::reg cv = D::set1(c), sv = D::set1(sigma), nsv = D::set1(-sigma);
  for (std::size_t r = 0; r < rows; r += D::kWidth) {
    const typename D::reg x = D::load(u + r), y = D::load(v + r);
    D::store(u + r, D::fmadd(cv, x, D::mul(sv, y)));
    D::store(v + r, D::fmadd(cv, y, D::mul(nsv, x)));
  }
}

}  // namespace taloqen::icls_kernels
