/*
 * Fits one voxel by RESTORE: the log of the floored signal is fitted by weighted least squares
 * with squared-signal weights, then refitted repeatedly with robust weights. Each round takes the
 * residuals of the current solution, turns the median absolute residual into a scale σ, forms
 * weights from it and solves again, stopping when the relative change of the six tensor
 * coefficients drops below `tol` or after `max_iter` rounds. `solve_wls` builds the normal
 * equations from kernel-computed packed sums and solves them by a lightly stabilised Cholesky
 * factorisation; any failed solve makes the voxel a zero result.
 */
#include "core/dti/voxel_restore.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>

#include "core/dti/kernels/restore_kernels.hpp"

namespace taloqen {

void RestoreScratch::resize(std::size_t n) {
  const auto m = static_cast<Eigen::Index>(n);
  y.resize(m);
  w0.resize(m);
  w.resize(m);
  rho.resize(m);
  res.resize(m);
  absres.resize(n);
  select_buf.resize(n);
}

std::optional<Beta> solve_wls(const DtiDesign& d, const Eigen::VectorXd& y, const Eigen::VectorXd& w, simd::Isa isa) {
  using namespace dti_kernels;
  double sums[kSums], lower[kLowerCount];
  Eigen::Matrix<double, 7, 1> r;
  normal_sums(isa, d.packed.data(), w.data(), y.data(), d.rows(), sums);
  expand_sums(sums, lower, r.data());
  Eigen::Matrix<double, 7, 7> A = Eigen::Matrix<double, 7, 7>::Zero();  // the solver reads the lower half only
  int p = 0;
  for (int a = 0; a < 7; ++a)
    for (int c = 0; c <= a; ++c) A(a, c) = lower[p++];
  // A zero or NaN diagonal entry becomes `kStabiliser`; any other is raised by `kStabiliser` of
  // its own magnitude, so an otherwise singular matrix can still factor.
  for (int k = 0; k < 7; ++k) {
    const double v = A(k, k);
    A(k, k) = (v != 0.0 && !std::isnan(v)) ? v + std::abs(v) * kStabiliser : kStabiliser;
  }
  Eigen::LLT<Eigen::Matrix<double, 7, 7>, Eigen::Lower> llt(A);
  if (llt.info() != Eigen::Success) return std::nullopt;
  // A NaN pivot slips through the positivity test; such a matrix is not positive definite either.
  if (!llt.matrixLLT().diagonal().allFinite()) return std::nullopt;
  const Eigen::Matrix<double, 7, 1> beta = llt.solve(r);
  Beta out;
  for (int k = 0; k < 7; ++k) out[k] = beta[k];
  return out;
}

namespace {

double tensor_norm(const Beta& b) {
  double s = 0;
  for (int k = 1; k < 7; ++k) s += b[k] * b[k];
  return std::sqrt(s);
}

}  // namespace

DtiVoxelResult fit_voxel_restore(const double* signal, const DtiDesign& X, const RestoreOptions& opt,
                                 RestoreScratch& s, simd::Isa isa) {
  const std::size_t n = X.rows();
  if (static_cast<std::size_t>(s.y.size()) != n) s.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // NaN and values below `min_signal` are floored to it so the log is finite; `v²` is the usual
    // weight of a log-linear fit.
    const double v = std::isnan(signal[i]) ? opt.min_signal : std::max(signal[i], opt.min_signal);
    s.y[i] = std::log(v);
    s.w0[i] = v * v;
  }
  // All weights start at 1, so a fit that never reweights counts a measurement as an outlier only
  // when `outlier_threshold` exceeds 1.
  s.rho.setOnes();
  std::optional<Beta> beta = solve_wls(X, s.y, s.w0, isa);
  if (!beta) return zero_result(n);

  std::uint32_t k = 0;
  bool converged = false;
  double prev_median = 0.0;
  // With `max_iter` 0 the loop is skipped: the first solve is returned with k = 0 and `converged`
  // false.
  while (opt.max_iter > 0) {
    if (k == opt.max_iter) break;
    dti_kernels::residuals(isa, X.X.data(), beta->data(), s.y.data(), n, s.res.data(), s.absres.data());
    double sigma = kMinSigma;
    if (n > 0) {
      // Successive medians are close, so the previous one brackets the next.
      const double med = k == 0 ? dti_kernels::select_nth(isa, s.absres.data(), n, n / 2)
                                : dti_kernels::select_nth_bracketed(isa, s.absres.data(), n, n / 2,
                                                                    0.8 * prev_median, 1.25 * prev_median,
                                                                    s.select_buf.data());
      prev_median = med;
      // The floor keeps σ² positive when over half the residuals are exactly 0.
      sigma = std::max(kMadScale * med, kMinSigma);
    }
    ++k;
    const double s2 = sigma * sigma;
    dti_kernels::robust_weights(isa, s.res.data(), s.w0.data(), s2, n, s.rho.data(), s.w.data());
    std::optional<Beta> next = solve_wls(X, s.y, s.w, isa);
    if (!next) return zero_result(n);
    double diff = 0;
    // The change excludes `b[0]` (log S0); the norm is floored by `kNormFloor`, so a zero tensor
    // does not divide by zero. E.g. a change of 1e-9 against a norm of 1e-3 gives 1e-6, not below
    // the default tol, so iteration goes on.
    for (int c = 1; c < 7; ++c) diff += ((*next)[c] - (*beta)[c]) * ((*next)[c] - (*beta)[c]);
    const double delta = std::sqrt(diff) / std::max(tensor_norm(*next), dti_kernels::kNormFloor);
    beta = next;
    if (delta < opt.tol) {
      converged = true;
      break;
    }
  }

  // `rho` holds the weights behind the last accepted solve, from which `finish_voxel` counts
  // outliers.
  return finish_voxel(*beta, s.rho.data(), n, opt, k, converged);
}

}  // namespace taloqen
