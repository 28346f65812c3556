// The RESTORE kernels at the AVX-512 level (x86-64-v4): hand-written lane kernels (one zmm
// register holds a row of all eight lanes), vector partitions for the median, and the plain
// single-voxel bodies with fused multiply-adds.
#include "core/dti/kernels/restore_kernels_generic.hpp"
#include "core/dti/kernels/restore_kernels_isa.hpp"

#if TQ_HAVE_X86_KERNELS

#include <immintrin.h>

#include <cmath>
#include <vector>

TQ_BEGIN_TARGET_AVX512

namespace taloqen::dti_kernels::avx512 {

static_assert(kLanes == 8, "one AVX-512 vector per lane row");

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

namespace {

// GCC's unmasked forms of these take _mm512_undefined_pd() as their merge source, which
// -Wuninitialized reports wherever they are inlined; the all-lanes masked forms are the same
// instructions.
constexpr __mmask8 kAll = 0xff;
inline __m512d sqrt_pd(__m512d x) { return _mm512_maskz_sqrt_pd(kAll, x); }
inline __m512d max_pd(__m512d a, __m512d b) { return _mm512_maskz_max_pd(kAll, a, b); }
inline __m512d min_pd(__m512d a, __m512d b) { return _mm512_maskz_min_pd(kAll, a, b); }
inline __m512d rcp14_pd(__m512d x) { return _mm512_maskz_rcp14_pd(kAll, x); }
inline __m512d rsqrt14_pd(__m512d x) { return _mm512_maskz_rsqrt14_pd(kAll, x); }
inline __m512d permutexvar_pd(__m512i idx, __m512d x) { return _mm512_maskz_permutexvar_pd(kAll, idx, x); }

double median_of_three(double x, double y, double z) { return std::max(std::min(x, y), std::min(std::max(x, y), z)); }

// The lanes of a block of eight that hold one of the `remaining` values (all when 8 or more).
__mmask8 block_mask(std::size_t remaining) {
  return remaining >= 8 ? kAll : static_cast<__mmask8>((1u << remaining) - 1);
}

// The k-th smallest of at most eight values, all ranked at once: each value is compared with
// the seven rotations of the vector, counting the values below it and the equal ones at lower
// positions; the one of rank k is the answer.
double select_eight(const double* a, std::size_t n, std::size_t k) {
  const __mmask8 valid = block_mask(n);
  const __m512d v = _mm512_mask_loadu_pd(_mm512_set1_pd(INFINITY), valid, a);
  const __m512i lane = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0), one = _mm512_set1_epi64(1);
  __m512i rank = _mm512_setzero_si512();
#pragma GCC unroll 7
  for (int r = 1; r < 8; ++r) {
    // u_j = v_(j+r mod 8), at a lower position when j ≥ 8 − r
    const __m512i at = _mm512_and_si512(_mm512_add_epi64(lane, _mm512_set1_epi64(r)), _mm512_set1_epi64(7));
    const __m512d u = permutexvar_pd(at, v);
    const __mmask8 earlier = static_cast<__mmask8>(0xff << (8 - r));
    const __mmask8 counted = _mm512_cmp_pd_mask(u, v, _CMP_LT_OQ) | _mm512_mask_cmp_pd_mask(earlier, u, v, _CMP_EQ_OQ);
    rank = _mm512_mask_add_epi64(rank, counted, rank, one);
  }
  const __mmask8 hit = _mm512_mask_cmpeq_epi64_mask(valid, rank, _mm512_set1_epi64(static_cast<long long>(k)));
  return a[__builtin_ctz(hit)];
}

// `select_small` with two comparisons per candidate against all (at most 16) values at once.
double select_small(const double* a, std::size_t n, std::size_t k) {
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
double select_partitioned(const double* a, std::size_t n, std::size_t k) {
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
  return len > 8 ? select_small(src, len, k) : select_eight(src, len, k);
}

// The weight of the new robust scale for one row of lanes. A vector division per row would
// cost as much as the sums, so it uses the reciprocal estimate with two Newton steps
// (accurate to about an ulp).
inline __m512d robust_weight(const double* res, const double* w0, std::size_t i, __m512d sv, __mmask8 upd) {
  const __m512d two = _mm512_set1_pd(2.0);
  const __m512d w = _mm512_loadu_pd(w0 + i * kLanes);
  const __m512d r = _mm512_loadu_pd(res + i * kLanes);
  const __m512d d = _mm512_fmadd_pd(r, r, sv);
  __m512d x = rcp14_pd(d);
  x = _mm512_mul_pd(x, _mm512_fnmadd_pd(d, x, two));
  x = _mm512_mul_pd(x, _mm512_fnmadd_pd(d, x, two));
  const __m512d q = _mm512_mul_pd(sv, x);
  return _mm512_mask_mul_pd(w, upd, w, _mm512_mul_pd(q, q));
}

}  // namespace

void lane_weighted_sums(const double* rows, const double* res, const double* s2, unsigned update, const double* w0,
                        const double* y, std::size_t n, std::size_t n_zero, double* wbuf, double* sums) {
  const __m512d sv = _mm512_loadu_pd(s2);
  const __mmask8 upd = static_cast<__mmask8>(update);
  // The weights and the 22 sums of XᵀWX in one pass (their accumulators and the weight's
  // temporaries just fit the 32 registers), then the seven of XᵀWy from the stored weights.
  // The b = 0 rows add to Σw and Σw·y only; every sum runs over the rows in order.
  __m512d sw = _mm512_setzero_pd();
  for (std::size_t i = 0; i < n_zero; ++i) {
    const __m512d w = robust_weight(res, w0, i, sv, upd);
    _mm512_storeu_pd(wbuf + i * kLanes, w);
    sw = _mm512_add_pd(sw, w);
  }
  {
    constexpr std::size_t kCount = kDesignCols + kQuarticCount;
    __m512d acc[kCount];
    acc[0] = sw;
#pragma GCC unroll 22
    for (std::size_t p = 1; p < kCount; ++p) acc[p] = _mm512_setzero_pd();
    for (std::size_t i = n_zero; i < n; ++i) {
      const double* row = rows + i * kRowStride;
      const __m512d w = robust_weight(res, w0, i, sv, upd);
      _mm512_storeu_pd(wbuf + i * kLanes, w);
      acc[0] = _mm512_add_pd(acc[0], w);
#pragma GCC unroll 6
      for (std::size_t c = 1; c < kDesignCols; ++c) acc[c] = _mm512_fmadd_pd(w, _mm512_set1_pd(row[c]), acc[c]);
#pragma GCC unroll 15
      for (std::size_t j = 0; j < kQuarticCount; ++j)
        acc[kSumQuartic + j] = _mm512_fmadd_pd(w, _mm512_set1_pd(row[kRowQuartic + j]), acc[kSumQuartic + j]);
    }
#pragma GCC unroll 22
    for (std::size_t p = 0; p < kCount; ++p) _mm512_storeu_pd(sums + p * kLanes, acc[p]);
  }
  {
    __m512d acc[kDesignCols];
    acc[0] = _mm512_setzero_pd();
    for (std::size_t i = 0; i < n_zero; ++i)
      acc[0] = _mm512_add_pd(acc[0], _mm512_mul_pd(_mm512_loadu_pd(wbuf + i * kLanes), _mm512_loadu_pd(y + i * kLanes)));
#pragma GCC unroll 7
    for (std::size_t c = 1; c < kDesignCols; ++c) acc[c] = _mm512_setzero_pd();
    for (std::size_t i = n_zero; i < n; ++i) {
      const double* row = rows + i * kRowStride;
      const __m512d wy = _mm512_mul_pd(_mm512_loadu_pd(wbuf + i * kLanes), _mm512_loadu_pd(y + i * kLanes));
      acc[0] = _mm512_add_pd(acc[0], wy);
#pragma GCC unroll 6
      for (std::size_t c = 1; c < kDesignCols; ++c) acc[c] = _mm512_fmadd_pd(wy, _mm512_set1_pd(row[c]), acc[c]);
    }
#pragma GCC unroll 7
    for (std::size_t c = 0; c < kDesignCols; ++c) _mm512_storeu_pd(sums + (kSumRhs + c) * kLanes, acc[c]);
  }
}

unsigned lane_cholesky_solve(const double* sums, double* beta) {
  // Fully unrolled so that the factor stays in registers: its pivots form one chain of seven
  // reciprocal square roots, and anything between them (loop control, stack round trips)
  // lengthens it.
  __m512d a[7][7];
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r)
#pragma GCC unroll 7
    for (int c = 0; c <= r; ++c) {
      const SumSource src = kLowerSource[r * (r + 1) / 2 + c];
      const __m512d v = _mm512_loadu_pd(sums + src.sum * kLanes);
      a[r][c] = src.scale == 1.0 ? v : _mm512_mul_pd(v, _mm512_set1_pd(src.scale));
    }
  const __m512d tiny = _mm512_set1_pd(kStabiliser), one = _mm512_set1_pd(1.0), inf = _mm512_set1_pd(INFINITY);
  __mmask8 good = 0xff;
  __m512d inv[7];
#pragma GCC unroll 7
  for (int j = 0; j < 7; ++j) {
    // Stabilise the diagonal: v + |v|·1e-12, or exactly 1e-12 where v is 0 or NaN.
    const __m512d v = a[j][j];
    const __mmask8 usable = _mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_NEQ_OQ);
    __m512d d = _mm512_mask_blend_pd(usable, tiny, _mm512_fmadd_pd(_mm512_abs_pd(v), tiny, v));
#pragma GCC unroll 7
    for (int m = 0; m < j; ++m) d = _mm512_fnmadd_pd(a[j][m], a[j][m], d);
    const __mmask8 positive = _mm512_cmp_pd_mask(d, _mm512_setzero_pd(), _CMP_GT_OQ);
    good &= positive & _mm512_cmp_pd_mask(d, inf, _CMP_LT_OQ);
    // 1/√d from the estimate and two Newton steps (about an ulp): a square root then a
    // division would make the chain of pivots the solve's longest wait. Lanes whose pivot is
    // near the bottom of the range, where the estimate flushes, take the exact path; those
    // without a positive pivot fail and carry what the estimate gives (inf or NaN) to their
    // own results only.
    const __m512d h = _mm512_mul_pd(d, _mm512_set1_pd(0.5)), c15 = _mm512_set1_pd(1.5);
    __m512d y = rsqrt14_pd(d);
    y = _mm512_mul_pd(y, _mm512_fnmadd_pd(h, _mm512_mul_pd(y, y), c15));
    y = _mm512_mul_pd(y, _mm512_fnmadd_pd(h, _mm512_mul_pd(y, y), c15));
    const __mmask8 tiny_pivot = _mm512_mask_cmp_pd_mask(positive, d, _mm512_set1_pd(1e-290), _CMP_LT_OQ);
    if (tiny_pivot) y = _mm512_mask_div_pd(y, tiny_pivot, one, sqrt_pd(d));
    inv[j] = y;
#pragma GCC unroll 7
    for (int i = j + 1; i < 7; ++i) {
      __m512d t = a[i][j];
#pragma GCC unroll 7
      for (int m = 0; m < j; ++m) t = _mm512_fnmadd_pd(a[i][m], a[j][m], t);
      a[i][j] = _mm512_mul_pd(t, inv[j]);
    }
  }
  __m512d z[7], x[7];
