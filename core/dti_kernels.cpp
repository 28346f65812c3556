/*
 * Inner loops of the robust tensor fit, each in a single-voxel form and in a lane form that works
 * on kLanes voxels at once from [row][lane] arrays. Per reweighting round the results pass in a
 * chain: weighted normal-equation sums over the packed design rows feed a 7×7 Cholesky solve, the
 * solved β gives residuals, their median absolute value sets the scale s2, and the weights formed
 * from s2 feed the next round's sums. The kernels keep no state between calls except the
 * CPU-feature flags cached on the first dispatch. Functions marked TQ_CLONES are built once per
 * instruction-set level, and two lane kernels also have hand-written AVX-512 bodies chosen at run
 * time.
 */
#include "core/dti_kernels.hpp"

#include <immintrin.h>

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

// Row i adds w_i·y_i times its eight design slots and w_i times its 32 product slots into one of
// two accumulator sets, alternating by row; the two sets are added only at the end.
TQ_CLONES void normal_sums(const double* rows, const double* w, const double* y, std::size_t n, double* sums) {
  // Two accumulator sets of five vectors each: one set would wait on the FMA latency every
  // row, more would not stay in registers.
  double acc[2][kRowStride] = {};
  std::size_t i = 0;
  // Rows are taken in pairs; with n = 5 the loop covers rows 0–3 and the odd row 4 goes to set 0
  // below.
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
  // Design slot 7 and product slots 36..39 are padding zeros, so only 7 and 28 values are copied
  // out, in the order of the `sums` layout.
  for (std::size_t p = 0; p < 7; ++p) sums[28 + p] = acc[0][p] + acc[1][p];
  for (std::size_t p = 0; p < 28; ++p) sums[p] = acc[0][8 + p] + acc[1][8 + p];
}

// Subtracting one column at a time keeps each inner loop on contiguous memory of the column-major
// design.
TQ_CLONES void residuals(const double* xcols, const double* beta, const double* y, std::size_t n, double* res,
                         double* absres) {
  for (std::size_t i = 0; i < n; ++i) res[i] = y[i];
  for (int c = 0; c < 7; ++c) {
    const double* col = xcols + c * n;
    const double b = beta[c];
    for (std::size_t i = 0; i < n; ++i) res[i] -= col[i] * b;
  }
  // The absolute values are stored separately so the median selection can read them directly.
  for (std::size_t i = 0; i < n; ++i) absres[i] = std::fabs(res[i]);
}

// Each weight lies in (0, 1]: a zero residual gives rho = 1, and |r| = σ with s2 = σ² gives q =
// 1/2 and rho = 0.25; s2 must be positive, since s2 = 0 with a zero residual gives 0/0.
TQ_CLONES void robust_weights(const double* res, const double* w0, double s2, std::size_t n, double* rho, double* w) {
  for (std::size_t i = 0; i < n; ++i) {
    const double q = s2 / (s2 + res[i] * res[i]);
    rho[i] = q * q;
    w[i] = w0[i] * rho[i];
  }
}

