#include "core/dti/lane_restore.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/dti/kernels/restore_kernels.hpp"
#include "core/dti/voxel_restore.hpp"

namespace taloqen {

namespace {
constexpr std::size_t L = dti_kernels::kLanes;
constexpr std::size_t G = kRestoreLaneGroups;
constexpr std::size_t LG = L * G;
}  // namespace

void RestoreLaneScratch::resize(std::size_t n) {
  for (auto* v : {&y, &w0, &w, &res}) v->assign_zero(G * n * L);
  sums.assign_zero(G * dti_kernels::kSums * L);
  beta.assign_zero(G * dti_kernels::kDesignCols * L);
  prev.assign_zero(G * dti_kernels::kDesignCols * L);
  column.assign(n, 0.0);
  select_buf.assign(n + L, 0.0);
}

namespace {

template <class T>
void fit_lanes(std::span<const T* const> signals, const DtiDesign& X, const RestoreOptions& opt, RestoreLaneScratch& s,
               RestoreSink& sink, simd::Isa isa) {
  const std::size_t n = X.rows();
  if (s.column.size() != n) s.resize(n);
  if (n == 0) {
    // Nothing to weigh: every voxel takes the scalar path, which handles the empty design
    // (and reads no signal).
    RestoreScratch one;
    for (std::size_t j = 0; j < signals.size(); ++j) sink.take(j, fit_voxel_restore(nullptr, X, opt, one, isa));
    return;
  }

  struct Lane {
    std::ptrdiff_t voxel = -1;
    bool initial = true;
    std::uint32_t k = 0;
    double prev_median = 0.0;
    double median_step = 0.5;  // relative change of the median at the last iteration
  };
  // Lane l is lane l % L of group l / L; a group's arrays start at these offsets.
  const std::size_t rows_at = n * L, sums_at = dti_kernels::kSums * L, beta_at = dti_kernels::kDesignCols * L;
  std::array<Lane, LG> lanes;
  std::array<double, LG> s2{}, lo{}, hi{}, delta{};
  std::array<unsigned, G> update{}, ok{};
  std::array<dti_kernels::BracketScan, G> scan;
  std::size_t next = 0;

  auto load = [&](std::size_t l) {
    lanes[l] = Lane{};
    if (next >= signals.size()) return;
    const T* sig = signals[next];
    lanes[l].voxel = static_cast<std::ptrdiff_t>(next++);
    const std::size_t g = l / L;
    dti_kernels::lane_load(isa, sig, X.lane_order.data(), n, opt.min_signal, l % L, s.y.data() + g * rows_at,
                           s.w0.data() + g * rows_at);
  };
  auto beta_of = [&](std::size_t l) {
    Beta b;
    const double* beta = s.beta.data() + (l / L) * beta_at;
    for (int c = 0; c < 7; ++c) b[c] = beta[c * L + l % L];
    return b;
  };
  auto finish = [&](std::size_t l, bool converged) {
    // The robust weights of the last solve, from the residuals and scale it was weighted with
    // (still in place: residuals are recomputed only after this check); none before the first.
    const double* res = s.res.data() + (l / L) * rows_at;
    for (std::size_t i = 0; i < n; ++i) {
      const double r = res[i * L + l % L], q = s2[l] / (s2[l] + r * r);
      s.column[i] = lanes[l].k > 0 ? q * q : 1.0;
    }
    sink.take(static_cast<std::size_t>(lanes[l].voxel),
              finish_voxel(beta_of(l), s.column.data(), n, opt, lanes[l].k, converged));
    load(l);
  };
  auto group_busy = [&](std::size_t g) {
    for (std::size_t l = g * L; l < (g + 1) * L; ++l)
      if (lanes[l].voxel >= 0) return true;
    return false;
  };

  for (std::size_t l = 0; l < LG; ++l) load(l);
  const std::size_t k_mid = n / 2;
  std::array<bool, G> busy{};
  for (;;) {
    bool any = false;
    for (std::size_t g = 0; g < G; ++g) any |= busy[g] = group_busy(g);
    if (!any) break;
    // The groups' sums, then their solves back to back: each solve is one long chain of
    // dependent operations, and the processor runs the groups' chains side by side.
    for (std::size_t g = 0; g < G; ++g)
      if (busy[g])
        dti_kernels::lane_weighted_sums(isa, X.lane_rows.data(), s.res.data() + g * rows_at, s2.data() + g * L,
                                        update[g], s.w0.data() + g * rows_at, s.y.data() + g * rows_at, n,
                                        X.zero_rows, s.w.data() + g * rows_at, s.sums.data() + g * sums_at);
    for (std::size_t g = 0; g < G; ++g)
      if (busy[g]) ok[g] = dti_kernels::lane_cholesky_solve(isa, s.sums.data() + g * sums_at, s.beta.data() + g * beta_at);
    for (std::size_t g = 0; g < G; ++g)
      if (busy[g])
        dti_kernels::lane_relative_change(isa, s.beta.data() + g * beta_at, s.prev.data() + g * beta_at,
                                          delta.data() + g * L);
    update.fill(0);
    for (std::size_t l = 0; l < LG; ++l) {
      Lane& a = lanes[l];
      lo[l] = hi[l] = -1.0;  // a lane without new weights to find scans nothing
      if (a.voxel < 0) continue;
      if (!((ok[l / L] >> (l % L)) & 1u)) {
        sink.take(static_cast<std::size_t>(a.voxel), zero_result(n));
        load(l);
        continue;
      }
      if (a.initial) {
        a.initial = false;
      } else if (delta[l] < opt.tol) {
        finish(l, true);
        continue;
      }
      if (a.k == opt.max_iter) {
        finish(l, false);
        continue;
      }
      update[l / L] |= 1u << (l % L);
      // Successive medians are close, so a narrow bracket around the previous one (twice as
      // wide as its last move) usually holds the next. The first has no such guess.
      if (a.k > 0) {
        const double width = std::clamp(2.0 * a.median_step, 1e-2, 0.5);
        lo[l] = a.prev_median * (1.0 - width);
        hi[l] = a.prev_median * (1.0 + width);
      }
    }
    for (std::size_t g = 0; g < G; ++g) {
      if (!update[g]) continue;
      // Residuals of every lane (lanes without new weights compute on stale values, harmlessly).
      dti_kernels::lane_residual_scan(isa, X.lane_rows.data(), s.beta.data() + g * beta_at, s.y.data() + g * rows_at,
                                      lo.data() + g * L, hi.data() + g * L, n, X.zero_rows,
                                      s.res.data() + g * rows_at, scan[g]);
      const dti_kernels::BracketScan& sc = scan[g];
      const double* res = s.res.data() + g * rows_at;
      for (std::size_t j = 0; j < L; ++j) {
        if (!((update[g] >> j) & 1u)) continue;
        const std::size_t l = g * L + j;
        Lane& a = lanes[l];
        const std::size_t below = sc.below[j], inside = sc.inside[j];
        double med;
        if (below <= k_mid && k_mid < below + inside) {
          const std::size_t kk = k_mid - below;
          // Sorted, the bracket holds min1 ≤ min2 ≤ … ≤ max1.
          if (kk == 0) {
            med = sc.min1[j];
          } else if (kk + 1 == inside) {
            med = sc.max1[j];
          } else if (kk == 1) {
            med = sc.min2[j];
          } else {
            const std::size_t m = dti_kernels::lane_collect(isa, res, n, j, lo[l], hi[l], s.select_buf.data());
            med = dti_kernels::select_nth(isa, s.select_buf.data(), m, kk);
          }
        } else {
          // The median lies on one side of the bracket (every residual is above an empty one):
          // select among the residuals of that side only. All are finite: the solve was.
          const bool low = below > k_mid;
          const std::size_t first = low ? 0 : below + inside;
          const std::size_t m =
              low ? dti_kernels::lane_collect(isa, res, n, j, 0.0, std::nextafter(lo[l], -INFINITY), s.select_buf.data())
                  : dti_kernels::lane_collect(isa, res, n, j, std::nextafter(hi[l], INFINITY), INFINITY,
                                              s.select_buf.data());
          med = k_mid - first < m ? dti_kernels::select_nth(isa, s.select_buf.data(), m, k_mid - first) : NAN;
        }
        a.median_step = a.k > 0 && a.prev_median > 0 ? std::fabs(med - a.prev_median) / a.prev_median : 0.5;
        a.prev_median = med;
        const double sigma = std::max(kMadScale * med, kMinSigma);
        s2[l] = sigma * sigma;
        ++a.k;
      }
    }
  }
}

}  // namespace

void fit_restore_lanes(std::span<const double* const> signals, const DtiDesign& X, const RestoreOptions& opt,
                       RestoreLaneScratch& scratch, RestoreSink& sink, simd::Isa isa) {
  fit_lanes(signals, X, opt, scratch, sink, isa);
}

void fit_restore_lanes(std::span<const float* const> signals, const DtiDesign& X, const RestoreOptions& opt,
                       RestoreLaneScratch& scratch, RestoreSink& sink, simd::Isa isa) {
  fit_lanes(signals, X, opt, scratch, sink, isa);
}

}  // namespace taloqen
