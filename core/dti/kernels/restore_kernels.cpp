#include "core/dti/kernels/restore_kernels.hpp"

#include <immintrin.h>

// GCC 12 reports the deliberately undefined source operand inside several AVX-512 intrinsics
// (_mm512_undefined_pd) as uninitialised wherever they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

// One clone per instruction-set level; the loader picks the best the processor supports.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define TQ_CLONES __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#else
#define TQ_CLONES
#endif

namespace taloqen::dti_kernels {

namespace {
std::atomic<bool> portable_only{false};
}  // namespace

void use_portable_kernels(bool on) { portable_only.store(on, std::memory_order_relaxed); }

void pack_row(const double* x, double* row) {
  for (std::size_t p = 0; p < kRowStride; ++p) row[p] = 0.0;
  for (int c = 0; c < 7; ++c) row[c] = x[c];
  for (int j = 0; j < 15; ++j) row[8 + j] = x[kQuartic[j].a] * x[kQuartic[j].c];
}

void expand_sums(const double* sums, double* lower, double* rhs) {
  for (int p = 0; p < 28; ++p) lower[p] = kLowerSource[p].scale * sums[kLowerSource[p].sum];
  for (int c = 0; c < 7; ++c) rhs[c] = sums[22 + c];
}

TQ_CLONES void normal_sums(const double* rows, const double* w, const double* y, std::size_t n, double* sums) {
  // Two accumulator sets (so successive rows do not wait on each other's additions), each
  // the 24 w-weighted values of a row and its first 8 wy-weighted ones: four whole vectors.
  double acc[2][kRowStride + 8] = {};
  std::size_t i = 0;
  auto row_into = [&](double* a, std::size_t r) {
    const double* row = rows + r * kRowStride;
    const double wi = w[r], wyi = wi * y[r];
    for (std::size_t p = 0; p < kRowStride; ++p) a[p] += wi * row[p];
    for (std::size_t p = 0; p < 8; ++p) a[kRowStride + p] += wyi * row[p];
  };
  for (; i + 2 <= n; i += 2) {
    row_into(acc[0], i);
    row_into(acc[1], i + 1);
  }
  if (i < n) row_into(acc[0], i);
  for (std::size_t p = 0; p < 7; ++p) sums[p] = acc[0][p] + acc[1][p];
  for (std::size_t j = 0; j < 15; ++j) sums[7 + j] = acc[0][8 + j] + acc[1][8 + j];
  for (std::size_t p = 0; p < 7; ++p) sums[22 + p] = acc[0][kRowStride + p] + acc[1][kRowStride + p];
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

namespace {

// The k-th smallest of at most 16 values: the one with exactly k smaller values, ties
// resolved by position, found without branches.
double select_small(const double* a, std::size_t n, std::size_t k) {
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

double median_of_three(double x, double y, double z) { return std::max(std::min(x, y), std::min(std::max(x, y), z)); }

}  // namespace

double select_nth_portable(const double* a, std::size_t n, std::size_t k) {
  if (n <= 16) return select_small(a, n, k);
  // Out-of-place partitions into the two halves of a scratch block: no loop-carried memory
  // dependency, so each element costs about one cycle. Small inputs stay on the stack.
  double stack_buf[1024];
  std::vector<double> heap_buf;
  double* buf = stack_buf;
  if (2 * n > 1024) {
    heap_buf.resize(2 * n);
    buf = heap_buf.data();
  }
  const double* src = a;
  std::size_t len = n;
  while (len > 16) {
    const double pivot = median_of_three(src[0], src[len / 2], src[len - 1]);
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
  return select_small(src, len, k);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The lanes of a block of eight that hold one of the `remaining` values (all when 8 or more).
static inline __mmask8 block_mask(std::size_t remaining) {
  return remaining >= 8 ? __mmask8(0xff) : static_cast<__mmask8>((1u << remaining) - 1);
}

// `select_small` with two comparisons per candidate against all (at most 16) values at once.
__attribute__((target("avx512f"))) static double select_small_avx512(const double* a, std::size_t n,
                                                                     std::size_t k) {
  const __mmask8 m0 = block_mask(n), m1 = n > 8 ? block_mask(n - 8) : __mmask8(0);
  const __m512d v0 = _mm512_maskz_loadu_pd(m0, a), v1 = _mm512_maskz_loadu_pd(m1, a + 8);
  double out = a[0];
  for (std::size_t j = 0; j < n; ++j) {
    // a[j] is the k-th smallest when fewer than k+1 values are below it and more than k are
    // at most it.
    const __m512d x = _mm512_set1_pd(a[j]);
    const int less = __builtin_popcount(_mm512_mask_cmp_pd_mask(m0, v0, x, _CMP_LT_OQ)) +
                     __builtin_popcount(_mm512_mask_cmp_pd_mask(m1, v1, x, _CMP_LT_OQ));
    const int at_most = __builtin_popcount(_mm512_mask_cmp_pd_mask(m0, v0, x, _CMP_LE_OQ)) +
                        __builtin_popcount(_mm512_mask_cmp_pd_mask(m1, v1, x, _CMP_LE_OQ));
    out = (static_cast<std::size_t>(less) <= k && k < static_cast<std::size_t>(at_most)) ? a[j] : out;
  }
  return out;
}

// The same selection with vector partitions: each block of eight values is split by two
// comparisons and two compressions, several times faster than element by element.
__attribute__((target("avx512f"))) static double select_nth_avx512(const double* a, std::size_t n, std::size_t k) {
  // Three regions of n + 8 (a compressed block is stored whole): the source and the two
  // sides of its partition; the side kept becomes the next source.
  constexpr std::size_t kStack = 3 * (512 + 8);
  double stack_buf[kStack];
  std::vector<double> heap_buf;
  double* buf = stack_buf;
  if (3 * (n + 8) > kStack) {
    heap_buf.resize(3 * (n + 8));
    buf = heap_buf.data();
  }
  double* region[3] = {buf, buf + n + 8, buf + 2 * (n + 8)};
  const double* src = a;
  int src_region = -1;
  std::size_t len = n;
  while (len > 16) {
    const double pivot = median_of_three(src[0], src[len / 2], src[len - 1]);
    const __m512d pv = _mm512_set1_pd(pivot);
    const int li = src_region == 0 ? 1 : 0;                         // the two regions
    const int mi = src_region == 0 || src_region == 1 ? 2 : 1;      // not being read
    double* less = region[li];
    double* more = region[mi];
    std::size_t nl = 0, nm = 0;
    for (std::size_t i = 0; i < len; i += 8) {
      const __mmask8 valid = block_mask(len - i);
      const __m512d v = _mm512_maskz_loadu_pd(valid, src + i);
      const __mmask8 lt = _mm512_mask_cmp_pd_mask(valid, v, pv, _CMP_LT_OQ);
      const __mmask8 gt = _mm512_mask_cmp_pd_mask(valid, v, pv, _CMP_GT_OQ);
      _mm512_storeu_pd(less + nl, _mm512_maskz_compress_pd(lt, v));
      _mm512_storeu_pd(more + nm, _mm512_maskz_compress_pd(gt, v));
      nl += static_cast<std::size_t>(__builtin_popcount(lt));
      nm += static_cast<std::size_t>(__builtin_popcount(gt));
    }
    const std::size_t ne = len - nl - nm;
    if (k < nl) {
      src = less;
      src_region = li;
      len = nl;
    } else if (k < nl + ne) {
      return pivot;
    } else {
      k -= nl + ne;
      src = more;
      src_region = mi;
      len = nm;
    }
  }
  return select_small_avx512(src, len, k);
}
#endif

double select_nth(const double* a, std::size_t n, std::size_t k) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  if (avx512 && !portable_only.load(std::memory_order_relaxed)) return n > 16 ? select_nth_avx512(a, n, k) : select_small_avx512(a, n, k);
#endif
  return select_nth_portable(a, n, k);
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

// One lane vector: GCC lowers it to whatever registers each clone has (1 zmm, 2 ymm, 4 xmm).
typedef double LaneVec __attribute__((vector_size(kLanes * sizeof(double))));
#define TQ_LOAD(dst, src) __builtin_memcpy(&(dst), (src), sizeof(LaneVec))
#define TQ_STORE(dst, src) __builtin_memcpy((dst), &(src), sizeof(LaneVec))

namespace {

// The 7×7 stabilised normal matrix of each lane, from the 29 sums (generic lane vectors).
void expand_lanes(const double* sums, LaneVec (&a)[7][7], LaneVec (&rhs)[7]) {
  std::size_t p = 0;
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c <= r; ++c, ++p) {
      TQ_LOAD(a[r][c], sums + kLowerSource[p].sum * kLanes);
      a[r][c] *= kLowerSource[p].scale;
    }
  for (int c = 0; c < 7; ++c) TQ_LOAD(rhs[c], sums + (22 + c) * kLanes);
}

}  // namespace

void lane_load_portable(const double* signal, const std::size_t* order, std::size_t n, double min_signal,
                        std::size_t lane, double* y, double* w0) {
  for (std::size_t i = 0; i < n; ++i) {
    const double x = signal[order[i]];
    const double v = std::isnan(x) ? min_signal : std::max(x, min_signal);
    y[i * kLanes + lane] = std::log(v);
    w0[i * kLanes + lane] = v * v;
  }
}

std::size_t lane_collect_portable(const double* res, std::size_t n, std::size_t lane, double lo, double hi,
                                  double* out) {
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = std::fabs(res[i * kLanes + lane]);
    out[m] = v;
    m += (v >= lo) & (v <= hi);
  }
  return m;
}

TQ_CLONES void lane_weighted_sums_portable(const double* rows, const double* res, const double* s2, unsigned update,
                                           const double* w0, const double* y, std::size_t n, std::size_t,
                                           double* w, double* sums) {
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t l = 0; l < kLanes; ++l) {
      const std::size_t at = i * kLanes + l;
      if ((update >> l) & 1u) {
        const double r = res[at];
        const double q = s2[l] / (s2[l] + r * r);
        w[at] = w0[at] * (q * q);
      } else {
        w[at] = w0[at];
      }
    }
  // Two passes of at most 15 accumulator vectors, so they stay in registers.
  {
    LaneVec acc[15] = {};  // sums 0..14
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = rows + i * kRowStride;
      LaneVec wi;
      TQ_LOAD(wi, w + i * kLanes);
      acc[0] += wi;
#pragma GCC unroll 7
      for (std::size_t p = 1; p < 7; ++p) acc[p] += wi * row[p];
#pragma GCC unroll 8
      for (std::size_t j = 0; j < 8; ++j) acc[7 + j] += wi * row[8 + j];
    }
    for (std::size_t p = 0; p < 15; ++p) TQ_STORE(sums + p * kLanes, acc[p]);
  }
  {
    LaneVec acc[14] = {};  // sums 15..21, then the seven wy sums
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = rows + i * kRowStride;
      LaneVec wi, yi;
      TQ_LOAD(wi, w + i * kLanes);
      TQ_LOAD(yi, y + i * kLanes);
      const LaneVec wy = wi * yi;
#pragma GCC unroll 7
      for (std::size_t j = 0; j < 7; ++j) acc[j] += wi * row[16 + j];
      acc[7] += wy;
#pragma GCC unroll 6
      for (std::size_t c = 1; c < 7; ++c) acc[7 + c] += wy * row[c];
    }
    for (std::size_t p = 0; p < 14; ++p) TQ_STORE(sums + (15 + p) * kLanes, acc[p]);
  }
}