double select_nth(const double* a, std::size_t n, std::size_t k) {
  // For j, `less` counts smaller values and `tied_before` equal values at earlier positions, so
  // every element gets a distinct rank 0..n−1; with a = {3, 1, 3} and k = 2, only a[2] has rank 1
  // + 1 = 2.
  if (n <= 16) {
    // A handful of values (the usual bracket): the one with exactly k smaller values, ties
    // resolved by position, found without branches.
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
  // The pivot is always one of the elements, so at least one value equals it and each pass shrinks
  // len or returns.
  while (len > 16) {
    const double x = src[0], y = src[len / 2], z = src[len - 1];
    // Median of three without branches: with x = 5, y = 2, z = 9, min(x, y) = 2 and min(max(x, y),
    // z) = 5, so the pivot is 5.
    const double pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
    // The first pass reads `a` itself and writes to the front half; later passes alternate between
    // the halves.
    const bool reading_first_half = src >= buf && src < buf + n;
    double* less = reading_first_half ? buf + n : buf;  // write into the half we are not reading
    double* more = less + len;                    // grows downwards from the block's end
    std::size_t nl = 0, nm = 0, ne = 0;
    // Each value is written to both runs and only the counters decide which write is kept; since
    // nl + nm never exceeds the values read, the upward and downward runs cannot overwrite each
    // other's kept values.
    for (std::size_t i = 0; i < len; ++i) {
      const double v = src[i];
      less[nl] = v;
      more[-1 - static_cast<std::ptrdiff_t>(nm)] = v;
      nl += v < pivot;
      nm += v > pivot;
    }
    ne = len - nl - nm;
    // With len = 20, nl = 8 and ne = 3, k = 9 falls among the pivot copies and returns it, while k
    // = 12 continues as k = 1 in the larger-value run.
    if (k < nl) {
      src = less;
      len = nl;
    } else if (k < nl + ne) {
      return pivot;
    } else {
      k -= nl + ne;
      // The kept larger values are the last nm slots below `more`.
      src = more - nm;
      len = nm;
    }
  }
  // At most 16 values remain here, so the fixed buffer holds them and a plain sort suffices.
  double small[16];
  for (std::size_t i = 0; i < len; ++i) small[i] = src[i];
  std::sort(small, small + len);
  return small[k];
}

// Counts values below lo and inside [lo, hi] with arithmetic on comparisons instead of branches.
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

// The answer lies in the bracket exactly when below ≤ k < below + inside; with below = 45 and
// inside = 10, k = 50 becomes rank 5 among the ten bracketed values.
double select_nth_bracketed(const double* a, std::size_t n, std::size_t k, double lo, double hi, double* buf) {
  std::size_t below = 0, inside = 0;
  count_bracket(a, n, lo, hi, below, inside);
  if (below > k || k >= below + inside) return select_nth(a, n, k);
  std::size_t m = 0;
  // Every value is stored at buf[m], but m advances only for values in the bracket, so the
  // compaction has no branch and buf must have room for n values.
  for (std::size_t i = 0; i < n; ++i) {
    buf[m] = a[i];
    m += (a[i] >= lo) & (a[i] <= hi);
  }
  return select_nth(buf, m, k - below);
}

// One lane vector: GCC lowers it to whatever registers each clone has (1 zmm, 2 ymm, 4 xmm).
typedef double LaneVec __attribute__((vector_size(kLanes * sizeof(double))));
// memcpy loads and stores make no alignment demand on the lane arrays.
#define TQ_LOAD(dst, src) __builtin_memcpy(&(dst), (src), sizeof(LaneVec))
#define TQ_STORE(dst, src) __builtin_memcpy((dst), &(src), sizeof(LaneVec))

// Each row's scalar slots are broadcast against the lane vectors of w (and w·y), giving
// sums[p·kLanes + l] in the packed order of `normal_sums`; the rows are read twice, once per pass.
TQ_CLONES void lane_normal_sums(const double* rows, const double* w, const double* y, std::size_t n, double* sums) {
  // Two passes of at most 18 accumulator vectors each, so they stay in registers.
  {
    LaneVec acc[18] = {};
    for (std::size_t i = 0; i < n; ++i) {
      // Row slot 8 + q holds product q, so slots 8..25 give products 0..17.
      const double* row = rows + i * kRowStride + 8;  // products 0..17
      LaneVec wi;
      TQ_LOAD(wi, w + i * kLanes);
#pragma GCC unroll 18
      for (std::size_t p = 0; p < 18; ++p) acc[p] += wi * row[p];
    }
    for (std::size_t p = 0; p < 18; ++p) TQ_STORE(sums + p * kLanes, acc[p]);
  }
  {
    LaneVec acc[17] = {};  // products 18..27, then the seven design values
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = rows + i * kRowStride;
      LaneVec wi, yi;
      TQ_LOAD(wi, w + i * kLanes);
      TQ_LOAD(yi, y + i * kLanes);
      const LaneVec wy = wi * yi;
#pragma GCC unroll 10
      // Slots 26..35 are products 18..27, stored as sums 18..27; the design values then give sums
      // 28..34.
      for (std::size_t p = 0; p < 10; ++p) acc[p] += wi * row[26 + p];
#pragma GCC unroll 7
      for (std::size_t a = 0; a < 7; ++a) acc[10 + a] += wy * row[a];
    }
    for (std::size_t p = 0; p < 17; ++p) TQ_STORE(sums + (18 + p) * kLanes, acc[p]);
  }
}

