/*
 * Runs the robust reweighted tensor fit on many voxels with kLanes of them in flight: each lane
 * holds one voxel, and when that voxel converges, reaches the iteration cap or fails its solve,
 * its result is written to `out` and the lane is refilled with the next signal. Each round solves
 * all lanes together, tests each lane's change in β, forms residuals, takes each lane's median
 * absolute residual as the robust scale and reweighs. The scratch holds [row][lane] arrays reused
 * across calls and is resized only when the number of measurements changes.
 */
#include "core/dti_lanes.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/dti_kernels.hpp"

namespace taloqen {

namespace {
constexpr std::size_t L = kRestoreLanes;
}  // namespace

// Per-lane arrays hold n·L values and `sums` holds 35·L in the kernels' layout; `column` holds one
// lane's n values.
void RestoreLaneScratch::resize(std::size_t n) {
  for (auto* v : {&y, &w0, &w, &rho, &res}) v->assign(n * L, 0.0);
  sums.assign(35 * L, 0.0);
  beta.assign(7 * L, 0.0);
  column.assign(n, 0.0);
  bracketed.assign(n * L, 0.0);
  select_buf.assign(n, 0.0);
}

void fit_restore_lanes(std::span<const double* const> signals, const DtiDesign& X, const RestoreOptions& opt,
                       RestoreLaneScratch& s, std::span<DtiVoxelResult> out) {
  const std::size_t n = X.rows();
  // The size of `column` records the n the scratch was last sized for.
  if (s.column.size() != n) s.resize(n);
  if (n == 0) {
    // Nothing to weigh: every voxel takes the scalar path (it handles the empty design).
    RestoreScratch one;
    for (std::size_t j = 0; j < signals.size(); ++j) out[j] = fit_voxel_restore(signals[j], X, opt, one);
    return;
  }

  // voxel = −1 marks an empty lane; k counts the reweightings done for the current voxel.
  struct Lane {
    std::ptrdiff_t voxel = -1;
    bool initial = true;
    bool needs_weights = false;
    std::uint32_t k = 0;
    double prev_median = 0.0;
    double median_step = 0.5;  // relative change of the median at the last iteration
    Beta beta{};
  };
  std::array<Lane, L> lanes;
  std::array<double, L> s2{};
  std::array<unsigned char, L> ok{};
  std::size_t next = 0;

  // Signals that are NaN or below min_signal become min_signal before the log; the fit starts with
  // weights signal² and rho = 1.
  auto load = [&](std::size_t l) {
    if (next >= signals.size()) {
      lanes[l].voxel = -1;
      return;
    }
    const double* sig = signals[next];
    lanes[l] = Lane{};
    lanes[l].voxel = static_cast<std::ptrdiff_t>(next++);
    for (std::size_t i = 0; i < n; ++i) {
      const double v = std::isnan(sig[i]) ? opt.min_signal : std::max(sig[i], opt.min_signal);
      s.y[i * L + l] = std::log(v);
      s.w0[i * L + l] = v * v;
      s.w[i * L + l] = v * v;
      s.rho[i * L + l] = 1.0;
    }
  };
  // rho is copied out of its interleaved layout because finish_voxel reads it as one contiguous
  // column, and this must happen before `load` refills the lane.
  auto finish = [&](std::size_t l, bool converged) {
    for (std::size_t i = 0; i < n; ++i) s.column[i] = s.rho[i * L + l];
    out[static_cast<std::size_t>(lanes[l].voxel)] =
        finish_voxel(lanes[l].beta, s.column.data(), n, opt, lanes[l].k, converged);
    load(l);
  };

  for (std::size_t l = 0; l < L; ++l) load(l);
  // Empty lanes still pass through the kernels; the loop ends once no lane holds a voxel.
  while (std::any_of(lanes.begin(), lanes.end(), [](const Lane& a) { return a.voxel >= 0; })) {
    dti_kernels::lane_normal_sums(X.packed.data(), s.w.data(), s.y.data(), n, s.sums.data());
    dti_kernels::lane_cholesky_solve(s.sums.data(), s.beta.data(), ok.data());
    for (std::size_t l = 0; l < L; ++l) {
      Lane& a = lanes[l];
      a.needs_weights = false;
      if (a.voxel < 0) continue;
      // A failed solve gives the zero result and the lane is refilled, to be solved next round
      // with its fresh weights.
      if (!ok[l]) {
        out[static_cast<std::size_t>(a.voxel)] = zero_result(n);
        load(l);
        continue;
      }
      Beta next_beta;
      for (int c = 0; c < 7; ++c) next_beta[c] = s.beta[c * L + l];
      // The first solve only sets the starting β; the convergence test needs a previous β.
      if (a.initial) {
        a.initial = false;
        a.beta = next_beta;
      } else {
        double diff = 0, norm = 0;
        // The relative change is taken over β[1..7), leaving out β[0]; a change norm of 1e-4
        // against a norm of 1e-2 gives delta = 0.01.
        for (int c = 1; c < 7; ++c) {
          diff += (next_beta[c] - a.beta[c]) * (next_beta[c] - a.beta[c]);
          norm += next_beta[c] * next_beta[c];
        }
        const double delta = std::sqrt(diff) / std::max(std::sqrt(norm), 1e-12);
        a.beta = next_beta;
        if (delta < opt.tol) {
          finish(l, true);
          continue;
        }
      }
      // The cap counts reweightings, so a lane stops unconverged after the solve that follows its
      // max_iter-th reweighting.
      if (a.k == opt.max_iter) {
        finish(l, false);
        continue;
      }
      a.needs_weights = true;
    }
    // Residuals of every lane (a lane without a voxel computes on stale values, harmlessly).
    for (std::size_t l = 0; l < L; ++l)
      for (int c = 0; c < 7; ++c) s.beta[c * L + l] = lanes[l].needs_weights ? lanes[l].beta[c] : 0.0;
    // Lanes not reweighted this round had their β set to zero above.
    dti_kernels::lane_residuals(X.packed.data(), s.beta.data(), s.y.data(), n, s.res.data());
    // Robust scale: the median |residual| of each lane. Successive medians are close, so a
    // narrow bracket around the previous one (as wide as its last move) usually holds the
    // answer, and then only the few values inside it are selected.
    std::array<double, L> lo{}, hi{};
    std::array<std::size_t, L> below{}, inside{};
    for (std::size_t l = 0; l < L; ++l) {
      Lane& a = lanes[l];
      // On the first reweighting there is no previous median, so one is estimated from up to
      // sixteen residuals at indices j·n/m (0, 6, 12, … for n = 100).
      if (a.needs_weights && a.k == 0) {
        // No previous median yet: estimate it from sixteen evenly spaced residuals.
        double sample[16];
        const std::size_t m = std::min<std::size_t>(16, n);
        for (std::size_t j = 0; j < m; ++j) sample[j] = std::fabs(s.res[(j * n / m) * L + l]);
        a.prev_median = dti_kernels::select_nth(sample, m, m / 2);
        a.median_step = 0.12;
      }
      // The half-width is three times the last relative move, kept within 1%–50%; the seed step
      // 0.12 gives a bracket of 0.64 to 1.36 times the previous median.
      const double width = std::clamp(3.0 * a.median_step, 1e-2, 0.5);
      lo[l] = a.prev_median * (1.0 - width);
      hi[l] = a.prev_median * (1.0 + width);
    }
    dti_kernels::lane_bracket_collect(s.res.data(), lo.data(), hi.data(), n, below.data(), inside.data(),
                                      s.bracketed.data());
    // For even n this is the upper of the two middle ranks: n = 6 selects rank 3 of 0..5.
    const std::size_t k_mid = n / 2;
    bool any = false;
    for (std::size_t l = 0; l < L; ++l) {
      Lane& a = lanes[l];
      // Lanes that are not reweighted get s2 = 1 so the weight kernel sees no zero in them.
      s2[l] = 1.0;
      if (!a.needs_weights) continue;
      any = true;
      double med;
      // The same inclusion test as select_nth_bracketed; when the median lies outside the bracket,
      // the whole lane is copied out and selected.
      if (below[l] <= k_mid && k_mid < below[l] + inside[l]) {
        med = dti_kernels::select_nth(s.bracketed.data() + l * n, inside[l], k_mid - below[l]);
      } else {
        for (std::size_t i = 0; i < n; ++i) s.column[i] = std::fabs(s.res[i * L + l]);
        med = dti_kernels::select_nth(s.column.data(), n, k_mid);
      }
      // The relative move of the median sets the next bracket; it stays 0.5 on the first
      // reweighting or when the previous median is zero.
      a.median_step = a.k > 0 && a.prev_median > 0 ? std::fabs(med - a.prev_median) / a.prev_median : 0.5;
      a.prev_median = med;
      // 1.4826 times the median absolute residual estimates σ for normal errors; the floor keeps
      // s2 positive.
      const double sigma = std::max(1.4826 * med, 1e-10);
      s2[l] = sigma * sigma;
      ++a.k;
    }
    if (any) {
      // Lanes that were just refilled keep their fresh w = w0 and rho = 1.
      std::array<unsigned char, L> update{};
      for (std::size_t l = 0; l < L; ++l) update[l] = lanes[l].needs_weights;
      dti_kernels::lane_robust_weights(s.res.data(), s.w0.data(), s2.data(), update.data(), n, s.rho.data(),
                                       s.w.data());
    }
  }
}

}  // namespace taloqen