#pragma GCC unroll 7
  for (int i = 0; i < 7; ++i) {
    __m512d t = _mm512_loadu_pd(sums + (kSumRhs + i) * kLanes);
#pragma GCC unroll 7
    for (int m = 0; m < i; ++m) t = _mm512_fnmadd_pd(a[i][m], z[m], t);
    z[i] = _mm512_mul_pd(t, inv[i]);
  }
#pragma GCC unroll 7
  for (int i = 6; i >= 0; --i) {
    __m512d t = z[i];
#pragma GCC unroll 7
    for (int m = i + 1; m < 7; ++m) t = _mm512_fnmadd_pd(a[m][i], x[m], t);
    x[i] = _mm512_mul_pd(t, inv[i]);
  }
#pragma GCC unroll 7
  for (int i = 0; i < 7; ++i) {
    _mm512_storeu_pd(beta + i * kLanes, x[i]);
    // Finite: |x| < inf is false for both infinities and NaN.
    good &= _mm512_cmp_pd_mask(_mm512_abs_pd(x[i]), inf, _CMP_LT_OQ);
  }
  return good;
}

void lane_residual_scan(const double* rows, const double* beta, const double* y, const double* lo, std::size_t n,
                        std::size_t n_zero, double* res, BracketScan& scan) {
  __m512d b[7];
  for (int c = 0; c < 7; ++c) b[c] = _mm512_loadu_pd(beta + c * kLanes);
  const __m512d lov = _mm512_loadu_pd(lo);
  const __m512i one = _mm512_set1_epi64(1);
  __m512i ge = _mm512_setzero_si512();  // values at least lo
  __m512d mn1 = _mm512_set1_pd(INFINITY), mn2 = mn1;
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = rows + i * kRowStride;
    __m512d r = _mm512_fnmadd_pd(b[0], _mm512_set1_pd(row[0]), _mm512_loadu_pd(y + i * kLanes));
    if (i >= n_zero) {  // rows with zero tensor columns end here
#pragma GCC unroll 6
      for (int c = 1; c < 7; ++c) r = _mm512_fnmadd_pd(b[c], _mm512_set1_pd(row[c]), r);
    }
    _mm512_storeu_pd(res + i * kLanes, r);
    const __m512d a = _mm512_abs_pd(r);
    const __mmask8 at_least = _mm512_cmp_pd_mask(a, lov, _CMP_GE_OQ);
    ge = _mm512_mask_add_epi64(ge, at_least, ge, one);
    // The two smallest values at least lo, kept sorted without branches.
    mn2 = _mm512_mask_max_pd(mn2, at_least, mn1, min_pd(mn2, a));
    mn1 = _mm512_mask_min_pd(mn1, at_least, mn1, a);
  }
  _mm512_storeu_si512(scan.below, _mm512_sub_epi64(_mm512_set1_epi64(static_cast<long long>(n)), ge));
  _mm512_storeu_pd(scan.min1, mn1);
  _mm512_storeu_pd(scan.min2, mn2);
}

