#pragma once
// Internal: the RESTORE kernels written once in plain C++ over lane vectors, for every
// instruction set. These bodies are always inlined into the variant of each instruction set's
// translation unit, where the compiler lowers them to that set's registers (one zmm, two ymm
// or four xmm per lane vector) and fuses multiply-adds where the set has them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/dti/kernels/layout.hpp"

#define TQ_INLINE_BODY [[gnu::always_inline]] inline

namespace taloqen::dti_kernels::generic {

/// One lane vector: the compiler lowers it to whatever registers each variant has.
typedef double LaneVec __attribute__((vector_size(kLanes * sizeof(double))));

TQ_INLINE_BODY void load(LaneVec& dst, const double* src) { __builtin_memcpy(&dst, src, sizeof(LaneVec)); }
TQ_INLINE_BODY void store(double* dst, const LaneVec& src) { __builtin_memcpy(dst, &src, sizeof(LaneVec)); }

/// Adds one weighted row to an accumulator set: the 24 w-weighted values and the first 8
/// w·y-weighted ones.
TQ_INLINE_BODY void add_row(double* acc, const double* row, double wi, double wyi) {
  for (std::size_t p = 0; p < kRowStride; ++p) acc[p] += wi * row[p];
  for (std::size_t p = 0; p < 8; ++p) acc[kRowStride + p] += wyi * row[p];
}

TQ_INLINE_BODY void normal_sums(const double* rows, const double* w, const double* y, std::size_t n, double* sums) {
  // Two accumulator sets (so successive rows do not wait on each other's additions), each
  // four whole vectors.
  double acc[2][kRowStride + 8] = {};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    add_row(acc[0], rows + i * kRowStride, w[i], w[i] * y[i]);
    add_row(acc[1], rows + (i + 1) * kRowStride, w[i + 1], w[i + 1] * y[i + 1]);
  }
  if (i < n) add_row(acc[0], rows + i * kRowStride, w[i], w[i] * y[i]);
  for (std::size_t p = 0; p < kDesignCols; ++p) sums[kSumDesign + p] = acc[0][p] + acc[1][p];
  for (std::size_t j = 0; j < kQuarticCount; ++j)
    sums[kSumQuartic + j] = acc[0][kRowQuartic + j] + acc[1][kRowQuartic + j];
  for (std::size_t p = 0; p < kDesignCols; ++p) sums[kSumRhs + p] = acc[0][kRowStride + p] + acc[1][kRowStride + p];
}

TQ_INLINE_BODY void residuals(const double* xcols, const double* beta, const double* y, std::size_t n, double* res,
                              double* absres) {
  for (std::size_t i = 0; i < n; ++i) res[i] = y[i];
  for (std::size_t c = 0; c < kDesignCols; ++c) {
    const double* col = xcols + c * n;
    const double b = beta[c];
    for (std::size_t i = 0; i < n; ++i) res[i] -= col[i] * b;
  }
  for (std::size_t i = 0; i < n; ++i) absres[i] = std::fabs(res[i]);
}

TQ_INLINE_BODY void robust_weights(const double* res, const double* w0, double s2, std::size_t n, double* rho,
                                   double* w) {
  for (std::size_t i = 0; i < n; ++i) {
    const double q = s2 / (s2 + res[i] * res[i]);
    rho[i] = q * q;
    w[i] = w0[i] * rho[i];
  }
}

TQ_INLINE_BODY void count_bracket(const double* a, std::size_t n, double lo, double hi, std::size_t& below,
                                  std::size_t& inside) {
  std::size_t b = 0, in = 0;
  for (std::size_t i = 0; i < n; ++i) {
    b += a[i] < lo;
    in += (a[i] >= lo) & (a[i] <= hi);
  }
  below = b;
  inside = in;
}

