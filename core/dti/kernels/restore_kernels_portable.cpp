// The RESTORE kernels in plain C++ at the baseline instruction set: the twins every vector
// variant is tested against, and the kernels of processors without the wider sets.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/dti/kernels/restore_kernels_generic.hpp"
#include "core/dti/kernels/restore_kernels_isa.hpp"

namespace taloqen::dti_kernels::portable {

// Each wrapper below instantiates the always-inlined generic body in this translation unit,
// compiled at the baseline instruction set.
void normal_sums(const double* rows, const double* w, const double* y, std::size_t n, double* sums) {
  generic::normal_sums(rows, w, y, n, sums);
}

void residuals(const double* xcols, const double* beta, const double* y, std::size_t n, double* res, double* absres) {
  generic::residuals(xcols, beta, y, n, res, absres);
}

void robust_weights(const double* res, const double* w0, double s2, std::size_t n, double* rho, double* w) {
  generic::robust_weights(res, w0, s2, n, rho, w);
}

void count_bracket(const double* a, std::size_t n, double lo, double hi, std::size_t& below, std::size_t& inside) {
  generic::count_bracket(a, n, lo, hi, below, inside);
}

// The unnamed parameter is `n_zero`, kept only to match the shared declaration.
void lane_weighted_sums(const double* rows, const double* res, const double* s2, unsigned update, const double* w0,
                        const double* y, std::size_t n, std::size_t, double* w, double* sums) {
  generic::lane_weighted_sums(rows, res, s2, update, w0, y, n, w, sums);
}

// Bit `l` of the result is set only when every pivot of lane `l` was positive and finite and all
// seven coefficients came out finite.
unsigned lane_cholesky_solve(const double* sums, double* beta) { return generic::lane_cholesky_solve(sums, beta); }

void lane_residual_scan(const double* rows, const double* beta, const double* y, const double* lo, std::size_t n,
                        std::size_t, double* res, BracketScan& scan) {
  generic::lane_residual_scan(rows, beta, y, lo, n, res, scan);
}

namespace {

// The k-th smallest of at most 16 values: the one with exactly k smaller values, ties
// resolved by position, found without branches.
double select_small(const double* a, std::size_t n, std::size_t k) {
  // Exactly one `j` has `less + tied_before == k` when `k < n`. For example, with `{3, 1, 3}` and
  // `k = 2`, j=2 has less=1 and tied_before=1, so 3 is returned. When `k >= n`, nothing matches
  // and `a[0]` is returned.
  double out = a[0];
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t less = 0, tied_before = 0;
    for (std::size_t i = 0; i < n; ++i) {
      less += a[i] < a[j];
      tied_before += (a[i] == a[j]) & (i < j);
    }
    out = (less + tied_before == k) ? a[j] : out;
  }
  return out;
}

// For example, (5, 1, 3) gives max(min(5,1), min(max(5,1), 3)) = max(1, 3) = 3.
double median_of_three(double x, double y, double z) { return std::max(std::min(x, y), std::min(std::max(x, y), z)); }

}  // namespace