void lane_relative_change(const double* beta, double* prev, double* delta) {
  __m512d diff = _mm512_setzero_pd(), norm = _mm512_setzero_pd();
  for (std::size_t c = 1; c < 7; ++c) {
    const __m512d b = _mm512_loadu_pd(beta + c * kLanes);
    const __m512d d = _mm512_sub_pd(b, _mm512_loadu_pd(prev + c * kLanes));
    diff = _mm512_fmadd_pd(d, d, diff);
    norm = _mm512_fmadd_pd(b, b, norm);
  }
  const __m512d den = max_pd(sqrt_pd(norm), _mm512_set1_pd(kNormFloor));
  _mm512_storeu_pd(delta, _mm512_div_pd(sqrt_pd(diff), den));
  for (std::size_t c = 0; c < 7; ++c) _mm512_storeu_pd(prev + c * kLanes, _mm512_loadu_pd(beta + c * kLanes));
}

#if defined(TQ_HAVE_MVEC)
extern "C" __m512d _ZGVeN8v_log(__m512d);  // glibc libmvec: log of eight doubles

namespace {
// Clamps, logs and squares eight signals of rows i.. and stores them into the lane.
inline void store_lane_rows(__m512d v, __mmask8 valid, std::size_t i, std::size_t lane, double min_signal, double* y,
                            double* w0) {
  const __m512i stride = _mm512_mullo_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0), _mm512_set1_epi64(kLanes));
  // max(x, lo) gives its second operand when x is NaN.
  v = max_pd(v, _mm512_set1_pd(min_signal));
  const __m512i at = _mm512_add_epi64(stride, _mm512_set1_epi64(static_cast<long long>(i * kLanes + lane)));
  _mm512_mask_i64scatter_pd(y, valid, at, _ZGVeN8v_log(v), 8);
  _mm512_mask_i64scatter_pd(w0, valid, at, _mm512_mul_pd(v, v), 8);
}
}  // namespace