TQ_CLONES unsigned lane_cholesky_solve_portable(const double* sums, double* beta) {
  // The same factorisation as the single-voxel solve (lower Cholesky of the stabilised
  // normal matrix), written over lanes: Eigen has no batched small-matrix Cholesky.
  LaneVec a[7][7], rhs[7];
  expand_lanes(sums, a, rhs);
  for (int d = 0; d < 7; ++d)
    for (std::size_t l = 0; l < kLanes; ++l) {
      const double v = a[d][d][l];
      a[d][d][l] = (v != 0.0 && !std::isnan(v)) ? v + std::fabs(v) * 1e-12 : 1e-12;
    }
  unsigned good = (1u << kLanes) - 1;
  LaneVec inv[7];  // 1 / L_jj: seven divisions per lane instead of one per element
  for (int j = 0; j < 7; ++j) {
    LaneVec d = a[j][j];
#pragma GCC unroll 7
    for (int m = 0; m < j; ++m) d -= a[j][m] * a[j][m];
    for (std::size_t l = 0; l < kLanes; ++l) {
      if (!(d[l] > 0.0 && d[l] < INFINITY)) good &= ~(1u << l);
      d[l] = std::sqrt(d[l] > 0.0 ? d[l] : 1.0);
    }
    inv[j] = 1.0 / d;
#pragma GCC unroll 7
    for (int i = j + 1; i < 7; ++i) {
      LaneVec v = a[i][j];
#pragma GCC unroll 7
      for (int m = 0; m < j; ++m) v -= a[i][m] * a[j][m];
      a[i][j] = v * inv[j];
    }
  }
  LaneVec z[7], x[7];
#pragma GCC unroll 7
  for (int i = 0; i < 7; ++i) {
    LaneVec v = rhs[i];
#pragma GCC unroll 7
    for (int m = 0; m < i; ++m) v -= a[i][m] * z[m];
    z[i] = v * inv[i];
  }
#pragma GCC unroll 7
  for (int i = 6; i >= 0; --i) {
    LaneVec v = z[i];
#pragma GCC unroll 7
    for (int m = i + 1; m < 7; ++m) v -= a[m][i] * x[m];
    x[i] = v * inv[i];
  }
  for (int i = 0; i < 7; ++i) TQ_STORE(beta + i * kLanes, x[i]);
  for (std::size_t l = 0; l < kLanes; ++l)
    for (int i = 0; i < 7; ++i)
      if (!std::isfinite(x[i][l])) good &= ~(1u << l);
  return good;
}

