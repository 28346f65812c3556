/*
 * Fits L1-regularised least squares for one design and many signals by FISTA, using a Gram-matrix
 * form of the gradient. The constructor builds a FistaShared that holds the padded Gram matrix,
 * Aᵀ, the padded A and the step 1/L; copies of the solver share it read-only through shared_ptr.
 * Each public fit checks that the FistaWorkspace matches N and K, then calls stream. stream steps
 * up to block signals together as columns of one Gram product per iteration and passes each
 * finished fit to a sink. DiagnosticsSink copies those fits into FitDiagnostics slots indexed
 * signal·n_alphas + stage.
 */
#include "core/solver/fista.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/SVD>

#include "kvf/base/error.hpp"
#include "kvf/base/message.hpp"

namespace taloqen {

/// Everything that depends only on the design and the options, shared by every copy of a solver.
/// The padded matrices are column-major with their row counts rounded up to whole vectors.
struct FistaShared {
  Eigen::MatrixXd a;  // N × K
  // kp and np are k and n rounded up by pad8; the padding rows are filled with zeros so they add
  // nothing to any product.
  std::size_t n = 0, k = 0, kp = 0, np = 0;
  AlignedBuffer gram;   // Kp × Kp: G = AᵀA (rows ≥ K are zero)
  AlignedBuffer at;     // Kp × N: Aᵀ
  AlignedBuffer a_pad;  // Np × K: A
  double tol = 0.0;
  // L = σ_max²/N, floored at machine epsilon so that inv_l stays finite for an all-zero design.
  double lipschitz = 0.0;
  double inv_n = 0.0;
  double inv_l = 0.0;
  std::uint32_t max_iter = 0;
  bool non_negative = false;
  simd::Isa isa = simd::Isa::Portable;
};

namespace {

// Largest singular value, the maximum taken from 0 and ignoring NaN.
double largest_singular_value(const Eigen::MatrixXd& a) {
  KVF_ASSERT(a.rows() > 0 && a.cols() > 0, "Cannot compute the SVD of an empty matrix.");
  const Eigen::BDCSVD<Eigen::MatrixXd> svd(a);
  double s = 0.0;
  // A NaN singular value compares false against s, so it never replaces the running maximum, and
  // the result is never below 0.
  for (Eigen::Index i = 0; i < svd.singularValues().size(); ++i) {
    const double v = svd.singularValues()[i];
    if (v > s) s = v;
  }
  return s;
}

}  // namespace

FistaSolver::FistaSolver(const Eigen::MatrixXd& a, std::uint32_t max_iter, bool non_negative, double alpha,
                         double tol, simd::Isa isa)
    : alpha_(alpha) {
  auto s = std::make_shared<FistaShared>();
  const double sigma = largest_singular_value(a);
  s->a = a;
  s->n = static_cast<std::size_t>(a.rows());
  s->k = static_cast<std::size_t>(a.cols());
  s->kp = pad8(s->k);
  s->np = pad8(s->n);
  s->tol = tol;
  s->max_iter = max_iter;
  s->non_negative = non_negative;
  s->isa = simd::usable_isa(isa);
  s->inv_n = 1.0 / static_cast<double>(s->n);
  // For example, with σ = 3 and N = 9, L = 9/9 = 1 and the step inv_l is 1; with σ = 0, L =
  // 2.22e-16.
  s->lipschitz = std::max(s->inv_n * (sigma * sigma), std::numeric_limits<double>::epsilon());
  s->inv_l = 1.0 / s->lipschitz;

  const Eigen::MatrixXd gram = a.transpose() * a;
  // The buffers are zeroed before filling, so gram rows K…Kp−1, at's padding and a_pad rows N…Np−1
  // all stay zero.
  s->gram.assign_zero(s->kp * s->kp);
  s->at.assign_zero(s->kp * s->n);
  s->a_pad.assign_zero(s->np * s->k);
  for (std::size_t c = 0; c < s->k; ++c)
    for (std::size_t r = 0; r < s->k; ++r) s->gram[c * s->kp + r] = gram(r, c);
  for (std::size_t i = 0; i < s->n; ++i)
    for (std::size_t c = 0; c < s->k; ++c) {
      // at is stored as Kp × N column-major (column i holds row i of A), and a_pad as Np × K; both
      // match the leading dimensions stream passes to dense_product.
      s->at[i * s->kp + c] = a(i, c);
      s->a_pad[c * s->np + i] = a(i, c);
    }
  shared_ = std::move(s);
}

double FistaSolver::tol() const { return shared_->tol; }
std::uint32_t FistaSolver::max_iter() const { return shared_->max_iter; }
bool FistaSolver::non_negative() const { return shared_->non_negative; }
double FistaSolver::lipschitz() const { return shared_->lipschitz; }
std::size_t FistaSolver::n_measurements() const { return shared_->n; }
std::size_t FistaSolver::n_coefficients() const { return shared_->k; }
const Eigen::MatrixXd& FistaSolver::design() const { return shared_->a; }
simd::Isa FistaSolver::isa() const { return shared_->isa; }

FistaWorkspace::FistaWorkspace(const FistaSolver& solver, std::size_t block)
    : n_(solver.n_measurements()), k_(solver.n_coefficients()), block_(std::max<std::size_t>(block, 1)) {
  const std::size_t kp = pad8(k_), np = pad8(n_);
  aty_.assign_zero(kp * block_);
  z_.assign_zero(kp * block_);
  x_.assign_zero(kp * block_);
  w_.assign_zero(kp * block_);
  ax_.assign_zero(np);
  t_.assign(block_, 1.0);
  tau_.assign(block_, 0.0);
  iter_.assign(block_, 0);
  stage_.assign(block_, 0);
  id_.assign(block_, 0);
}

void FistaSolver::stream(std::span<const double* const> signals, std::span<const double> alphas,
                         std::size_t n_alphas, std::span<const double> x0, FistaWorkspace& ws,
                         FistaPathSink& sink) const {
  const FistaShared& s = *shared_;
  const std::size_t count = signals.size(), n = s.n, k = s.k, kp = s.kp, np = s.np;
  double* aty = ws.aty_.data();
  double* z = ws.z_.data();
  double* x = ws.x_.data();
  double* w = ws.w_.data();
  // x0 is used only when it has exactly K entries; the path entry points pass an empty span, so
  // their paths start from 0.
  const bool warm = x0.size() == k;

  // Hands the iterate in column c to the sink with its residual ‖y − A·x‖₂; false ends the path.
  const auto emit = [&](std::size_t c, std::size_t id, std::size_t stage, std::uint32_t iter, bool converged) {
    const double* xc = x + c * kp;
    // dense_product writes Np rows of A·x; only the first n rows are read for the residual.
    dense_product(s.isa, s.a_pad.data(), np, np, k, xc, kp, 1, ws.ax_.data(), np);
    const double* y = signals[id];
    double r2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double r = y[i] - ws.ax_[i];
      r2 += r * r;
    }
    const FistaPathFit fit{{xc, k}, std::sqrt(r2), alphas[id * n_alphas + stage], iter, converged};
    return sink.take(id, stage, fit);
  };
  // Starts signal `id` in column c. Aᵀy is formed per column, so it does not depend on which
  // other signals share the block.
  const auto load = [&](std::size_t c, std::size_t id) {
    // Starting z equal to x and t at 1 makes the first momentum coefficient (t − 1)/t_next equal
    // to 0.
    dense_product(s.isa, s.at.data(), kp, kp, n, signals[id], n, 1, aty + c * kp, kp);
    double* xc = x + c * kp;
    if (warm) {
      std::copy_n(x0.data(), k, xc);
    } else {
      std::fill_n(xc, k, 0.0);
    }
    std::copy_n(xc, k, z + c * kp);
    ws.t_[c] = 1.0;
    ws.iter_[c] = 0;
    ws.stage_[c] = 0;
    ws.id_[c] = id;
    ws.tau_[c] = s.inv_l * alphas[id * n_alphas];
  };