void lane_load(const double* signal, const std::size_t* order, std::size_t n, double min_signal, std::size_t lane,
               double* y, double* w0) {
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 valid = block_mask(n - i);
    const __m512i from = _mm512_maskz_loadu_epi64(valid, order + i);
    store_lane_rows(_mm512_mask_i64gather_pd(_mm512_setzero_pd(), valid, from, signal, 8), valid, i, lane, min_signal,
                    y, w0);
  }
}

void lane_load(const float* signal, const std::size_t* order, std::size_t n, double min_signal, std::size_t lane,
               double* y, double* w0) {
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 valid = block_mask(n - i);
    const __m512i from = _mm512_maskz_loadu_epi64(valid, order + i);
    const __m256 f = _mm512_mask_i64gather_ps(_mm256_setzero_ps(), valid, from, signal, 4);
    store_lane_rows(_mm512_cvtps_pd(f), valid, i, lane, min_signal, y, w0);
  }
}
#endif

std::size_t lane_collect(const double* res, std::size_t n, std::size_t lane, double lo, double hi, double* out) {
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
namespace {
// The smallest (or largest) of a[0..n): a median just outside its bracket is the extreme of
// the values on that side, found in one pass instead of a selection.
double extreme(const double* a, std::size_t n, bool largest) {
  __m512d e = _mm512_set1_pd(largest ? -INFINITY : INFINITY);
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 valid = block_mask(n - i);
    const __m512d v = _mm512_mask_loadu_pd(e, valid, a + i);
    e = largest ? max_pd(e, v) : min_pd(e, v);
  }
  return largest ? _mm512_reduce_max_pd(e) : _mm512_reduce_min_pd(e);
}
}  // namespace

double select_nth(const double* a, std::size_t n, std::size_t k) {
  if (n > 8 && (k == 0 || k + 1 == n)) return extreme(a, n, k != 0);
  return n > 16 ? select_partitioned(a, n, k) : n > 8 ? select_small(a, n, k) : select_eight(a, n, k);
}

}  // namespace taloqen::dti_kernels::avx512

TQ_END_TARGET

#endif