void lane_relative_change_portable(const double* beta, double* prev, double* delta) {
  for (std::size_t l = 0; l < kLanes; ++l) {
    double diff = 0, norm = 0;
    for (std::size_t c = 1; c < 7; ++c) {
      const double b = beta[c * kLanes + l], d = b - prev[c * kLanes + l];
      diff += d * d;
      norm += b * b;
    }
    delta[l] = std::sqrt(diff) / std::max(std::sqrt(norm), 1e-12);
  }
  for (std::size_t p = 0; p < 7 * kLanes; ++p) prev[p] = beta[p];
}

TQ_CLONES void lane_residual_scan_portable(const double* rows, const double* beta, const double* y, const double* lo,
                                           const double* hi, std::size_t n, std::size_t, double* res,
                                           BracketScan& scan) {
  LaneVec b[7];
  for (int c = 0; c < 7; ++c) TQ_LOAD(b[c], beta + c * kLanes);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = rows + i * kRowStride;
    LaneVec r;
    TQ_LOAD(r, y + i * kLanes);
    for (int c = 0; c < 7; ++c) r -= b[c] * row[c];
    TQ_STORE(res + i * kLanes, r);
  }
  for (std::size_t l = 0; l < kLanes; ++l) {
    std::uint64_t below = 0, inside = 0;
    double mn1 = INFINITY, mn2 = INFINITY, mx1 = -INFINITY, mx2 = -INFINITY;
    for (std::size_t i = 0; i < n; ++i) {
      const double a = std::fabs(res[i * kLanes + l]);
      below += a < lo[l];
      if (a >= lo[l] && a <= hi[l]) {
        ++inside;
        mn2 = std::max(mn1, std::min(mn2, a));
        mn1 = std::min(mn1, a);
        mx2 = std::min(mx1, std::max(mx2, a));
        mx1 = std::max(mx1, a);
      }
    }
    scan.below[l] = below;
    scan.inside[l] = inside;
    scan.min1[l] = mn1;
    scan.min2[l] = mn2;
    scan.max2[l] = mx2;
    scan.max1[l] = mx1;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TQ_AVX512 __attribute__((target("avx512f,avx512dq")))

// The weights of the new robust scale and the 29 weighted sums, in two passes over the rows
// so that each pass's accumulators stay in registers. A vector division per row would cost
// as much as the sums, so the weights use the reciprocal estimate with two Newton steps
// (accurate to about an ulp).
TQ_AVX512 static inline __m512d robust_weight(const double* res, const double* w0, std::size_t i, __m512d sv,
                                              __mmask8 upd) {
  const __m512d two = _mm512_set1_pd(2.0);
  const __m512d w = _mm512_loadu_pd(w0 + i * kLanes);
  const __m512d r = _mm512_loadu_pd(res + i * kLanes);
  const __m512d d = _mm512_fmadd_pd(r, r, sv);
  __m512d x = _mm512_rcp14_pd(d);
  x = _mm512_mul_pd(x, _mm512_fnmadd_pd(d, x, two));
  x = _mm512_mul_pd(x, _mm512_fnmadd_pd(d, x, two));
  const __m512d q = _mm512_mul_pd(sv, x);
  return _mm512_mask_mul_pd(w, upd, w, _mm512_mul_pd(q, q));
}

TQ_AVX512 static void weighted_sums_avx512(const double* rows, const double* res, const double* s2, unsigned update,
                                           const double* w0, const double* y, std::size_t n, std::size_t n_zero,
                                           double* wbuf, double* sums) {
  static_assert(kLanes == 8, "one AVX-512 vector per row");
  const __m512d sv = _mm512_loadu_pd(s2);
  const __mmask8 upd = static_cast<__mmask8>(update);
  {
    __m512d acc[15];  // sums 0..14
    for (auto& a : acc) a = _mm512_setzero_pd();
    for (std::size_t i = 0; i < n_zero; ++i) {
      const __m512d w = robust_weight(res, w0, i, sv, upd);
      _mm512_storeu_pd(wbuf + i * kLanes, w);
      acc[0] = _mm512_add_pd(acc[0], w);
    }
    for (std::size_t i = n_zero; i < n; ++i) {
      const double* row = rows + i * kRowStride;
      const __m512d w = robust_weight(res, w0, i, sv, upd);
      _mm512_storeu_pd(wbuf + i * kLanes, w);
      acc[0] = _mm512_add_pd(acc[0], w);
#pragma GCC unroll 6
      for (std::size_t c = 1; c < 7; ++c) acc[c] = _mm512_fmadd_pd(w, _mm512_set1_pd(row[c]), acc[c]);
#pragma GCC unroll 8
      for (std::size_t j = 0; j < 8; ++j) acc[7 + j] = _mm512_fmadd_pd(w, _mm512_set1_pd(row[8 + j]), acc[7 + j]);
    }
    for (std::size_t p = 0; p < 15; ++p) _mm512_storeu_pd(sums + p * kLanes, acc[p]);
  }
  {
    __m512d acc[14];  // sums 15..21, then the seven wy sums
    for (auto& a : acc) a = _mm512_setzero_pd();
    for (std::size_t i = 0; i < n_zero; ++i)
      acc[7] = _mm512_add_pd(acc[7], _mm512_mul_pd(_mm512_loadu_pd(wbuf + i * kLanes), _mm512_loadu_pd(y + i * kLanes)));
    for (std::size_t i = n_zero; i < n; ++i) {
      const double* row = rows + i * kRowStride;
      const __m512d w = _mm512_loadu_pd(wbuf + i * kLanes);
      const __m512d wy = _mm512_mul_pd(w, _mm512_loadu_pd(y + i * kLanes));
#pragma GCC unroll 7
      for (std::size_t j = 0; j < 7; ++j) acc[j] = _mm512_fmadd_pd(w, _mm512_set1_pd(row[16 + j]), acc[j]);
      acc[7] = _mm512_add_pd(acc[7], wy);
#pragma GCC unroll 6
      for (std::size_t c = 1; c < 7; ++c) acc[7 + c] = _mm512_fmadd_pd(wy, _mm512_set1_pd(row[c]), acc[7 + c]);
    }
    for (std::size_t p = 0; p < 14; ++p) _mm512_storeu_pd(sums + (15 + p) * kLanes, acc[p]);
  }
}

TQ_AVX512 static unsigned cholesky_solve_avx512(const double* sums, double* beta) {
  __m512d a[7][7];
  std::size_t p = 0;
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c <= r; ++c, ++p)
      a[r][c] = _mm512_mul_pd(_mm512_loadu_pd(sums + kLowerSource[p].sum * kLanes),
                              _mm512_set1_pd(kLowerSource[p].scale));
  const __m512d tiny = _mm512_set1_pd(1e-12), one = _mm512_set1_pd(1.0), inf = _mm512_set1_pd(INFINITY);
  __mmask8 good = 0xff;
  __m512d inv[7];
  for (int j = 0; j < 7; ++j) {
    // Stabilise the diagonal: v + |v|·1e-12, or exactly 1e-12 where v is 0 or NaN.
    const __m512d v = a[j][j];
    const __mmask8 usable = _mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_NEQ_OQ);
    __m512d d = _mm512_mask_blend_pd(usable, tiny, _mm512_fmadd_pd(_mm512_abs_pd(v), tiny, v));
    for (int m = 0; m < j; ++m) d = _mm512_fnmadd_pd(a[j][m], a[j][m], d);
    good &= _mm512_cmp_pd_mask(d, _mm512_setzero_pd(), _CMP_GT_OQ) & _mm512_cmp_pd_mask(d, inf, _CMP_LT_OQ);
    d = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(d, _mm512_setzero_pd(), _CMP_GT_OQ), one, d);
    // 1/√d from the estimate and two Newton steps (about an ulp): the pivots form a chain of
    // seven, and a square root then a division would make it the solve's longest wait. Pivots
    // near the bottom of the range, where the estimate flushes, take the exact path.
    if (_mm512_cmp_pd_mask(d, _mm512_set1_pd(1e-290), _CMP_LT_OQ)) {
      inv[j] = _mm512_div_pd(one, _mm512_sqrt_pd(d));
    } else {
      const __m512d h = _mm512_mul_pd(d, _mm512_set1_pd(0.5)), c15 = _mm512_set1_pd(1.5);
      __m512d y = _mm512_rsqrt14_pd(d);
      y = _mm512_mul_pd(y, _mm512_fnmadd_pd(h, _mm512_mul_pd(y, y), c15));
      y = _mm512_mul_pd(y, _mm512_fnmadd_pd(h, _mm512_mul_pd(y, y), c15));
      inv[j] = y;
    }
    for (int i = j + 1; i < 7; ++i) {
      __m512d t = a[i][j];
      for (int m = 0; m < j; ++m) t = _mm512_fnmadd_pd(a[i][m], a[j][m], t);
      a[i][j] = _mm512_mul_pd(t, inv[j]);
    }
  }
  __m512d z[7], x[7];
  for (int i = 0; i < 7; ++i) {
    __m512d t = _mm512_loadu_pd(sums + (22 + i) * kLanes);
    for (int m = 0; m < i; ++m) t = _mm512_fnmadd_pd(a[i][m], z[m], t);
    z[i] = _mm512_mul_pd(t, inv[i]);
  }
  for (int i = 6; i >= 0; --i) {
    __m512d t = z[i];
    for (int m = i + 1; m < 7; ++m) t = _mm512_fnmadd_pd(a[m][i], x[m], t);
    x[i] = _mm512_mul_pd(t, inv[i]);
  }
  for (int i = 0; i < 7; ++i) {
    _mm512_storeu_pd(beta + i * kLanes, x[i]);
    // Finite: |x| < inf is false for both infinities and NaN.
    good &= _mm512_cmp_pd_mask(_mm512_abs_pd(x[i]), inf, _CMP_LT_OQ);
  }
  return good;
}