TQ_INLINE_BODY void lane_weighted_sums(const double* rows, const double* res, const double* s2, unsigned update,
                                       const double* w0, const double* y, std::size_t n, double* w, double* sums) {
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
    LaneVec acc[kDesignCols + kFirstPassQuartic] = {};
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = rows + i * kRowStride;
      LaneVec wi;
      load(wi, w + i * kLanes);
      acc[0] += wi;
#pragma GCC unroll 7
      for (std::size_t p = 1; p < kDesignCols; ++p) acc[p] += wi * row[p];
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kFirstPassQuartic; ++j) acc[kSumQuartic + j] += wi * row[kRowQuartic + j];
    }
    for (std::size_t p = 0; p < kDesignCols + kFirstPassQuartic; ++p) store(sums + p * kLanes, acc[p]);
  }
  {
    constexpr std::size_t kRest = kQuarticCount - kFirstPassQuartic;  // then the seven w·y sums
    LaneVec acc[kRest + kDesignCols] = {};
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = rows + i * kRowStride;
      LaneVec wi, yi;
      load(wi, w + i * kLanes);
      load(yi, y + i * kLanes);
      const LaneVec wy = wi * yi;
#pragma GCC unroll 7
      for (std::size_t j = 0; j < kRest; ++j) acc[j] += wi * row[kRowQuartic + kFirstPassQuartic + j];
      acc[kRest] += wy;
#pragma GCC unroll 6
      for (std::size_t c = 1; c < kDesignCols; ++c) acc[kRest + c] += wy * row[c];
    }
    for (std::size_t p = 0; p < kRest + kDesignCols; ++p)
      store(sums + (kSumQuartic + kFirstPassQuartic + p) * kLanes, acc[p]);
  }
}

TQ_INLINE_BODY unsigned lane_cholesky_solve(const double* sums, double* beta) {
  // The same factorisation as the single-voxel solve (lower Cholesky of the stabilised
  // normal matrix), written over lanes: Eigen has no batched small-matrix Cholesky.
  LaneVec a[7][7], rhs[7];
  std::size_t p = 0;
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c <= r; ++c, ++p) {
      load(a[r][c], sums + kLowerSource[p].sum * kLanes);
      a[r][c] *= kLowerSource[p].scale;
    }
  for (std::size_t c = 0; c < kDesignCols; ++c) load(rhs[c], sums + (kSumRhs + c) * kLanes);
  for (int d = 0; d < 7; ++d)
    for (std::size_t l = 0; l < kLanes; ++l) {
      const double v = a[d][d][l];
      a[d][d][l] = (v != 0.0 && !std::isnan(v)) ? v + std::fabs(v) * kStabiliser : kStabiliser;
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
  for (int i = 0; i < 7; ++i) store(beta + i * kLanes, x[i]);
  for (std::size_t l = 0; l < kLanes; ++l)
    for (int i = 0; i < 7; ++i)
      if (!std::isfinite(x[i][l])) good &= ~(1u << l);
  return good;
}

TQ_INLINE_BODY void lane_residual_scan(const double* rows, const double* beta, const double* y, const double* lo,
                                       std::size_t n, double* res, BracketScan& scan) {
  LaneVec b[7];
  for (int c = 0; c < 7; ++c) load(b[c], beta + c * kLanes);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = rows + i * kRowStride;
    LaneVec r;
    load(r, y + i * kLanes);
    for (int c = 0; c < 7; ++c) r -= b[c] * row[c];
    store(res + i * kLanes, r);
  }
  for (std::size_t l = 0; l < kLanes; ++l) {
    std::uint64_t below = 0;
    double mn1 = INFINITY, mn2 = INFINITY;
    for (std::size_t i = 0; i < n; ++i) {
      const double a = std::fabs(res[i * kLanes + l]);
      below += a < lo[l];
      if (a >= lo[l]) {
        mn2 = std::max(mn1, std::min(mn2, a));
        mn1 = std::min(mn1, a);
      }
    }
    scan.below[l] = below;
    scan.min1[l] = mn1;
    scan.min2[l] = mn2;
  }
}

}  // namespace taloqen::dti_kernels::generic

#undef TQ_INLINE_BODY