TQ_CLONES void lane_cholesky_solve(const double* sums, double* beta, unsigned char* ok) {
  // The same factorisation as the single-voxel solve (lower Cholesky of the stabilised
  // normal matrix), written over lanes: Eigen has no batched small-matrix Cholesky.
  LaneVec a[7][7];
  std::size_t p = 0;
  // The packed lower triangle is row by row, so entry (r, c) is at r(r+1)/2 + c.
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c <= r; ++c, ++p) TQ_LOAD(a[r][c], sums + p * kLanes);
  for (int d = 0; d < 7; ++d)
    for (std::size_t l = 0; l < kLanes; ++l) {
      const double v = a[d][d][l];
      // A non-zero diagonal is raised by a relative 1e-12 (4 becomes 4 + 4e-12); a zero or NaN
      // diagonal is replaced by 1e-12.
      a[d][d][l] = (v != 0.0 && !std::isnan(v)) ? v + std::fabs(v) * 1e-12 : 1e-12;
    }
  unsigned char good[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) good[l] = 1;
  LaneVec inv[7];  // 1 / L_jj: seven divisions per lane instead of one per element
  // Column j of L: the diagonal pivot from the entries to its left, then the entries below it
  // scaled by 1/L_jj.
  for (int j = 0; j < 7; ++j) {
    LaneVec d = a[j][j];
#pragma GCC unroll 7
    for (int m = 0; m < j; ++m) d -= a[j][m] * a[j][m];
    // A non-positive or infinite pivot marks the lane as failed, and √1 is used instead so the
    // remaining arithmetic of every lane stays finite.
    for (std::size_t l = 0; l < kLanes; ++l) {
      good[l] &= static_cast<unsigned char>(d[l] > 0.0 && d[l] < INFINITY);
      d[l] = std::sqrt(d[l] > 0.0 ? d[l] : 1.0);
    }
    a[j][j] = d;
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
  // Forward substitution solves L·z = b for the right-hand side in sums[28..35).
  for (int i = 0; i < 7; ++i) {
    LaneVec v;
    TQ_LOAD(v, sums + (28 + i) * kLanes);
#pragma GCC unroll 7
    for (int m = 0; m < i; ++m) v -= a[i][m] * z[m];
    z[i] = v * inv[i];
  }
#pragma GCC unroll 7
  // Back substitution solves Lᵀ·x = z, reading Lᵀ(i, m) as a[m][i].
  for (int i = 6; i >= 0; --i) {
    LaneVec v = z[i];
#pragma GCC unroll 7
    for (int m = i + 1; m < 7; ++m) v -= a[m][i] * x[m];
    x[i] = v * inv[i];
  }
  for (int i = 0; i < 7; ++i) TQ_STORE(beta + i * kLanes, x[i]);
  // A lane is usable only when all seven pivots were valid and all seven solved values are finite.
  for (std::size_t l = 0; l < kLanes; ++l) {
    bool finite = good[l];
    for (int i = 0; i < 7; ++i) finite = finite && std::isfinite(x[i][l]);
    ok[l] = finite;
  }
}

// Reads only design slots 0..6 of each packed row; β arrives as [7][kLanes].
TQ_CLONES void lane_residuals(const double* rows, const double* beta, const double* y, std::size_t n, double* res) {
  LaneVec b[7];
  for (int c = 0; c < 7; ++c) TQ_LOAD(b[c], beta + c * kLanes);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = rows + i * kRowStride;
    LaneVec r;
    TQ_LOAD(r, y + i * kLanes);
    for (int c = 0; c < 7; ++c) r -= b[c] * row[c];
    TQ_STORE(res + i * kLanes, r);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// A vector division per row costs more than the rest of the weight update: the reciprocal
// estimate with two Newton steps is accurate to about an ulp at a fraction of the cost.
__attribute__((target("avx512f"))) static void robust_weights_avx512(const double* res, const double* w0,
                                                                      const double* s2, const unsigned char* update,
                                                                      std::size_t n, double* rho, double* w) {
  // One 512-bit vector must hold exactly one row of all lanes.
  static_assert(kLanes == 8, "one AVX-512 vector per row");
  const __m512d sv = _mm512_loadu_pd(s2);
  const __m512d two = _mm512_set1_pd(2.0);
  __mmask8 upd = 0;
  // Bit l is set for each lane to update; the masked stores below leave rho and w of the other
  // lanes as they were.
  for (std::size_t l = 0; l < kLanes; ++l) upd |= static_cast<__mmask8>((update[l] ? 1u : 0u) << l);
  for (std::size_t i = 0; i < n; ++i) {
    const __m512d r = _mm512_loadu_pd(res + i * kLanes);
    // d = r² + s2 in one fused multiply-add.
    const __m512d d = _mm512_fmadd_pd(r, r, sv);
    // The hardware estimate has about 14 correct bits and each step x·(2 − d·x) roughly doubles
    // them, so two steps pass the 53 bits of a double.
    __m512d x = _mm512_rcp14_pd(d);
    x = _mm512_mul_pd(x, _mm512_fnmadd_pd(d, x, two));
    x = _mm512_mul_pd(x, _mm512_fnmadd_pd(d, x, two));
    const __m512d q = _mm512_mul_pd(sv, x);
    const __m512d nr = _mm512_mul_pd(q, q);
    _mm512_mask_storeu_pd(rho + i * kLanes, upd, nr);
    _mm512_mask_storeu_pd(w + i * kLanes, upd, _mm512_mul_pd(_mm512_loadu_pd(w0 + i * kLanes), nr));
  }
}
#endif

// The same weights by division, skipping lanes whose update flag is clear.
void lane_robust_weights_portable(const double* res, const double* w0, const double* s2, const unsigned char* update,
                                  std::size_t n, double* rho, double* w) {
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t l = 0; l < kLanes; ++l) {
      if (!update[l]) continue;
      const double r = res[i * kLanes + l];
      const double q = s2[l] / (s2[l] + r * r);
      rho[i * kLanes + l] = q * q;
      w[i * kLanes + l] = w0[i * kLanes + l] * q * q;
    }
}