TQ_AVX512 static void residual_scan_avx512(const double* rows, const double* beta, const double* y,
                                           const double* lo, const double* hi, std::size_t n, std::size_t n_zero,
                                           double* res, BracketScan& scan) {
  __m512d b[7];
  for (int c = 0; c < 7; ++c) b[c] = _mm512_loadu_pd(beta + c * kLanes);
  const __m512d lov = _mm512_loadu_pd(lo), hiv = _mm512_loadu_pd(hi);
  const __m512i one = _mm512_set1_epi64(1);
  __m512i below = _mm512_setzero_si512(), inside = _mm512_setzero_si512();
  __m512d mn1 = _mm512_set1_pd(INFINITY), mn2 = mn1, mx1 = _mm512_set1_pd(-INFINITY), mx2 = mx1;
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = rows + i * kRowStride;
    __m512d r = _mm512_fnmadd_pd(b[0], _mm512_set1_pd(row[0]), _mm512_loadu_pd(y + i * kLanes));
    if (i >= n_zero) {  // rows with zero tensor columns end here
#pragma GCC unroll 6
      for (int c = 1; c < 7; ++c) r = _mm512_fnmadd_pd(b[c], _mm512_set1_pd(row[c]), r);
    }
    _mm512_storeu_pd(res + i * kLanes, r);
    const __m512d a = _mm512_abs_pd(r);
    const __mmask8 lt = _mm512_cmp_pd_mask(a, lov, _CMP_LT_OQ);
    const __mmask8 in = _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(a, lov, _CMP_GE_OQ), a, hiv, _CMP_LE_OQ);
    below = _mm512_mask_add_epi64(below, lt, below, one);
    inside = _mm512_mask_add_epi64(inside, in, inside, one);
    // The two smallest and two largest values inside, kept sorted without branches.
    mn2 = _mm512_mask_max_pd(mn2, in, mn1, _mm512_min_pd(mn2, a));
    mn1 = _mm512_mask_min_pd(mn1, in, mn1, a);
    mx2 = _mm512_mask_min_pd(mx2, in, mx1, _mm512_max_pd(mx2, a));
    mx1 = _mm512_mask_max_pd(mx1, in, mx1, a);
  }
  _mm512_storeu_si512(scan.below, below);
  _mm512_storeu_si512(scan.inside, inside);
  _mm512_storeu_pd(scan.min1, mn1);
  _mm512_storeu_pd(scan.min2, mn2);
  _mm512_storeu_pd(scan.max2, mx2);
  _mm512_storeu_pd(scan.max1, mx1);
}

