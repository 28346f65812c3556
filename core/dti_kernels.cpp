#include "core/dti_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

// One clone per instruction-set level; the loader picks the best the processor supports.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define TQ_CLONES __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#else
#define TQ_CLONES
#endif

namespace taloqen::dti_kernels {

TQ_CLONES void normal_sums(const double* rows, const double* w, const double* y, std::size_t n, double* sums) {
  // Two accumulator sets of five vectors each: one set would wait on the FMA latency every
  // row, more would not stay in registers.
  double acc[2][kRowStride] = {};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    for (int u = 0; u < 2; ++u) {
      const double* row = rows + (i + u) * kRowStride;
      const double wi = w[i + u], wyi = wi * y[i + u];
      for (std::size_t p = 0; p < 8; ++p) acc[u][p] += wyi * row[p];
      for (std::size_t p = 8; p < kRowStride; ++p) acc[u][p] += wi * row[p];
    }
  }
  if (i < n) {
    const double* row = rows + i * kRowStride;
    const double wi = w[i], wyi = wi * y[i];
    for (std::size_t p = 0; p < 8; ++p) acc[0][p] += wyi * row[p];
    for (std::size_t p = 8; p < kRowStride; ++p) acc[0][p] += wi * row[p];
  }
  for (std::size_t p = 0; p < 7; ++p) sums[28 + p] = acc[0][p] + acc[1][p];
  for (std::size_t p = 0; p < 28; ++p) sums[p] = acc[0][8 + p] + acc[1][8 + p];
}

TQ_CLONES void residuals(const double* xcols, const double* beta, const double* y, std::size_t n, double* res,
                         double* absres) {
  for (std::size_t i = 0; i < n; ++i) res[i] = y[i];
  for (int c = 0; c < 7; ++c) {
    const double* col = xcols + c * n;
    const double b = beta[c];
    for (std::size_t i = 0; i < n; ++i) res[i] -= col[i] * b;
  }
  for (std::size_t i = 0; i < n; ++i) absres[i] = std::fabs(res[i]);
}

TQ_CLONES void robust_weights(const double* res, const double* w0, double s2, std::size_t n, double* rho, double* w) {
  for (std::size_t i = 0; i < n; ++i) {
    const double q = s2 / (s2 + res[i] * res[i]);
    rho[i] = q * q;
    w[i] = w0[i] * rho[i];
  }
}

double select_nth(const double* a, std::size_t n, std::size_t k) {
  // Out-of-place partitions into the two halves of a scratch block: no loop-carried memory
  // dependency, so each element costs about one cycle. Small inputs stay on the stack.
  double stack_buf[512];
  std::vector<double> heap_buf;
  double* buf = stack_buf;
  if (2 * n > 512) {
    heap_buf.resize(2 * n);
    buf = heap_buf.data();
  }
  const double* src = a;
  std::size_t len = n;
  while (len > 16) {
    const double x = src[0], y = src[len / 2], z = src[len - 1];
    const double pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
    const bool reading_first_half = src >= buf && src < buf + n;
    double* less = reading_first_half ? buf + n : buf;  // write into the half we are not reading
    double* more = less + len;                    // grows downwards from the block's end
    std::size_t nl = 0, nm = 0, ne = 0;
    for (std::size_t i = 0; i < len; ++i) {
      const double v = src[i];
      less[nl] = v;
      more[-1 - static_cast<std::ptrdiff_t>(nm)] = v;
      nl += v < pivot;
      nm += v > pivot;
    }
    ne = len - nl - nm;
    if (k < nl) {
      src = less;
      len = nl;
    } else if (k < nl + ne) {
      return pivot;
    } else {
      k -= nl + ne;
      src = more - nm;
      len = nm;
    }
  }
  double small[16];
  for (std::size_t i = 0; i < len; ++i) small[i] = src[i];
  std::sort(small, small + len);
  return small[k];
}

TQ_CLONES static void count_bracket(const double* a, std::size_t n, double lo, double hi, std::size_t& below,
                                    std::size_t& inside) {
  std::size_t b = 0, in = 0;
  for (std::size_t i = 0; i < n; ++i) {
    b += a[i] < lo;
    in += (a[i] >= lo) & (a[i] <= hi);
  }
  below = b;
  inside = in;
}

double select_nth_bracketed(const double* a, std::size_t n, std::size_t k, double lo, double hi, double* buf) {
  std::size_t below = 0, inside = 0;
  count_bracket(a, n, lo, hi, below, inside);
  if (below > k || k >= below + inside) return select_nth(a, n, k);
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    buf[m] = a[i];
    m += (a[i] >= lo) & (a[i] <= hi);
  }
  return select_nth(buf, m, k - below);
}

}  // namespace taloqen::dti_kernels
