#pragma once
// Internal: the vector smoothing kernels written once for any vector width. An instruction
// set's translation unit includes this inside its target region (with floating-point
// contraction off, so a multiply and an add never fuse) and instantiates it with its vector
// type V, which provides
//   reg, mask; kWidth (doubles per vector);
//   kOutputs (outputs of a sliding run summed together);
//   zero(), set1(d), load(p), store(p, v), add, sub, mul, abs;
//   lanes(left): the lanes of a vector with `left` values remaining (all when left ≥ kWidth);
//   load(m, p): p's values in the lanes of m, 0 elsewhere; store(m, p, v) in the lanes of m;
//   load(p) and load(m, p) also from floats, widened exactly;
//   to_float(v): each lane rounded to float32, held as a double;
//   keep_mask(bytes, count): the lanes l < count whose byte bytes[l] is non-zero;
//   keep(k, v): v in the lanes of k, exactly 0 elsewhere.
#include <cstddef>
#include <cstdint>

namespace taloqen::qc::smooth_kernels {

inline constexpr std::size_t kAhead = 256;  // values of a source row fetched ahead

template <class V, class T>
void weighted_rows(const T* const* src, const double* w, std::size_t ntaps, std::size_t n, double* out) {
  using reg = typename V::reg;
  constexpr std::size_t W = V::kWidth;
  std::size_t i = 0;
  // Four vectors per step: four independent sums keep the adder busy.
  for (; i + 4 * W <= n; i += 4 * W) {
    reg a0 = V::zero(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t k = 0; k < ntaps; ++k) {
      const reg wk = V::set1(w[k]);
      const T* s = src[k] + i;
      a0 = V::add(a0, V::mul(wk, V::load(s)));
      a1 = V::add(a1, V::mul(wk, V::load(s + W)));
      a2 = V::add(a2, V::mul(wk, V::load(s + 2 * W)));
      a3 = V::add(a3, V::mul(wk, V::load(s + 3 * W)));
    }
    V::store(out + i, V::to_float(a0));
    V::store(out + i + W, V::to_float(a1));
    V::store(out + i + 2 * W, V::to_float(a2));
    V::store(out + i + 3 * W, V::to_float(a3));
  }
  for (; i < n; i += W) {
    const auto m = V::lanes(n - i);
    reg a = V::zero();
    for (std::size_t k = 0; k < ntaps; ++k) a = V::add(a, V::mul(V::set1(w[k]), V::load(m, src[k] + i)));
    V::store(m, out + i, V::to_float(a));
  }
}

// Outputs o0 … o0 + O − 1 of a sliding run over columns i … i + C·W − 1 (the last vector
// holding `last` lanes): every source row is loaded once and added into each output it feeds,
// each output still summing its taps in order.
template <class V, std::size_t O, std::size_t C, class T>
inline void sliding_block(const T* const* src, const double* w, std::size_t ntaps, std::size_t i,
                          std::size_t last, double* out, std::size_t stride) {
  using reg = typename V::reg;
  constexpr std::size_t W = V::kWidth;
  const auto m = V::lanes(last);
  reg a[O][C];
#pragma GCC unroll 8
  for (std::size_t o = 0; o < O; ++o)
#pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c) a[o][c] = V::zero();
  // Source row q feeds output o with tap q − o. While every output is fed (O − 1 ≤ q < ntaps)
  // the loop runs without tests; before and after, only the outputs the row reaches.
  const std::size_t steady_from = ntaps >= O ? O - 1 : ntaps + O - 1, steady_to = ntaps >= O ? ntaps : 0;
  auto feed = [&](std::size_t q, bool all) {
    // Float rows are the first pass's, read from planes of many volumes: far more rows at once
    // than the processor follows by itself, so ask for each a little ahead.
    if constexpr (sizeof(T) == sizeof(float)) __builtin_prefetch(src[q] + i + kAhead, 0, 3);
    reg x[C];
#pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c) x[c] = c + 1 < C ? V::load(src[q] + i + c * W) : V::load(m, src[q] + i + c * W);
#pragma GCC unroll 8
    for (std::size_t o = 0; o < O; ++o) {
      if (!all && (q < o || q - o >= ntaps)) continue;
      const reg wt = V::set1(w[q - o]);
#pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c) a[o][c] = V::add(a[o][c], V::mul(wt, x[c]));
    }
  };
  std::size_t q = 0;
  for (; q < steady_from; ++q) feed(q, false);
  for (; q < steady_to; ++q) feed(q, true);
  for (; q + 1 < ntaps + O; ++q) feed(q, false);
#pragma GCC unroll 8
  for (std::size_t o = 0; o < O; ++o)
#pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c) {
      double* d = out + o * stride + i + c * W;
      if (c + 1 < C) {
        V::store(d, V::to_float(a[o][c]));
      } else {
        V::store(m, d, V::to_float(a[o][c]));
      }
    }
}