// Returns the k-th smallest value (k counted from 0) without modifying `a`. The two extreme ranks
// take a single linear scan.
double select_nth(const double* a, std::size_t n, std::size_t k) {
  if (n <= 16) return select_small(a, n, k);
  if (k == 0) return *std::min_element(a, a + n);
  if (k + 1 == n) return *std::max_element(a, a + n);
  // Out-of-place partitions into the two halves of a scratch block: no loop-carried memory
  // dependency, so each element costs about one cycle. Small inputs stay on the stack.
  double stack_buf[1024];
  std::vector<double> heap_buf;
  double* buf = stack_buf;
  // Each pass writes into the half of the 2n block that it is not reading, so the block needs 2n
  // doubles.
  if (2 * n > 1024) {
    heap_buf.resize(2 * n);
    buf = heap_buf.data();
  }
  const double* src = a;
  std::size_t len = n;
  while (len > 16) {
    const double pivot = median_of_three(src[0], src[len / 2], src[len - 1]);
    // The first pass reads the caller's array, which lies outside `buf`, so it writes into the
    // first half. Later passes alternate between the halves.
    const bool reading_first_half = src >= buf && src < buf + n;
    double* less = reading_first_half ? buf + n : buf;  // write into the half we are not reading
    double* more = less + len;                          // grows downwards from the block's end
    std::size_t nl = 0, nm = 0, ne = 0;
    for (std::size_t i = 0; i < len; ++i) {
      const double v = src[i];
      // Every value is written to both ends, but only the counter of the side it belongs to
      // advances. The next value overwrites any slot whose counter did not move. For example, with
      // pivot 5 and values 7 then 2, the result is `less[0] = 2` and `more[-1] = 7`. Kept values
      // never collide, because `nl + nm` never exceeds the count read.
      less[nl] = v;
      more[-1 - static_cast<std::ptrdiff_t>(nm)] = v;
      nl += v < pivot;
      nm += v > pivot;
    }
    // Values equal to the pivot are not stored. If `k` falls among them, the pivot itself is the
    // answer. The pivot is one of the values, so for non-NaN data `ne` is at least one and `len`
    // shrinks each pass.
    ne = len - nl - nm;
    if (k < nl) {
      src = less;
      len = nl;
    } else if (k < nl + ne) {
      return pivot;
    } else {
      k -= nl + ne;
      // The `nm` greater values occupy the `nm` slots that end at `more`.
      src = more - nm;
      len = nm;
    }
  }
  return select_small(src, len, k);
}

namespace {
template <class T>
void load_lane(const T* signal, const std::size_t* order, std::size_t n, double min_signal, std::size_t lane, double* y,
               double* w0) {
  // Samples are read in the order given by `order`. A NaN or a value below `min_signal` becomes
  // `min_signal`, so the log is finite. For example, a signal of 0.5 with min_signal 1 gives y = 0
  // and w0 = 1.
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(signal[order[i]]);
    const double v = std::isnan(x) ? min_signal : std::max(x, min_signal);
    y[i * kLanes + lane] = std::log(v);
    w0[i * kLanes + lane] = v * v;
  }
}
}  // namespace

void lane_load(const double* signal, const std::size_t* order, std::size_t n, double min_signal, std::size_t lane,
               double* y, double* w0) {
  load_lane(signal, order, n, min_signal, lane, y, w0);
}

void lane_load(const float* signal, const std::size_t* order, std::size_t n, double min_signal, std::size_t lane,
               double* y, double* w0) {
  load_lane(signal, order, n, min_signal, lane, y, w0);
}

// Column 0 is left out of both norms. The denominator is floored at kNormFloor so that near-zero
// coefficients do not blow up the ratio. `prev` then takes all coefficients, including column 0.
void lane_relative_change(const double* beta, double* prev, double* delta) {
  for (std::size_t l = 0; l < kLanes; ++l) {
    double diff = 0, norm = 0;
    for (std::size_t c = 1; c < kDesignCols; ++c) {
      const double b = beta[c * kLanes + l], d = b - prev[c * kLanes + l];
      diff += d * d;
      norm += b * b;
    }
    delta[l] = std::sqrt(diff) / std::max(std::sqrt(norm), kNormFloor);
  }
  for (std::size_t p = 0; p < kDesignCols * kLanes; ++p) prev[p] = beta[p];
}

// Each absolute residual is written to `out`, but `m` advances only for values inside [lo, hi].
// `out` therefore needs room for `n` values, and the bracketed ones end up packed at its front.
std::size_t lane_collect(const double* res, std::size_t n, std::size_t lane, double lo, double hi, double* out) {
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = std::fabs(res[i * kLanes + lane]);
    out[m] = v;
    m += (v >= lo) & (v <= hi);
  }
  return m;
}

}  // namespace taloqen::dti_kernels::portable
