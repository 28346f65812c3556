/*
 * Solves ridge least squares for one design and many signals. The constructor forms G = AᵀA plus
 * the weighted diagonal penalties and factorises it with Cholesky. It rejects G when it is empty
 * or not numerically positive definite, then precomputes G⁻¹Aᵀ. fit_into solves each signal from
 * Aᵀy with the stored factor. fit_batch instead multiplies groups of signals by the precomputed
 * matrix. Both report ‖y − A·x‖₂ with fixed L2 diagnostics, and the workspace dimensions must
 * match the solver's.
 */
#include "core/solver/tikhonov.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/solver/positive_definite.hpp"

namespace taloqen {

TikhonovSolver::TikhonovSolver(const Eigen::MatrixXd& a, std::span<const double> w_n,
                               std::optional<std::span<const double>> w_l, double lambda_n, double lambda_l)
    : at_(a.transpose()), a_(a), lambda_n_(lambda_n), lambda_l_(lambda_l) {
  const Eigen::Index k = a.cols();
  const std::size_t ku = static_cast<std::size_t>(k);
  KVF_ASSERT(w_n.size() == ku,
             kvf::message("radial penalty weights have {} entries for {} coefficients", w_n.size(), k));
  KVF_ASSERT(!w_l || w_l->size() == ku,
             kvf::message("angular penalty weights have {} entries for {} coefficients", w_l ? w_l->size() : 0, k));
  // at_ and a_ are already initialised here, since they are declared and constructed before this
  // body runs. For example, lambda_n 1e-3 with w_n[i] = 1 adds 1e-3 to G(i, i).
  Eigen::MatrixXd g = at_ * a_;
  for (Eigen::Index i = 0; i < k; ++i) {
    const std::size_t iu = static_cast<std::size_t>(i);
    g(i, i) += lambda_n * w_n[iu];
    // The angular penalty is added only when angular weights were supplied.
    if (w_l) g(i, i) += lambda_l * (*w_l)[iu];
  }
  llt_.compute(g);
  // k == 0 is rejected explicitly: an empty G factorises successfully and the pivot loop never
  // runs, so the test alone would pass it.
  if (k == 0 || !numerically_positive_definite(g, llt_)) {
    throw TaloqenError::fit(kvf::message(
        "the L2 normal matrix AᵀA + lambda_n·diag(w_n) + lambda_l·diag(w_l) is not positive definite ({} "
        "measurements, {} coefficients, lambda_n {}, lambda_l {}); increase lambda_n or lambda_l, or use fewer "
        "coefficients",
        a.rows(), k, lambda_n, lambda_l));
  }
  // The K × N matrix G⁻¹Aᵀ is used only by fit_batch. It costs K·N doubles per solver.
  solve_ = llt_.solve(at_);
}

// block is clamped to at least 1, so fit_batch's group stride is never zero.
TikhonovWorkspace::TikhonovWorkspace(const TikhonovSolver& solver, std::size_t block)
    : aty_(solver.n_coefficients()),
      r_(solver.n_measurements()),
      y_(solver.n_measurements(), std::max<std::size_t>(block, 1)),
      x_(solver.n_coefficients(), std::max<std::size_t>(block, 1)),
      ax_(solver.n_measurements(), std::max<std::size_t>(block, 1)) {}

namespace {

void set_l2_diagnostics(FitDiagnostics& out) {
  out.alpha = 0.0;
  out.iterations = 1;
  out.regularization_kind = kRegularizationL2;
  out.converged = true;
}

}  // namespace

void TikhonovSolver::fit_into(const Eigen::Ref<const Eigen::VectorXd>& y, TikhonovWorkspace& ws,
                              FitDiagnostics& out) const {
  KVF_ASSERT(y.size() == a_.rows() && ws.r_.size() == a_.rows() && ws.aty_.size() == a_.cols(),
             "Tikhonov signal or workspace does not match the design");
  out.coefficients.resize(a_.cols());
  // Aᵀy is written into the coefficients and solved in place, so no K-vector temporary is
  // allocated.
  out.coefficients.noalias() = at_ * y;
  llt_.solveInPlace(out.coefficients);
  ws.r_.noalias() = a_ * out.coefficients;
  // The residual is y − A·x, reusing r_ as scratch for A·x.
  ws.r_ = y - ws.r_;
  out.residual_l2 = ws.r_.norm();
  set_l2_diagnostics(out);
}

FitDiagnostics TikhonovSolver::fit(const Eigen::Ref<const Eigen::VectorXd>& y) const {
  // Builds a one-signal workspace on every call, so this path allocates each time; repeated fits
  // should reuse a workspace through fit_into.
  TikhonovWorkspace ws(*this, 1);
  FitDiagnostics out;
  fit_into(y, ws, out);
  return out;
}

void TikhonovSolver::fit_batch(std::span<const double* const> signals, TikhonovWorkspace& ws,
                               std::span<FitDiagnostics> out) const {
  KVF_ASSERT(out.size() == signals.size(), "fit_batch needs one output per signal");
  KVF_ASSERT(ws.y_.rows() == a_.rows() && ws.x_.rows() == a_.cols(), "Tikhonov workspace does not match the design");
  const Eigen::Index n = a_.rows(), block = ws.y_.cols();
  // Signals are taken in groups of the workspace width. For example, 7 signals with block 3 give
  // groups of 3, 3 and 1, and the last group uses only the left cnt columns.
  for (std::size_t g = 0; g < signals.size(); g += static_cast<std::size_t>(block)) {
    const Eigen::Index cnt = std::min<Eigen::Index>(block, static_cast<Eigen::Index>(signals.size() - g));
    // Each pointer must hold n = N doubles, which are copied into one workspace column.
    for (Eigen::Index j = 0; j < cnt; ++j) ws.y_.col(j) = Eigen::Map<const Eigen::VectorXd>(signals[g + j], n);
    auto y = ws.y_.leftCols(cnt);
    auto x = ws.x_.leftCols(cnt);
    auto ax = ws.ax_.leftCols(cnt);
    // One product fits the whole group. This is computed differently from fit_into's triangular
    // solves, so the two paths are not computed identically.
    x.noalias() = solve_ * y;
    ax.noalias() = a_ * x;
    ax = y - ax;
    for (Eigen::Index j = 0; j < cnt; ++j) {
      FitDiagnostics& o = out[g + static_cast<std::size_t>(j)];
      o.coefficients = x.col(j);  // no allocation once sized
      o.residual_l2 = ax.col(j).norm();
      set_l2_diagnostics(o);
    }
  }
}

}  // namespace taloqen
