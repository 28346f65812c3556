#include "core/solver/icls.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/Cholesky>

#include "core/error.hpp"
#include "core/solver/positive_definite.hpp"
#include "core/solver/kernels/fista_kernel.hpp"
#include "core/solver/kernels/icls_kernel.hpp"
#include "kvf/base/message.hpp"

namespace taloqen {

namespace {

// The plane rotation (c, σ) with c = a/h, σ = b/h, h = √(a² + b²) that maps (a, b) to (h, 0).
struct Givens {
  double c, s, h;
};

// Rows rounded up to whole blocks of eight, zero-filled: the double-precision scan reads and
// writes whole 8-row chunks, and J with the vectors it multiplies holds whole kernel blocks,
// zero below the working dimension (every operation on J combines its columns, so those rows
// stay zero).
static_assert(kIclsRowBlock == 8, "the scan's and J's row blocks are one size");

Eigen::Index block_rows(Eigen::Index n) {
  return static_cast<Eigen::Index>((static_cast<std::size_t>(n) + kIclsRowBlock - 1) / kIclsRowBlock * kIclsRowBlock);
}

Eigen::MatrixXd padded_to_block(const Eigen::MatrixXd& m) {
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(block_rows(m.rows()), m.cols());
  out.topRows(m.rows()) = m;
  return out;
}

// The same in aligned storage; returns the padded row count.
std::size_t padded_to_block(const Eigen::MatrixXd& m, AlignedBuffer& out) {
  const Eigen::Index rows = block_rows(m.rows());
  out.assign_zero(static_cast<std::size_t>(rows * m.cols()));
  Eigen::Map<Eigen::MatrixXd>(out.data(), rows, m.cols()).topRows(m.rows()) = m;
  return static_cast<std::size_t>(rows);
}

// The constraint rows (p × working dimension) in single precision with rows padded to the scan
// block, and the rounding bound of that scan per unit ‖w‖₂: each value sums `depth` products of
// rounded factors, so |error| ≤ (depth + 2)·2⁻²⁴·Σ|c_k·w_k| ≤ (depth + 2)·2⁻²⁴·‖c‖₂·‖w‖₂ to first
// order; twice that covers the higher-order terms with room to spare.
void single_precision_scan(const Eigen::MatrixXd& c, AlignedArray<float>& cf, std::size_t& cf_rows, double& margin) {
  cf_rows = (static_cast<std::size_t>(c.rows()) + kScanRowBlock - 1) / kScanRowBlock * kScanRowBlock;
  cf.assign_zero(cf_rows * static_cast<std::size_t>(c.cols()));
  Eigen::Map<Eigen::MatrixXf> view(cf.data(), static_cast<Eigen::Index>(cf_rows), c.cols());
  view.topRows(c.rows()) = c.cast<float>();
  const double c_norm = c.rows() > 0 ? c.rowwise().norm().maxCoeff() : 0.0;
  margin = 2.0 * static_cast<double>(c.cols() + 2) * std::ldexp(1.0, -24) * c_norm;
}

Givens givens(double a, double b) {
  const double h = std::sqrt(a * a + b * b);
  return {a / h, b / h, h};
}

}  // namespace

IclsWorkspace::IclsWorkspace(std::size_t n, std::size_t p)
    : n_(n),
      ld_(static_cast<std::size_t>(block_rows(static_cast<Eigen::Index>(n)))),
      j_(ld_ * n),
      r_(Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(std::min(n, p)), static_cast<Eigen::Index>(std::min(n, p)))),
      ld_rinv_(pad8(std::min(n, p))),
      rinv_(ld_rinv_ * std::min(n, p)),
      d_(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n))),
      z_(ld_),
      w_(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n))),
      w0_(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n))),
      dual_(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(pad8(std::min(n, p))))),
      u_(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(std::min(n, p)))),
      ratio_(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(std::min(n, p)))),
      wf_(Eigen::VectorXf::Zero(static_cast<Eigen::Index>(n))),
      sf_((p + kScanRowBlock - 1) / kScanRowBlock * kScanRowBlock),
      active_flag_(p, 0) {
  active_.reserve(std::min(n, p));
  hint_.reserve(std::min(n, p));
}

