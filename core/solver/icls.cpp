#include "core/solver/icls.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Jacobi>

#include "core/error.hpp"
#include "kvf/base/message.hpp"

namespace taloqen {

namespace {

// Eigen's LLT rejects only non-positive pivots; a pivot that has lost all but rounding noise of
// its diagonal entry marks a Gram matrix that is singular in exact arithmetic (two equal columns
// with ε = 0), whose inverse factor would be noise.
bool numerically_positive_definite(const Eigen::MatrixXd& g, const Eigen::LLT<Eigen::MatrixXd>& llt) {
  if (llt.info() != Eigen::Success) return false;
  const Eigen::MatrixXd& l = llt.matrixLLT();
  const double tiny = static_cast<double>(g.rows()) * std::numeric_limits<double>::epsilon();
  for (Eigen::Index i = 0; i < g.rows(); ++i) {
    const double pivot = l(i, i) * l(i, i);
    if (!(pivot > tiny * g(i, i)) || !std::isfinite(pivot)) return false;
  }
  return true;
}

// The plane rotation (c, σ) with c = a/h, σ = b/h, h = √(a² + b²) that maps (a, b) to (h, 0).
struct Givens {
  double c, s, h;
};

Givens givens(double a, double b) {
  const double h = std::sqrt(a * a + b * b);
  return {a / h, b / h, h};
}

// Columns (i, k) of m become (c·u + σ·v, c·v − σ·u), entry by entry.
void rotate_columns(Eigen::MatrixXd& m, Eigen::Index i, Eigen::Index k, const Givens& g) {
  m.applyOnTheRight(i, k, Eigen::JacobiRotation<double>(g.c, -g.s));
}

}  // namespace

IclsWorkspace::IclsWorkspace(std::size_t n, std::size_t p)
    : j_(Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n))),
      r_(Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(std::min(n, p)), static_cast<Eigen::Index>(std::min(n, p)))),
      d_(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n))),
      z_(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n))),
      dual_(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(std::min(n, p)))),
      u_(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(std::min(n, p)))),
      s_(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(p))),
      active_flag_(p, 0) {
  active_.reserve(std::min(n, p));
}

IclsSolver IclsSolver::new_with_ridge(const Eigen::MatrixXd& h, std::shared_ptr<const Eigen::MatrixXd> a,
                                      const IclsOptions& options, std::optional<std::span<const double>> ridge) {
  const Eigen::MatrixXd ht = h.transpose();
  Eigen::MatrixXd hth = Eigen::MatrixXd::Zero(h.cols(), h.cols());
  hth.selfadjointView<Eigen::Lower>().rankUpdate(ht);
  hth.triangularView<Eigen::StrictlyUpper>() = hth.transpose();
  return from_gram(h, ht, hth, std::move(a), options, ridge);
}

IclsSolver IclsSolver::from_gram(const Eigen::MatrixXd& h, const Eigen::MatrixXd& ht, const Eigen::MatrixXd& hth,
                                 std::shared_ptr<const Eigen::MatrixXd> a, const IclsOptions& options,
                                 std::optional<std::span<const double>> ridge) {
  KVF_ASSERT(a != nullptr, "constrained least squares needs a constraint matrix");
  if (h.cols() != a->cols())
    throw TaloqenError::other(
        kvf::message("design (n={}) and constraint (n={}) must share parameter count", h.cols(), a->cols()));
  const Eigen::Index n = h.cols();
  if (ridge && ridge->size() != static_cast<std::size_t>(n))
    throw TaloqenError::other("ridge length must equal n_coeffs");
  KVF_ASSERT(ht.rows() == n && ht.cols() == h.rows() && hth.rows() == n && hth.cols() == n,
             "transpose or Gram matrix does not match the design");

  Eigen::MatrixXd g = hth;
  for (Eigen::Index i = 0; i < n; ++i)
    g(i, i) += options.epsilon + (ridge ? (*ridge)[static_cast<std::size_t>(i)] : 0.0);
  const Eigen::LLT<Eigen::MatrixXd> llt(g);
  if (!numerically_positive_definite(g, llt)) throw TaloqenError::other("HᵀH + εI must be positive definite");

  IclsSolver s;
  s.h_ = h;
  s.ht_ = ht;
  s.l_ = llt.matrixL();
  // J₀ = L⁻ᵀ: the back substitution Lᵀ·J₀ = I, column by column.
  s.j0_ = Eigen::MatrixXd::Identity(n, n);
  s.l_.transpose().triangularView<Eigen::Upper>().solveInPlace(s.j0_);
  s.at_ = a->transpose();
  s.a_ = std::move(a);
  s.options_ = options;
  s.n_ = static_cast<std::size_t>(n);
  s.p_ = static_cast<std::size_t>(s.a_->rows());
  return s;
}

IclsOutcome IclsSolver::solve(const Eigen::Ref<const Eigen::VectorXd>& y, IclsWorkspace& ws) const {
  IclsOutcome out;
  solve_into(y, ws, out);
  return out;
}

