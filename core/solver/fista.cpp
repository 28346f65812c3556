#include "core/solver/fista.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <Eigen/SVD>

#include "core/error.hpp"
#include "kvf/numfmt.hpp"

namespace taloqen {

/// Everything that depends only on the design and the options, shared by every copy of a solver.
/// The padded matrices are column-major with their row counts rounded up to whole vectors.
struct FistaShared {
  Eigen::MatrixXd a;  // N × K
  std::size_t n = 0, k = 0, kp = 0, np = 0;
  AlignedBuffer gram;   // Kp × Kp: G = AᵀA (rows ≥ K are zero)
  AlignedBuffer at;     // Kp × N: Aᵀ
  AlignedBuffer a_pad;  // Np × K: A
  double tol = 0.0;
  double lipschitz = 0.0;
  double inv_n = 0.0;
  double inv_l = 0.0;
  std::uint32_t max_iter = 0;
  bool non_negative = false;
  KernelIsa isa = KernelIsa::Generic;
};

namespace {

// Largest singular value, the maximum taken from 0 and ignoring NaN.
double largest_singular_value(const Eigen::MatrixXd& a) {
  KVF_ASSERT(a.rows() > 0 && a.cols() > 0, "Cannot compute the SVD of an empty matrix.");
  const Eigen::BDCSVD<Eigen::MatrixXd> svd(a);
  double s = 0.0;
  for (Eigen::Index i = 0; i < svd.singularValues().size(); ++i) {
    const double v = svd.singularValues()[i];
    if (v > s) s = v;
  }
  return s;
}

}  // namespace

FistaSolver::FistaSolver(const Eigen::MatrixXd& a, std::uint32_t max_iter, bool non_negative, double alpha,
                         double tol, KernelIsa isa)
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
  s->isa = usable_kernel_isa(isa);
  s->inv_n = 1.0 / static_cast<double>(s->n);
  s->lipschitz = std::max(s->inv_n * (sigma * sigma), std::numeric_limits<double>::epsilon());
  s->inv_l = 1.0 / s->lipschitz;