namespace {

void check_shapes(const Eigen::MatrixXd& h, Eigen::Index constraint_cols, std::optional<std::span<const double>> ridge) {
  if (h.cols() != constraint_cols)
    throw TaloqenError::other(
        kvf::message("design (n={}) and constraint (n={}) must share parameter count", h.cols(), constraint_cols));
  if (ridge && ridge->size() != static_cast<std::size_t>(h.cols()))
    throw TaloqenError::other("ridge length must equal n_coeffs");
}

Eigen::MatrixXd gram(const Eigen::MatrixXd& ht) {
  Eigen::MatrixXd hth = Eigen::MatrixXd::Zero(ht.rows(), ht.rows());
  hth.selfadjointView<Eigen::Lower>().rankUpdate(ht);
  hth.triangularView<Eigen::StrictlyUpper>() = hth.transpose();
  return hth;
}

// G = HᵀH + diag(ε + ridge), factorised; throws the positive-definiteness error.
Eigen::LLT<Eigen::MatrixXd> factor_gram(const Eigen::MatrixXd& hth, const IclsOptions& options,
                                        std::optional<std::span<const double>> ridge) {
  Eigen::MatrixXd g = hth;
  for (Eigen::Index i = 0; i < g.rows(); ++i)
    g(i, i) += options.epsilon + (ridge ? (*ridge)[static_cast<std::size_t>(i)] : 0.0);
  Eigen::LLT<Eigen::MatrixXd> llt(g);
  if (!numerically_positive_definite(g, llt)) throw TaloqenError::other("HᵀH + εI must be positive definite");
  return llt;
}

}  // namespace

IclsSolver IclsSolver::new_with_ridge(const Eigen::MatrixXd& h, std::shared_ptr<const Eigen::MatrixXd> a,
                                      const IclsOptions& options, std::optional<std::span<const double>> ridge) {
  KVF_ASSERT(a != nullptr, "constrained least squares needs a constraint matrix");
  check_shapes(h, a->cols(), ridge);
  const Eigen::MatrixXd ht = h.transpose();
  return from_gram(h, ht, gram(ht), std::move(a), options, ridge);
}

IclsSolver IclsSolver::from_gram(const Eigen::MatrixXd& h, const Eigen::MatrixXd& ht, const Eigen::MatrixXd& hth,
                                 std::shared_ptr<const Eigen::MatrixXd> a, const IclsOptions& options,
                                 std::optional<std::span<const double>> ridge) {
  KVF_ASSERT(a != nullptr, "constrained least squares needs a constraint matrix");
  check_shapes(h, a->cols(), ridge);
  const Eigen::Index n = h.cols();
  KVF_ASSERT(ht.rows() == n && ht.cols() == h.rows() && hth.rows() == n && hth.cols() == n,
             "transpose or Gram matrix does not match the design");
  const Eigen::LLT<Eigen::MatrixXd> llt = factor_gram(hth, options, ridge);

  IclsSolver s;
  s.h_ = h;
  s.solve_ = llt.solve(ht);
  // J₀ = L⁻ᵀ: the back substitution Lᵀ·J₀ = I.
  Eigen::MatrixXd j0 = Eigen::MatrixXd::Identity(n, n);
  llt.matrixU().solveInPlace(j0);
  s.j0_ = padded_to_block(j0);
  s.isa_ = simd::usable_isa(options.isa);
  s.ct_ = padded_to_block(a->transpose());
  single_precision_scan(*a, s.cf_, s.cf_rows_, s.scan_margin_);
  s.a_ = std::move(a);
  s.options_ = options;
  s.n_ = static_cast<std::size_t>(n);
  s.p_ = static_cast<std::size_t>(s.a_->rows());
  padded_to_block(s.solve_, s.solve_pad_);
  return s;
}