  // With no iterations, each signal is loaded into column 0 and every stage reports its starting
  // point with 0 iterations, not converged, until the sink declines.
  if (s.max_iter == 0) {
    // Nothing is iterated: every weight returns the start.
    for (std::size_t id = 0; id < count; ++id) {
      load(0, id);
      for (std::size_t stage = 0; stage < n_alphas; ++stage)
        if (!emit(0, id, stage, 0, false)) break;
    }
    return;
  }

  // Every active column iterates with its own t, weight and counters. A column that has
  // finished its path takes the next waiting signal, or leaves the block when none is left (the
  // last active column moves into its place). A signal's arithmetic is the same in any column.
  std::size_t next = 0, active = 0;
  while (active < ws.block_ && next < count) load(active++, next++);
  while (active > 0) {
    // A single product forms G·z for all active columns. The gradient G·z − Aᵀy is formed from it,
    // with no pass over the N measurements.
    dense_product(s.isa, s.gram.data(), kp, kp, k, z, kp, active, w, kp);
    // Columns are walked downward. A finished column can be replaced by the last active one, and
    // that column has already been stepped in this round, so it is never stepped twice.
    for (std::size_t c = active; c-- > 0;) {
      const double t = ws.t_[c];
      // t_next = (1 + √(1 + 4t²))/2. For example, t = 1 gives t_next ≈ 1.618, and the next step
      // gives ≈ 2.194.
      const double t_next = (std::sqrt(t * (t * 4.0) + 1.0) + 1.0) * 0.5;
      const FistaStepParams p{s.inv_n, s.inv_l, ws.tau_[c], (t - 1.0) / t_next, k, s.non_negative};
      const FistaStepNorms norms = fista_step(s.isa, w + c * kp, aty + c * kp, z + c * kp, x + c * kp, p);
      const std::uint32_t iter = ++ws.iter_[c];
      // The 1e-12 floor keeps the ratio finite when x is zero. A zero step from a zero x gives a
      // ratio of 0, which counts as converged for any positive tol.
      const double ratio = std::sqrt(norms.step2) / std::max(std::sqrt(norms.x2), 1e-12);
      const bool converged = ratio < s.tol;
      // iter is compared for equality with max_iter; it starts at 0 and rises by one per step, so
      // it reaches the cap.
      if (!converged && iter != s.max_iter) {
        ws.t_[c] = t_next;
        continue;
      }
      const std::size_t id = ws.id_[c], stage = ws.stage_[c];
      // The path moves on only when the sink accepts the fit and weights remain; a refusal or the
      // last weight frees the column.
      if (emit(c, id, stage, iter, converged) && stage + 1 < n_alphas) {
        // Next weight, warm-started from this solution.
        ws.stage_[c] = stage + 1;
        ws.tau_[c] = s.inv_l * alphas[id * n_alphas + stage + 1];
        // Resetting t and iter restarts the momentum for the new weight, and copying x into z
        // discards the old extrapolation.
        ws.t_[c] = 1.0;
        ws.iter_[c] = 0;
        std::copy_n(x + c * kp, k, z + c * kp);
        continue;
      }
      if (next < count) {
        // The reloaded column's w is stale, but the next Gram product recomputes it before it is
        // used.
        load(c, next++);
        continue;
      }
      // Compaction copies the last active column into c so that active columns stay contiguous for
      // the next product; w is not copied because the product rewrites it.
      const std::size_t last = --active;
      if (c != last) {
        std::copy_n(aty + last * kp, kp, aty + c * kp);
        std::copy_n(z + last * kp, kp, z + c * kp);
        std::copy_n(x + last * kp, kp, x + c * kp);
        ws.t_[c] = ws.t_[last];
        ws.tau_[c] = ws.tau_[last];
        ws.iter_[c] = ws.iter_[last];
        ws.stage_[c] = ws.stage_[last];
        ws.id_[c] = ws.id_[last];
      }
    }
  }
}