  const Eigen::MatrixXd gram = a.transpose() * a;
  s->gram.assign_zero(s->kp * s->kp);
  s->at.assign_zero(s->kp * s->n);
  s->a_pad.assign_zero(s->np * s->k);
  for (std::size_t c = 0; c < s->k; ++c)
    for (std::size_t r = 0; r < s->k; ++r) s->gram[c * s->kp + r] = gram(r, c);
  for (std::size_t i = 0; i < s->n; ++i)
    for (std::size_t c = 0; c < s->k; ++c) {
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
KernelIsa FistaSolver::isa() const { return shared_->isa; }

FistaWorkspace::FistaWorkspace(const FistaSolver& solver, std::size_t block)
    : n_(solver.n_measurements()), k_(solver.n_coefficients()), block_(std::max<std::size_t>(block, 1)) {
  const std::size_t kp = pad8(k_), np = pad8(n_);
  y_.assign_zero(n_ * block_);
  aty_.assign_zero(kp * block_);
  z_.assign_zero(kp * block_);
  x_.assign_zero(kp * block_);
  w_.assign_zero(std::max(kp, np) * block_);
  t_.assign(block_, 1.0);
  tau_.assign(block_, 0.0);
  iter_.assign(block_, 0);
  stage_.assign(block_, 0);
  id_.assign(block_, 0);
}

namespace {

void store_coefficients(FitDiagnostics& out, const double* x, std::size_t k) {
  out.coefficients.resize(static_cast<Eigen::Index>(k));  // no allocation once sized
  std::copy_n(x, k, out.coefficients.data());
}

}  // namespace

void FistaSolver::run_group(std::span<const double* const> signals, std::span<const double> alphas,
                            std::size_t n_alphas, std::span<const double> x0, FistaWorkspace& ws,
                            std::span<FitDiagnostics> out) const {
  const FistaShared& s = *shared_;
  const std::size_t nb = signals.size(), n = s.n, k = s.k, kp = s.kp, np = s.np;
  double* y = ws.y_.data();
  double* aty = ws.aty_.data();
  double* z = ws.z_.data();
  double* x = ws.x_.data();
  double* w = ws.w_.data();

  for (std::size_t j = 0; j < nb; ++j) std::copy_n(signals[j], n, y + j * n);
  dense_product(s.isa, s.at.data(), kp, kp, n, y, n, nb, aty, kp);
  const bool warm = x0.size() == k;
  for (std::size_t j = 0; j < nb; ++j) {
    double* xj = x + j * kp;
    if (warm) {
      std::copy_n(x0.data(), k, xj);
    } else {
      std::fill_n(xj, k, 0.0);
    }
    std::copy_n(xj, k, z + j * kp);
    ws.t_[j] = 1.0;
    ws.iter_[j] = 0;
    ws.stage_[j] = 0;
    ws.id_[j] = j;
    ws.tau_[j] = s.inv_l * alphas[j * n_alphas];
  }

  if (s.max_iter == 0) {
    // Nothing is iterated: every weight returns the start.
    for (std::size_t j = 0; j < nb; ++j)
      for (std::size_t st = 0; st < n_alphas; ++st) {
        FitDiagnostics& o = out[j * n_alphas + st];
        store_coefficients(o, x + j * kp, k);
        o.alpha = alphas[j * n_alphas + st];
        o.iterations = 0;
        o.converged = false;
        o.regularization_kind = kRegularizationL1;
      }
  }

  // Every active column iterates with its own t, weight and counters; a column that finishes
  // its last weight leaves the block (the last active column takes its place).
  std::size_t active = s.max_iter == 0 ? 0 : nb;
  while (active > 0) {
    dense_product(s.isa, s.gram.data(), kp, kp, k, z, kp, active, w, kp);
    for (std::size_t c = active; c-- > 0;) {
      const double t = ws.t_[c];
      const double t_next = (std::sqrt(t * (t * 4.0) + 1.0) + 1.0) * 0.5;
      const FistaStepParams p{s.inv_n, s.inv_l, ws.tau_[c], (t - 1.0) / t_next, k, s.non_negative};
      const FistaStepNorms norms = fista_step(s.isa, w + c * kp, aty + c * kp, z + c * kp, x + c * kp, p);
      const std::uint32_t iter = ++ws.iter_[c];
      const double ratio = std::sqrt(norms.step2) / std::max(std::sqrt(norms.x2), 1e-12);
      const bool converged = ratio < s.tol;
      if (!converged && iter != s.max_iter) {
        ws.t_[c] = t_next;
        continue;
      }
      const std::size_t id = ws.id_[c], stage = ws.stage_[c];
      FitDiagnostics& o = out[id * n_alphas + stage];
      store_coefficients(o, x + c * kp, k);
      o.alpha = alphas[id * n_alphas + stage];
      o.iterations = iter;
      o.converged = converged;
      o.regularization_kind = kRegularizationL1;
      if (stage + 1 < n_alphas) {
        // Next weight, warm-started from this solution.
        ws.stage_[c] = stage + 1;
        ws.tau_[c] = s.inv_l * alphas[id * n_alphas + stage + 1];
        ws.t_[c] = 1.0;
        ws.iter_[c] = 0;
        std::copy_n(x + c * kp, k, z + c * kp);
        continue;
      }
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

  // Residual norms ‖y − A·x‖₂, a block of solutions at a time.
  const std::size_t total = nb * n_alphas;
  for (std::size_t c0 = 0; c0 < total; c0 += ws.block_) {
    const std::size_t cnt = std::min(ws.block_, total - c0);
    for (std::size_t c = 0; c < cnt; ++c) std::copy_n(out[c0 + c].coefficients.data(), k, z + c * kp);
    dense_product(s.isa, s.a_pad.data(), np, np, k, z, kp, cnt, w, np);
    for (std::size_t c = 0; c < cnt; ++c) {
      const double* yj = y + ((c0 + c) / n_alphas) * n;
      const double* ax = w + c * np;
      double r2 = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double r = yj[i] - ax[i];
        r2 += r * r;
      }
      out[c0 + c].residual_l2 = std::sqrt(r2);
    }
  }
}

namespace {

void check_workspace(std::size_t ws_n, std::size_t ws_k, std::size_t n, std::size_t k) {
  KVF_ASSERT(ws_n == n && ws_k == k, "FistaWorkspace was built for a different design");
}

}  // namespace

void FistaSolver::fit_with_warm_start_into(const Eigen::Ref<const Eigen::VectorXd>& y, std::span<const double> x0,
                                           FistaWorkspace& ws, FitDiagnostics& out) const {
  check_workspace(ws.n_, ws.k_, shared_->n, shared_->k);
  KVF_ASSERT(static_cast<std::size_t>(y.size()) == shared_->n,
             "FISTA signal has " + kvf::num(y.size()) + " samples for a design of " + kvf::num(shared_->n) + " rows");
  const double* signal = y.data();
  run_group({&signal, 1}, {&alpha_, 1}, 1, x0, ws, {&out, 1});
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
             "FISTA signal has " + kvf::num(y.size()) + " samples for a design of " + kvf::num(shared_->n) + " rows");
  KVF_ASSERT(out.size() == alphas.size(), "fit_path needs one output per weight");
  if (alphas.empty()) return;
  const double* signal = y.data();
  run_group({&signal, 1}, alphas, alphas.size(), {}, ws, out);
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
  check_workspace(ws.n_, ws.k_, shared_->n, shared_->k);
  KVF_ASSERT(alphas.size() == signals.size() * n_alphas && out.size() == alphas.size(),
             "fit_paths needs n_alphas weights and outputs per signal");
  if (n_alphas == 0) return;
  for (std::size_t g = 0; g < signals.size(); g += ws.block_) {
    const std::size_t cnt = std::min(ws.block_, signals.size() - g);
    run_group(signals.subspan(g, cnt), alphas.subspan(g * n_alphas, cnt * n_alphas), n_alphas, {}, ws,
              out.subspan(g * n_alphas, cnt * n_alphas));
  }
}

}  // namespace taloqen