IclsSolver IclsSolver::new_factored(const Eigen::MatrixXd& h, const Eigen::MatrixXd& u, const Eigen::MatrixXd& v,
                                    const IclsOptions& options, std::optional<std::span<const double>> ridge) {
  KVF_ASSERT(u.cols() == v.rows(), "constraint factors do not chain");
  auto a = std::make_shared<const Eigen::MatrixXd>(u * v);
  check_shapes(h, v.cols(), ridge);
  const Eigen::MatrixXd ht = h.transpose();
  if (v.rows() >= v.cols()) return from_gram(h, ht, gram(ht), std::move(a), options, ridge);
  const Eigen::LLT<Eigen::MatrixXd> llt = factor_gram(gram(ht), options, ridge);
  const Eigen::MatrixXd ginv_vt = llt.solve(v.transpose());  // n × r
  const Eigen::MatrixXd schur = v * ginv_vt;                 // V·G⁻¹·Vᵀ, r × r
  const Eigen::LLT<Eigen::MatrixXd> schur_llt(schur);
  if (!numerically_positive_definite(schur, schur_llt)) return from_gram(h, ht, gram(ht), std::move(a), options, ridge);

  IclsSolver s;
  s.h_ = h;
  s.solve_ = llt.solve(ht);
  // J₀J₀ᵀ = V·G⁻¹·Vᵀ, the inverse Hessian of the reduced problem.
  s.j0_ = padded_to_block(Eigen::MatrixXd(schur_llt.matrixL()));
  s.isa_ = simd::usable_isa(options.isa);
  s.ct_ = padded_to_block(u.transpose());
  single_precision_scan(u, s.cf_, s.cf_rows_, s.scan_margin_);
  s.a_ = std::move(a);
  s.options_ = options;
  s.n_ = static_cast<std::size_t>(h.cols());
  s.p_ = static_cast<std::size_t>(u.rows());
  s.factored_ = true;
  s.v_ = v;
  s.lift_ = schur_llt.solve(ginv_vt.transpose()).transpose();
  padded_to_block(s.solve_, s.solve_pad_);
  padded_to_block(v * s.solve_, s.vsolve_pad_);
  padded_to_block(s.lift_, s.lift_pad_);
  return s;
}

IclsOutcome IclsSolver::solve(const Eigen::Ref<const Eigen::VectorXd>& y, IclsWorkspace& ws) const {
  IclsOutcome out;
  solve_into(y, ws, out);
  return out;
}

void IclsSolver::reset(IclsWorkspace& ws, bool warm) const {
  if (warm)
    ws.hint_.swap(ws.active_);
  else
    ws.hint_.clear();
  ws.active_.clear();
  std::fill(ws.active_flag_.begin(), ws.active_flag_.end(), std::uint8_t{0});
}

void IclsSolver::solve_into(const Eigen::Ref<const Eigen::VectorXd>& y, IclsWorkspace& ws, IclsOutcome& out,
                            bool warm) const {
  KVF_ASSERT(y.size() == h_.rows(), "constrained least squares: signal length does not match the design");
  KVF_ASSERT(ws.n() == n_ && ws.p() == p_, "constrained least squares: workspace made for another problem size");
  const Eigen::Index nw = j0_.cols();
  reset(ws, warm);

  // Unconstrained optimum x = G⁻¹Hᵀy, and its image in the working space.
  if (out.x.size() != static_cast<Eigen::Index>(n_)) out.x.resize(static_cast<Eigen::Index>(n_));
  out.x.noalias() = solve_ * y;
  out.iterations = 0;
  out.n_active = 0;
  out.converged = false;
  out.infeasible = false;
  if (options_.max_iter == 0) return;
  auto w = factored_ ? ws.w_.head(nw) : out.x.head(nw);
  if (factored_) {
    w.noalias() = v_ * out.x;
    ws.w0_.head(nw) = w;
  }
  iterate(ws, w.data(), out);
  if (factored_) {
    ws.w0_.head(nw) = w - ws.w0_.head(nw);
    out.x.noalias() += lift_ * ws.w0_.head(nw);
  }
}