namespace {

// Writes every fit of every path into out[signal·n_alphas + stage].
class DiagnosticsSink final : public FistaPathSink {
 public:
  DiagnosticsSink(std::span<FitDiagnostics> out, std::size_t n_alphas) : out_(out), n_alphas_(n_alphas) {}
  // The sink always returns true, so every path runs through all its weights. The slot index
  // matches the layout of alphas.
  bool take(std::size_t signal, std::size_t stage, const FistaPathFit& fit) override {
    FitDiagnostics& o = out_[signal * n_alphas_ + stage];
    o.coefficients.resize(static_cast<Eigen::Index>(fit.coefficients.size()));  // no allocation once sized
    std::copy(fit.coefficients.begin(), fit.coefficients.end(), o.coefficients.data());
    o.residual_l2 = fit.residual_l2;
    o.alpha = fit.alpha;
    o.iterations = fit.iterations;
    // Every fit this sink records is marked as L1-regularised, and its weight is stored as alpha.
    o.regularization_kind = kRegularizationL1;
    o.converged = fit.converged;
    return true;
  }

 private:
  std::span<FitDiagnostics> out_;
  std::size_t n_alphas_;
};

}  // namespace

namespace {

void check_workspace(std::size_t ws_n, std::size_t ws_k, std::size_t n, std::size_t k) {
  // The workspace buffers are sized from N and K, so a workspace from another design would be
  // indexed out of its bounds.
  KVF_ASSERT(ws_n == n && ws_k == k, "FistaWorkspace was built for a different design");
}

}  // namespace