TQ_AVX512 static void relative_change_avx512(const double* beta, double* prev, double* delta) {
  __m512d diff = _mm512_setzero_pd(), norm = _mm512_setzero_pd();
  for (std::size_t c = 1; c < 7; ++c) {
    const __m512d b = _mm512_loadu_pd(beta + c * kLanes);
    const __m512d d = _mm512_sub_pd(b, _mm512_loadu_pd(prev + c * kLanes));
    diff = _mm512_fmadd_pd(d, d, diff);
    norm = _mm512_fmadd_pd(b, b, norm);
  }
  const __m512d den = _mm512_max_pd(_mm512_sqrt_pd(norm), _mm512_set1_pd(1e-12));
  _mm512_storeu_pd(delta, _mm512_div_pd(_mm512_sqrt_pd(diff), den));
  for (std::size_t c = 0; c < 7; ++c) _mm512_storeu_pd(prev + c * kLanes, _mm512_loadu_pd(beta + c * kLanes));
}

#if defined(TQ_HAVE_MVEC)
extern "C" __m512d _ZGVeN8v_log(__m512d);  // glibc libmvec: log of eight doubles

TQ_AVX512 static void load_avx512(const double* signal, const std::size_t* order, std::size_t n,
                                  double min_signal, std::size_t lane, double* y, double* w0) {
  const __m512d lo = _mm512_set1_pd(min_signal);
  const __m512i stride = _mm512_mullo_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0), _mm512_set1_epi64(kLanes));
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 valid = block_mask(n - i);
    // max(x, lo) gives its second operand when x is NaN.
    const __m512i from = _mm512_maskz_loadu_epi64(valid, order + i);
    const __m512d v = _mm512_max_pd(_mm512_mask_i64gather_pd(_mm512_setzero_pd(), valid, from, signal, 8), lo);
    const __m512i at = _mm512_add_epi64(stride, _mm512_set1_epi64(static_cast<long long>(i * kLanes + lane)));
    _mm512_mask_i64scatter_pd(y, valid, at, _ZGVeN8v_log(v), 8);
    _mm512_mask_i64scatter_pd(w0, valid, at, _mm512_mul_pd(v, v), 8);
  }
}
#endif

