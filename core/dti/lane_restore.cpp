#include "core/dti/lane_restore.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/dti/kernels/restore_kernels.hpp"
#include "core/dti/voxel_restore.hpp"

namespace taloqen {

namespace {
constexpr std::size_t L = dti_kernels::kLanes;
// Half-widths of the bracket (relative to its centre) in which a median is looked for first:
// around the previous voxel's first median for a voxel's first median, and, before a median
// has moved, as if it had moved by kFirstStep of itself. Any width gives the same median;
// these make the bracket hold it, with few values besides, most often on typical data.
constexpr double kFirstWidth = 0.15;
constexpr double kFirstStep = 0.1;
// Later brackets are twice as wide as the median's last move, within these fractions of it.
constexpr double kMinWidth = 1e-2, kMaxWidth = 0.5;
}  // namespace

void RestoreLaneScratch::resize(std::size_t n) {
  for (auto* v : {&y, &w0, &w}) v->assign_zero(n * L);
  res.assign_zero(2 * n * L);
  sums.assign_zero(dti_kernels::kSums * L);
  beta.assign_zero(dti_kernels::kDesignCols * L);
  prev.assign_zero(dti_kernels::kDesignCols * L);
  select_buf.assign(n + L, 0.0);
}

namespace {

template <class T>
void fit_lanes(std::span<const T* const> signals, const DtiDesign& X, const RestoreOptions& opt, RestoreLaneScratch& s,
               RestoreSink& sink, simd::Isa isa) {
  const std::size_t n = X.rows();
  if (s.select_buf.size() != n + L) s.resize(n);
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
    double median_move = 0.0;  // |change| of the median at the last iteration
  };
  std::array<Lane, L> lanes;
  std::array<double, L> s2{}, lo{}, hi{}, delta{};
  // The first median of the voxel a lane fitted last: neighbouring voxels are alike, so it
  // brackets the next voxel's first median more often than not (0 = no guess yet).
  std::array<double, L> first_median{};
  unsigned update = 0;  // lanes whose next solve uses new robust weights (others use w0)
  std::size_t next = 0;

  auto load = [&](std::size_t l) {
    lanes[l] = Lane{};
    if (next >= signals.size()) return;
    const T* sig = signals[next];
    lanes[l].voxel = static_cast<std::ptrdiff_t>(next++);
    dti_kernels::lane_load(isa, sig, X.lane_order.data(), n, opt.min_signal, l, s.y.data(), s.w0.data());
  };
  auto beta_of = [&](std::size_t l) {
    Beta b;
    for (int c = 0; c < 7; ++c) b[c] = s.beta[c * L + l];
    return b;
  };
  // The residuals alternate between two blocks: those the current weights came from, which a
  // finishing voxel's outliers are counted from, and those of the new solution.
  double* res_weighted = s.res.data();
  double* res_new = s.res.data() + n * L;
  auto finish = [&](std::size_t l, bool converged) {
    // The robust weights of the last solve, from the residuals and scale it was weighted with;
    // all 1 before the first.
    const std::uint32_t outliers = lanes[l].k > 0 ? count_outliers(res_weighted + l, L, n, s2[l], opt.outlier_threshold)
                                   : 1.0 < opt.outlier_threshold ? static_cast<std::uint32_t>(n)
                                                                 : 0u;
    sink.take(static_cast<std::size_t>(lanes[l].voxel), finish_voxel(beta_of(l), outliers, n, lanes[l].k, converged));
    load(l);
  };

  for (std::size_t l = 0; l < L; ++l) load(l);
  const std::size_t k_mid = n / 2;
  dti_kernels::BracketScan scan;
  while (std::any_of(lanes.begin(), lanes.end(), [](const Lane& a) { return a.voxel >= 0; })) {
    dti_kernels::lane_weighted_sums(isa, X.lane_rows.data(), res_weighted, s2.data(), update, s.w0.data(), s.y.data(),
                                    n, X.zero_rows, s.w.data(), s.sums.data());
    const unsigned ok = dti_kernels::lane_cholesky_solve(isa, s.sums.data(), s.beta.data());
    // The brackets of every fitting lane, whether or not it goes on: the scan of the new
    // residuals then runs ahead of the lanes' decisions instead of waiting for them.
    // Successive medians are close, so a narrow bracket around the previous one (twice as wide
    // as its last move) usually holds the next; a first median is guessed from the lane's
    // previous voxel, when there was one.
    for (std::size_t l = 0; l < L; ++l) {
      const Lane& a = lanes[l];
      lo[l] = hi[l] = -1.0;  // nothing to scan for
      if (a.voxel < 0) continue;
      if (a.k > 0) {
        const double half = std::clamp(2.0 * a.median_move, kMinWidth * a.prev_median, kMaxWidth * a.prev_median);
        lo[l] = a.prev_median - half;
        hi[l] = a.prev_median + half;
      } else if (first_median[l] > 0) {
        lo[l] = first_median[l] * (1.0 - kFirstWidth);
        hi[l] = first_median[l] * (1.0 + kFirstWidth);
      }
    }
    // Residuals of every lane (lanes that stop or are empty compute on stale values, harmlessly).
    dti_kernels::lane_residual_scan(isa, X.lane_rows.data(), s.beta.data(), s.y.data(), lo.data(), n, X.zero_rows,
                                    res_new, scan);
    dti_kernels::lane_relative_change(isa, s.beta.data(), s.prev.data(), delta.data());
    update = 0;
    for (std::size_t l = 0; l < L; ++l) {
      Lane& a = lanes[l];
      if (a.voxel < 0) continue;
      if (!((ok >> l) & 1u)) {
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
      update |= 1u << l;
    }
    std::swap(res_weighted, res_new);
    for (std::size_t l = 0; l < L; ++l) {
      if (!((update >> l) & 1u)) continue;
      Lane& a = lanes[l];
      const std::size_t below = scan.below[l];
      auto select_in = [&](double from, double to, std::size_t k) {
        // From the values in [from, to]; NaN when fewer than k + 1 lie there.
        const std::size_t m = dti_kernels::lane_collect(isa, res_weighted, n, l, from, to, s.select_buf.data());
        return k < m ? dti_kernels::select_nth(isa, s.select_buf.data(), m, k) : NAN;
      };
      double med;
      if (below > k_mid) {
        // Below the bracket: among the values below it only. All are finite: the solve was.
        med = select_in(0.0, std::nextafter(lo[l], -INFINITY), k_mid);
      } else if (const std::size_t kk = k_mid - below; kk < 2) {
        med = kk == 0 ? scan.min1[l] : scan.min2[l];
      } else {
        // Among the values in the bracket, or else above it (all values, without a bracket).
        const std::size_t m =
            lo[l] >= 0.0 ? dti_kernels::lane_collect(isa, res_weighted, n, l, lo[l], hi[l], s.select_buf.data()) : 0;
        med = kk < m ? dti_kernels::select_nth(isa, s.select_buf.data(), m, kk)
                     : select_in(std::nextafter(hi[l], INFINITY), INFINITY, kk - m);
      }
      if (a.k == 0) first_median[l] = med;
      a.median_move = a.k > 0 ? std::fabs(med - a.prev_median) : kFirstStep * med;
      a.prev_median = med;
      const double sigma = std::max(kMadScale * med, kMinSigma);
      s2[l] = sigma * sigma;
      ++a.k;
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