void FistaSolver::fit_with_warm_start_into(const Eigen::Ref<const Eigen::VectorXd>& y, std::span<const double> x0,
                                           FistaWorkspace& ws, FitDiagnostics& out) const {
  check_workspace(ws.n_, ws.k_, shared_->n, shared_->k);
  KVF_ASSERT(static_cast<std::size_t>(y.size()) == shared_->n,
             kvf::message("FISTA signal has {} samples for a design of {} rows", y.size(), shared_->n));
  const double* signal = y.data();
  DiagnosticsSink sink({&out, 1}, 1);
  // A path of one weight, alpha_, with one output slot. x0 is passed on so that a K-entry start is
  // honoured.
  stream({&signal, 1}, {&alpha_, 1}, 1, x0, ws, sink);
}

FitDiagnostics FistaSolver::fit_with_warm_start(const Eigen::Ref<const Eigen::VectorXd>& y,
                                                std::span<const double> x0) const {
  FistaWorkspace ws(*this, 1);
  FitDiagnostics out;
  fit_with_warm_start_into(y, x0, ws, out);
  return out;
}

void FistaSolver::fit_path_into(const Eigen::Ref<const Eigen::VectorXd>& y, std::span<const double> alphas,
                                FistaWorkspace& ws, std::span<FitDiagnostics> out) {
  check_workspace(ws.n_, ws.k_, shared_->n, shared_->k);
  KVF_ASSERT(static_cast<std::size_t>(y.size()) == shared_->n,
             kvf::message("FISTA signal has {} samples for a design of {} rows", y.size(), shared_->n));
  KVF_ASSERT(out.size() == alphas.size(), "fit_path needs one output per weight");
  // With no weights, nothing is fitted and alpha_ is left unchanged.
  if (alphas.empty()) return;
  const double* signal = y.data();
  DiagnosticsSink sink(out, alphas.size());
  stream({&signal, 1}, alphas, alphas.size(), {}, ws, sink);
  // alpha_ is set only after the whole path has run, so stream sees the given weights and never
  // alpha_.
  alpha_ = alphas.back();
}

std::vector<FitDiagnostics> FistaSolver::fit_path(const Eigen::Ref<const Eigen::VectorXd>& y,
                                                  std::span<const double> alphas) {
  FistaWorkspace ws(*this, 1);
  std::vector<FitDiagnostics> out(alphas.size());
  fit_path_into(y, alphas, ws, out);
  return out;
}

void FistaSolver::fit_paths(std::span<const double* const> signals, std::span<const double> alphas,
                            std::size_t n_alphas, FistaWorkspace& ws, std::span<FitDiagnostics> out) const {
  // Together with the check in the overload below, this means out holds signals·n_alphas entries.
  KVF_ASSERT(out.size() == alphas.size(), "fit_paths needs one output per weight");
  DiagnosticsSink sink(out, n_alphas);
  fit_paths(signals, alphas, n_alphas, ws, sink);
}

void FistaSolver::fit_paths(std::span<const double* const> signals, std::span<const double> alphas,
                            std::size_t n_alphas, FistaWorkspace& ws, FistaPathSink& sink) const {
  check_workspace(ws.n_, ws.k_, shared_->n, shared_->k);
  KVF_ASSERT(alphas.size() == signals.size() * n_alphas, "fit_paths needs n_alphas weights per signal");
  // With no weights per signal, nothing is streamed or sent to the sink.
  if (n_alphas == 0) return;
  stream(signals, alphas, n_alphas, {}, ws, sink);
}

}  // namespace taloqen