TQ_AVX512 static std::size_t collect_avx512(const double* res, std::size_t n, std::size_t lane, double lo,
                                            double hi, double* out) {
  const __m512d lov = _mm512_set1_pd(lo), hiv = _mm512_set1_pd(hi);
  const __m512i rows = _mm512_mullo_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0), _mm512_set1_epi64(kLanes));
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 valid = block_mask(n - i);
    const __m512i at = _mm512_add_epi64(rows, _mm512_set1_epi64(static_cast<long long>(i * kLanes + lane)));
    const __m512d v = _mm512_abs_pd(_mm512_mask_i64gather_pd(_mm512_setzero_pd(), valid, at, res, 8));
    const __mmask8 in = _mm512_mask_cmp_pd_mask(_mm512_mask_cmp_pd_mask(valid, v, lov, _CMP_GE_OQ), v, hiv, _CMP_LE_OQ);
    _mm512_storeu_pd(out + m, _mm512_maskz_compress_pd(in, v));
    m += static_cast<std::size_t>(__builtin_popcount(in));
  }
  return m;
}

static bool have_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return yes && !portable_only.load(std::memory_order_relaxed);
}
#else
static bool have_avx512() { return false; }
#endif

void lane_load(const double* signal, const std::size_t* order, std::size_t n, double min_signal, std::size_t lane,
               double* y, double* w0) {
#if defined(__x86_64__) && defined(__GNUC__) && defined(TQ_HAVE_MVEC)
  if (have_avx512()) return load_avx512(signal, order, n, min_signal, lane, y, w0);
#endif
  lane_load_portable(signal, order, n, min_signal, lane, y, w0);
}