void IclsSolver::solve_block(const double* y, std::size_t ldy, std::size_t count, IclsWorkspace& ws, double* x,
                             std::size_t ldx, std::span<IclsOutcome> outcomes) const {
  KVF_ASSERT(ws.n() == n_ && ws.p() == p_, "constrained least squares: workspace made for another problem size");
  KVF_ASSERT(outcomes.size() >= count && ldy >= static_cast<std::size_t>(h_.rows()) && ldx >= n_,
             "constrained least squares: block shapes do not match");
  const std::size_t m = static_cast<std::size_t>(h_.rows());
  const std::size_t nw = static_cast<std::size_t>(j0_.cols()), nwp = pad8(nw), np8 = pad8(n_);
  if (ws.xb_.size() < np8 * count) ws.xb_.assign_zero(np8 * count);
  // X₀ = G⁻¹Hᵀ·Y, and W₀ = V·G⁻¹Hᵀ·Y when the steps run on w = V·x.
  dense_product(isa_, solve_pad_.data(), np8, np8, m, y, ldy, count, ws.xb_.data(), np8);
  double* wb = ws.xb_.data();
  std::size_t ldwb = np8;
  if (factored_) {
    if (ws.wb_.size() < nwp * count) ws.wb_.assign_zero(nwp * count);
    if (ws.wb0_.size() < nwp * count) ws.wb0_.assign_zero(nwp * count);
    dense_product(isa_, vsolve_pad_.data(), nwp, nwp, m, y, ldy, count, ws.wb0_.data(), nwp);
    std::copy(ws.wb0_.data(), ws.wb0_.data() + nwp * count, ws.wb_.data());
    wb = ws.wb_.data();
    ldwb = nwp;
  }
  for (std::size_t k = 0; k < count; ++k) {
    IclsOutcome& out = outcomes[k];
    reset(ws, false);
    out.iterations = 0;
    out.n_active = 0;
    out.converged = false;
    out.infeasible = false;
    if (options_.max_iter > 0) iterate(ws, wb + k * ldwb, out);
  }
  if (factored_) {
    // x = x₀ + L·(w − w₀), L = G⁻¹Vᵀ(VG⁻¹Vᵀ)⁻¹, for the whole block.
    for (std::size_t i = 0; i < nwp * count; ++i) ws.wb_[i] -= ws.wb0_[i];
    if (ws.lb_.size() < np8 * count) ws.lb_.assign_zero(np8 * count);
    dense_product(isa_, lift_pad_.data(), np8, np8, nw, ws.wb_.data(), nwp, count, ws.lb_.data(), np8);
    for (std::size_t i = 0; i < np8 * count; ++i) ws.xb_[i] += ws.lb_[i];
  }
  for (std::size_t k = 0; k < count; ++k) std::copy_n(ws.xb_.data() + k * np8, n_, x + k * ldx);
}