void IclsSolver::solve_into(const Eigen::Ref<const Eigen::VectorXd>& y, IclsWorkspace& ws, IclsOutcome& out) const {
  KVF_ASSERT(y.size() == h_.rows(), "constrained least squares: signal length does not match the design");
  KVF_ASSERT(ws.n() == n_ && ws.p() == p_, "constrained least squares: workspace made for another problem size");
  const Eigen::Index n = static_cast<Eigen::Index>(n_);
  const double tol = options_.tol;
  constexpr double inf = std::numeric_limits<double>::infinity();

  // 1. Reset.
  ws.j_ = j0_;
  ws.active_.clear();
  std::fill(ws.active_flag_.begin(), ws.active_flag_.end(), std::uint8_t{0});
  Eigen::Index q = 0;

  // 2. Unconstrained optimum x = G⁻¹Hᵀy.
  if (out.x.size() != n) out.x.resize(n);
  Eigen::VectorXd& x = out.x;
  x.noalias() = ht_ * y;
  l_.triangularView<Eigen::Lower>().solveInPlace(x);
  l_.transpose().triangularView<Eigen::Upper>().solveInPlace(x);
  out.iterations = 0;
  out.n_active = 0;
  out.converged = false;
  out.infeasible = false;
  if (options_.max_iter == 0) return;

  for (std::size_t k = 1;; ++k) {
    // Most violated inactive constraint (ties keep the lowest index).
    ws.s_.noalias() = at_.transpose() * x;
    std::size_t chosen = p_;
    double violation = -tol;
    for (std::size_t j = 0; j < p_; ++j) {
      const double sj = ws.s_[static_cast<Eigen::Index>(j)];
      if (!ws.active_flag_[j] && sj < violation) {
        violation = sj;
        chosen = j;
      }
    }
    if (chosen == p_) {
      out.converged = true;
      out.iterations = k - 1;
      out.n_active = static_cast<std::size_t>(q);
      return;
    }

    const auto np = at_.col(static_cast<Eigen::Index>(chosen));
    double sv = violation;
    // The new constraint's multiplier grows by every step taken for it, partial ones included:
    // stationarity G·x − Hᵀy = N·u holds with that sum, and dropping other constraints relies
    // on it.
    double u_plus = 0.0;
    for (;;) {
      ws.d_.noalias() = ws.j_.transpose() * np;
      ws.z_.noalias() = ws.j_.rightCols(n - q) * ws.d_.tail(n - q);
      auto dual = ws.dual_.head(q);
      dual = ws.d_.head(q);
      ws.r_.topLeftCorner(q, q).triangularView<Eigen::Upper>().solveInPlace(dual);

      double t1 = inf;
      Eigen::Index drop = -1;
      for (Eigen::Index j = 0; j < q; ++j) {
        if (dual[j] > tol) {
          const double ratio = ws.u_[j] / dual[j];
          if (ratio < t1) {
            t1 = ratio;
            drop = j;
          }
        }
      }
      const double ztn = ws.z_.dot(np);
      const double t2 = ztn > tol ? -sv / ztn : inf;
      const double t = std::min(t1, t2);
      if (t == inf) {
        out.infeasible = true;
        out.iterations = k - 1;
        out.n_active = static_cast<std::size_t>(q);
        return;
      }

      ws.u_.head(q) -= t * dual;
      x += t * ws.z_;
      u_plus += t;

      if (t2 != inf && t == t2) {
        // Add: rotate d so that entries q+1 … n−1 vanish, the same rotations on J's columns.
        for (Eigen::Index i = n - 1; i > q; --i) {
          if (ws.d_[i] == 0.0) continue;
          const Givens g = givens(ws.d_[i - 1], ws.d_[i]);
          ws.d_[i - 1] = g.h;
          ws.d_[i] = 0.0;
          rotate_columns(ws.j_, i - 1, i, g);
        }
        ws.r_.col(q).head(q + 1) = ws.d_.head(q + 1);
        ws.u_[q] = u_plus;
        ws.active_.push_back(chosen);
        ws.active_flag_[chosen] = 1;
        ++q;
        break;
      }

      // Drop the constraint whose multiplier reached zero and retriangularise R.
      KVF_ASSERT(drop >= 0, "partial step requires a drop index");
      ws.active_flag_[ws.active_[static_cast<std::size_t>(drop)]] = 0;
      ws.active_.erase(ws.active_.begin() + drop);
      for (Eigen::Index c = drop; c + 1 < q; ++c) {
        ws.u_[c] = ws.u_[c + 1];
        ws.r_.col(c).head(q) = ws.r_.col(c + 1).head(q);
      }
      for (Eigen::Index j = drop; j + 1 < q; ++j) {
        const double b = ws.r_(j + 1, j);
        if (b == 0.0) continue;
        const Givens g = givens(ws.r_(j, j), b);
        auto rows = ws.r_.block(0, j, q, q - 1 - j);
        rows.applyOnTheLeft(j, j + 1, Eigen::JacobiRotation<double>(g.c, g.s));
        ws.r_(j + 1, j) = 0.0;
        rotate_columns(ws.j_, j, j + 1, g);
      }
      --q;
      sv += t * ztn;
    }

    if (k == options_.max_iter) {
      out.iterations = k;
      out.n_active = static_cast<std::size_t>(q);
      return;
    }
  }
}

}  // namespace taloqen