void lane_robust_weights(const double* res, const double* w0, const double* s2, const unsigned char* update,
                         std::size_t n, double* rho, double* w) {
#if defined(__x86_64__) && defined(__GNUC__)
  // The feature test runs once, on the first call, and its result is reused.
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  if (avx512) {
    robust_weights_avx512(res, w0, s2, update, n, rho, w);
    return;
  }
#endif
  lane_robust_weights_portable(res, w0, s2, update, n, rho, w);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Generic vector comparisons do not lower well to mask registers, so this one is spelled out.
__attribute__((target("avx512f,avx512dq"))) static void bracket_collect_avx512(const double* res, const double* lo,
                                                                           const double* hi, std::size_t n,
                                                                           std::size_t* below, std::size_t* inside,
                                                                           double* values) {
  static_assert(kLanes == 8, "one AVX-512 vector per row");
  const __m512d lov = _mm512_loadu_pd(lo), hiv = _mm512_loadu_pd(hi);
  const __m512i one = _mm512_set1_epi64(1);
  __m512i nb = _mm512_setzero_si512(), count = _mm512_setzero_si512();
  // Lane l starts its run of collected values at l·n, so `values` must hold kLanes·n entries.
  const __m512i base = _mm512_mullo_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0), _mm512_set1_epi64(static_cast<long long>(n)));
  for (std::size_t i = 0; i < n; ++i) {
    const __m512d a = _mm512_abs_pd(_mm512_loadu_pd(res + i * kLanes));
    const __mmask8 lt = _mm512_cmp_pd_mask(a, lov, _CMP_LT_OQ);
    const __mmask8 in = _mm512_cmp_pd_mask(a, lov, _CMP_GE_OQ) & _mm512_cmp_pd_mask(a, hiv, _CMP_LE_OQ);
    nb = _mm512_mask_add_epi64(nb, lt, nb, one);
    // Each lane appends its value to its own run values[l·n …]; no data-dependent branch.
    _mm512_mask_i64scatter_pd(values, in, _mm512_add_epi64(base, count), a, 8);
    count = _mm512_mask_add_epi64(count, in, count, one);
  }
  _mm512_storeu_si512(below, nb);
  _mm512_storeu_si512(inside, count);
}
#endif

void lane_bracket_collect_portable(const double* res, const double* lo, const double* hi, std::size_t n,
                                   std::size_t* below, std::size_t* inside, double* values) {
  // Each lane fills values[l·n …] in row order; `values` needs kLanes·n entries.
  for (std::size_t l = 0; l < kLanes; ++l) below[l] = inside[l] = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t l = 0; l < kLanes; ++l) {
      const double a = std::fabs(res[i * kLanes + l]);
      below[l] += a < lo[l];
      if (a >= lo[l] && a <= hi[l]) values[l * n + inside[l]++] = a;
    }
}

void lane_bracket_collect(const double* res, const double* lo, const double* hi, std::size_t n, std::size_t* below,
                          std::size_t* inside, double* values) {
#if defined(__x86_64__) && defined(__GNUC__)
  // The AVX-512 body also needs the DQ extension for its 64-bit integer multiply.
  static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  if (avx512) {
    bracket_collect_avx512(res, lo, hi, n, below, inside, values);
    return;
  }
#endif
  lane_bracket_collect_portable(res, lo, hi, n, below, inside, values);
}

}  // namespace taloqen::dti_kernels