std::size_t lane_collect(const double* res, std::size_t n, std::size_t lane, double lo, double hi, double* out) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (have_avx512()) return collect_avx512(res, n, lane, lo, hi, out);
#endif
  return lane_collect_portable(res, n, lane, lo, hi, out);
}

void lane_weighted_sums(const double* rows, const double* res, const double* s2, unsigned update, const double* w0,
                        const double* y, std::size_t n, std::size_t n_zero, double* w, double* sums) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (have_avx512()) return weighted_sums_avx512(rows, res, s2, update, w0, y, n, n_zero, w, sums);
#endif
  lane_weighted_sums_portable(rows, res, s2, update, w0, y, n, n_zero, w, sums);
}

unsigned lane_cholesky_solve(const double* sums, double* beta) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (have_avx512()) return cholesky_solve_avx512(sums, beta);
#endif
  return lane_cholesky_solve_portable(sums, beta);
}

void lane_relative_change(const double* beta, double* prev, double* delta) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (have_avx512()) return relative_change_avx512(beta, prev, delta);
#endif
  lane_relative_change_portable(beta, prev, delta);
}

void lane_residual_scan(const double* rows, const double* beta, const double* y, const double* lo, const double* hi,
                        std::size_t n, std::size_t n_zero, double* res, BracketScan& scan) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (have_avx512()) return residual_scan_avx512(rows, beta, y, lo, hi, n, n_zero, res, scan);
#endif
  lane_residual_scan_portable(rows, beta, y, lo, hi, n, n_zero, res, scan);
}

}  // namespace taloqen::dti_kernels