void IclsSolver::iterate(IclsWorkspace& ws, double* w_data, IclsOutcome& out) const {
  const Eigen::Index nw = j0_.cols();   // working dimension
  const Eigen::Index ldw = j0_.rows();  // rows of J: nw rounded up to whole kernel blocks
  const std::size_t ld = ws.ld_;
  const double tol = options_.tol;
  constexpr double inf = std::numeric_limits<double>::infinity();

  Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>> J(ws.j_.data(), ldw, nw, Eigen::OuterStride<>(ws.ld_));
  auto R = ws.r_.topLeftCorner(std::min<Eigen::Index>(nw, ws.r_.rows()), std::min<Eigen::Index>(nw, ws.r_.rows()));
  Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>> S(ws.rinv_.data(), R.rows(), R.cols(),
                                                         Eigen::OuterStride<>(static_cast<Eigen::Index>(ws.ld_rinv_)));
  auto d = ws.d_.head(nw);
  Eigen::Map<Eigen::VectorXd> z(ws.z_.data(), ldw);
  Eigen::Map<Eigen::VectorXd> w(w_data, nw);
  J = j0_;
  std::size_t next_hint = 0;
  Eigen::Index q = 0;
  auto finish = [&](std::size_t iterations) {
    out.iterations = iterations;
    out.n_active = static_cast<std::size_t>(q);
  };

  for (std::size_t k = 1;; ++k) {
    // A constraint to add. The single-precision scan names the most violated one whenever its
    // value is below −tol by more than the scan's rounding: that constraint is certainly
    // violated, and any violated constraint leads to the same optimum. Otherwise the scan in
    // double precision decides, as it does convergence (ties keep the lowest index).
    std::size_t chosen = p_;
    double sv = 0.0;
    while (chosen == p_ && next_hint < ws.hint_.size()) {
      const std::size_t j = ws.hint_[next_hint++];
      if (j >= p_ || ws.active_flag_[j]) continue;
      const double value = ct_.col(static_cast<Eigen::Index>(j)).head(nw).dot(w);
      if (value < -tol) {
        chosen = j;
        sv = value;
      }
    }
    if (chosen == p_) {
      auto wf = ws.wf_.head(nw);
      wf = w.template cast<float>();
      const auto [j, value] = constraint_scan(isa_, cf_.data(), cf_rows_, cf_rows_, static_cast<std::size_t>(nw),
                                              wf.data(), ws.sf_.data());
      // The scan covers every row: the active constraints hold with equality far inside the
      // scan's rounding and the padding rows are zero, so neither comes out certainly violated,
      // and a certainly violated smallest value is the smallest of the inactive constraints.
      const double doubt = scan_margin_ * w.norm();
      if (static_cast<double>(value) < -(tol + doubt) && j < p_ && !ws.active_flag_[j]) {
        chosen = j;
        sv = ct_.col(static_cast<Eigen::Index>(j)).head(nw).dot(w);
      } else {
        // Nothing certainly violated: the constraints that the scan's rounding leaves in doubt
        // are decided in double precision (the smallest below −tol, ties keeping the lowest
        // index). They are few: the others are certainly satisfied.
        const double bar = doubt - tol;
        // Rows below the bar found sixteen at a time with a float comparison that cannot miss
        // one (its bar is rounded up), then each checked exactly.
        const float bar_f = std::nextafter(static_cast<float>(bar), std::numeric_limits<float>::infinity());
        double best = -tol;
        for (std::size_t r0 = 0; r0 < p_; r0 += kScanRowBlock) {
          std::uint32_t below = 0;
          for (std::size_t i = 0; i < kScanRowBlock; ++i)
            below |= static_cast<std::uint32_t>(ws.sf_[r0 + i] < bar_f) << i;
          for (; below != 0; below &= below - 1) {
            const std::size_t r = r0 + static_cast<std::size_t>(std::countr_zero(below));
            if (r >= p_ || !(static_cast<double>(ws.sf_[r]) < bar) || ws.active_flag_[r]) continue;
            const double v = ct_.col(static_cast<Eigen::Index>(r)).head(nw).dot(w);
            if (v < best) {
              best = v;
              chosen = r;
            }
          }
        }
        sv = best;
      }
    }
    if (chosen == p_) {
      out.converged = true;
      finish(k - 1);
      return;
    }

    const auto np = ct_.col(static_cast<Eigen::Index>(chosen));
    // The new constraint's multiplier grows by every step taken for it, partial ones included:
    // stationarity holds with that sum, and later drops rely on it.
    double u_plus = 0.0;
    // After a drop, d and z follow from the rotations of J (see below) instead of new products.
    bool directions_known = false;
    for (;;) {
      if (!directions_known) {
        column_dots(isa_, J.data(), ld, static_cast<std::size_t>(ldw), static_cast<std::size_t>(nw), np.data(),
                    d.data());
        column_combination(isa_, J.data() + static_cast<std::size_t>(q) * ld, ld, static_cast<std::size_t>(ldw),
                           static_cast<std::size_t>(nw - q), d.data() + q, z.data());
      }
      directions_known = false;
      // The dual direction R⁻¹·d₁ as a product with the maintained inverse: no chain of
      // divisions, each waiting on the one before. Rows of R⁻¹ past q are zero in its first q
      // columns, so whole row blocks can be summed.
      auto dual = ws.dual_.head(q);
      if (q > 0)
        column_combination(isa_, ws.rinv_.data(), ws.ld_rinv_, pad8(static_cast<std::size_t>(q)),
                           static_cast<std::size_t>(q), d.data(), ws.dual_.data());

      // Without branches: whether a position qualifies, and whether it beats the minimum so far,
      // follow the signs of the data and would be mispredicted half the time.
      double* ratio = ws.ratio_.data();
      for (Eigen::Index j = 0; j < q; ++j) ratio[j] = ws.u_[j] / dual[j];
      for (Eigen::Index j = 0; j < q; ++j) ratio[j] = dual[j] > tol ? ratio[j] : inf;
      double t1 = inf;
      Eigen::Index drop = -1;
      for (Eigen::Index j = 0; j < q; ++j) {
        const bool lower = ratio[j] < t1;
        t1 = lower ? ratio[j] : t1;
        drop = lower ? j : drop;
      }
      // zᵀn⁺ = ‖d₂‖² is the part of ‖d‖² = n⁺ᵀG⁻¹n⁺ that the active constraints leave free.
      // Against tol alone, a design with large entries (small G⁻¹, as SS3T's signals in the
      // thousands give) had independent constraints taken for dependent ones, and the partial
      // steps forced on them overshot s past zero and cycled. So a pivot also counts when its
      // share of ‖d‖² exceeds tol: the constraint's angle to the active ones, whatever the
      // scale. A violation that such a step has already closed is added with a step of zero.
      const double ztn = z.dot(np);
      const double pivot = tol * std::min(1.0, d.head(nw).squaredNorm());
      const double t2 = ztn > pivot ? std::max(-sv / ztn, 0.0) : inf;
      const double t = std::min(t1, t2);
      if (t == inf) {
        out.infeasible = true;
        finish(k - 1);
        return;
      }

      ws.u_.head(q) -= t * dual;
      w += t * z.head(nw);
      u_plus += t;

      if (t2 != inf && t == t2) {
        // Add: one reflection P = I − β·v·vᵀ of J's trailing columns maps d's tail onto its
        // first entry (J₂ ← J₂·P). A chain of plane rotations would do the same with one square
        // root and division per entry, each waiting on the one before. J₂·v = z − α·J.col(q)
        // comes from z = J₂·d₂ at no cost; z is recomputed before its next use.
        const Eigen::Index m = nw - q;
        auto v = d.tail(m);
        const double norm = v.norm();
        if (m > 1 && norm > 0.0) {
          const double alpha = v[0] > 0.0 ? -norm : norm;  // no cancellation in v[0] − α
          z -= alpha * J.col(q);
          v[0] -= alpha;
          const double beta = 1.0 / (norm * std::abs(v[0]));  // 2 / vᵀv, as vᵀv = 2‖d₂‖·|v[0]|
          rank_one_update(isa_, J.data() + static_cast<std::size_t>(q) * ld, ld, static_cast<std::size_t>(ldw),
                          static_cast<std::size_t>(m), z.data(), v.data(), beta);
          v[0] = alpha;
          v.tail(m - 1).setZero();
        }
        R.col(q).head(q + 1) = d.head(q + 1);
        // [R r; 0 ρ]⁻¹ = [R⁻¹ −R⁻¹r/ρ; 0 1/ρ], and R⁻¹r is the dual direction just used.
        const double inv_rho = 1.0 / d[q];
        S.col(q).head(q) = -inv_rho * dual;
        S(q, q) = inv_rho;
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
        R.col(c).head(q) = R.col(c + 1).head(q);
      }
      // The rotations of J's columns rotate d = Jᵀn⁺ alike, and the column that leaves the
      // active block joins z = J₂·d₂: both without a product over all of J.
      for (Eigen::Index j = drop; j + 1 < q; ++j) {
        const double b = R(j + 1, j);
        if (b == 0.0) continue;
        const Givens g = givens(R(j, j), b);
        // Rows j and j + 1 of R from column j on: (u, v) becomes (c·u + σ·v, c·v − σ·u).
        for (Eigen::Index c = j; c + 1 < q; ++c) {
          const double u = R(j, c), v = R(j + 1, c);
          R(j, c) = g.c * u + g.s * v;
          R(j + 1, c) = g.c * v - g.s * u;
        }
        R(j + 1, j) = 0.0;
        rotate_columns(isa_, J.data() + static_cast<std::size_t>(j) * ld, J.data() + static_cast<std::size_t>(j + 1) * ld,
                       static_cast<std::size_t>(ldw), g.c, g.s);
        const double dj = d[j], dk = d[j + 1];
        d[j] = g.c * dj + g.s * dk;
        d[j + 1] = g.c * dk - g.s * dj;
        // R⁻¹ becomes (R⁻¹ without row `drop`)·Q: the same rotation of its columns, over the
        // rows where column j + 1 is nonzero (column j is zero in row j + 1).
        for (Eigen::Index i = 0; i <= j; ++i) {
          const double a = S(i, j), b2 = S(i, j + 1);
          S(i, j) = g.c * a + g.s * b2;
          S(i, j + 1) = g.c * b2 - g.s * a;
        }
        S(j + 1, j) = g.s * S(j + 1, j + 1);
        S(j + 1, j + 1) *= g.c;
      }
      // Row `drop` leaves R⁻¹; its last column is the dropped direction.
      for (Eigen::Index c = drop; c + 1 < q; ++c) {
        for (Eigen::Index i = drop; i <= c; ++i) S(i, c) = S(i + 1, c);
        S(c + 1, c) = 0.0;
      }
      --q;
      z += d[q] * J.col(q);
      directions_known = true;
      sv += t * ztn;
    }

    if (k == options_.max_iter) {
      finish(k);
      return;
    }
  }
}

}  // namespace taloqen