template <class V, class T>
void sliding_rows(const T* const* src, const double* w, std::size_t ntaps, std::size_t n_out, std::size_t n,
                  double* out, std::size_t stride) {
  constexpr std::size_t W = V::kWidth, O = V::kOutputs;
  std::size_t o0 = 0;
  for (; o0 + O <= n_out; o0 += O) {
    std::size_t i = 0;
    for (; i + 2 * W <= n; i += 2 * W) sliding_block<V, O, 2, T>(src + o0, w, ntaps, i, W, out + o0 * stride, stride);
    for (; i < n; i += W)
      sliding_block<V, O, 1, T>(src + o0, w, ntaps, i, n - i < W ? n - i : W, out + o0 * stride, stride);
  }
  for (; o0 < n_out; ++o0) weighted_rows<V, T>(src + o0, w, ntaps, n, out + o0 * stride);
}

// Slices j … j + C·W − 1 (the last vector holding `last` lanes) over every row: C vectors of
// sums side by side keep the adder busy.
template <class V, std::size_t C>
inline void slice_block(const double* plane, const std::uint8_t* keep, std::size_t rows, std::size_t S, std::size_t j,
                        std::size_t last, double* dev, double* diff) {
  using reg = typename V::reg;
  constexpr std::size_t W = V::kWidth;
  const auto full = V::lanes(W), tail = V::lanes(last);
  const reg half = V::set1(0.5);
  reg d[C], t[C];
#pragma GCC unroll 4
  for (std::size_t c = 0; c < C; ++c) {
    d[c] = V::load(c + 1 < C ? full : tail, dev + j + c * W);
    t[c] = V::load(c + 1 < C ? full : tail, diff + j + c * W);
  }
  for (std::size_t p = 0; p < rows; ++p) {
#pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c) {
      const auto m = c + 1 < C ? full : tail;
      const double* r = plane + p * S + j + c * W;
      const reg mid = V::load(m, r), lo = V::load(m, r - 1), hi = V::load(m, r + 1);
      reg dv = V::abs(V::sub(mid, V::mul(V::add(lo, hi), half)));
      reg tv = V::mul(V::abs(V::sub(hi, lo)), half);
      if (keep) {
        const auto k = V::keep_mask(keep + p * S + j + c * W, c + 1 < C ? W : last);
        dv = V::keep(k, dv);
        tv = V::keep(k, tv);
      }
      d[c] = V::add(d[c], dv);
      t[c] = V::add(t[c], tv);
    }
  }
#pragma GCC unroll 4
  for (std::size_t c = 0; c < C; ++c) {
    V::store(c + 1 < C ? full : tail, dev + j + c * W, d[c]);
    V::store(c + 1 < C ? full : tail, diff + j + c * W, t[c]);
  }
}

template <class V>
void add_slice_sums(const double* plane, const std::uint8_t* keep, std::size_t rows, std::size_t S, double* dev,
                    double* diff) {
  constexpr std::size_t W = V::kWidth;
  if (S < 3) return;
  const std::size_t end = S - 1;  // slices 1 … S − 2
  std::size_t j = 1;
  for (; j + 2 * W <= end; j += 2 * W) slice_block<V, 2>(plane, keep, rows, S, j, W, dev, diff);
  if (j + W < end) {
    slice_block<V, 2>(plane, keep, rows, S, j, end - j - W, dev, diff);
  } else if (j < end) {
    slice_block<V, 1>(plane, keep, rows, S, j, end - j, dev, diff);
  }
}

}  // namespace taloqen::qc::smooth_kernels
