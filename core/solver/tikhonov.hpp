#pragma once
// Ridge (L2) least squares in closed form for one design matrix and many signals:
//
//   x = G⁻¹·Aᵀy,   G = AᵀA + λ_n·diag(w_n) + λ_l·diag(w_l)
//
// with A of N measurements × K coefficients and the per-coefficient penalty weights w_n (radial)
// and, optionally, w_l (angular). G is factorised once per call (Cholesky); a fit is two
// triangular solves. The batched fit applies the precomputed K × N solve matrix G⁻¹Aᵀ to a
// block of signals in one matrix product.
#include <cstddef>
#include <optional>
#include <span>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "core/solver/diagnostics.hpp"

namespace taloqen {

class TikhonovWorkspace;

class TikhonovSolver : public Solver {
 public:
  /// Builds and factorises G. Fails with a `Fit` error when G is not (numerically) positive
  /// definite, for example with fewer measurements than coefficients and no penalty. Weight
  /// vectors of a length other than K are an internal error.
  TikhonovSolver(const Eigen::MatrixXd& a, std::span<const double> w_n, std::optional<std::span<const double>> w_l,
                 double lambda_n, double lambda_l);

  double lambda_n() const { return lambda_n_; }
  double lambda_l() const { return lambda_l_; }
  std::size_t n_measurements() const { return static_cast<std::size_t>(a_.rows()); }
  std::size_t n_coefficients() const { return static_cast<std::size_t>(a_.cols()); }
  const Eigen::MatrixXd& design() const { return a_; }

  /// Diagnostics: alpha 0, iterations 1, regularization_kind 2, converged true.
  FitDiagnostics fit(const Eigen::Ref<const Eigen::VectorXd>& y) const override;
  void fit_into(const Eigen::Ref<const Eigen::VectorXd>& y, TikhonovWorkspace& ws, FitDiagnostics& out) const;

  /// Fits of the signals (N doubles each), out[j] for signals[j], in groups of ws.block() by
  /// one product with G⁻¹Aᵀ each.
  void fit_batch(std::span<const double* const> signals, TikhonovWorkspace& ws, std::span<FitDiagnostics> out) const;

 private:
  Eigen::LLT<Eigen::MatrixXd> llt_;
  Eigen::MatrixXd at_;     // K × N
  Eigen::MatrixXd a_;      // N × K
  Eigen::MatrixXd solve_;  // K × N: G⁻¹Aᵀ
  double lambda_n_, lambda_l_;
};

/// Per-worker scratch of a `TikhonovSolver` for up to `block` signals.
class TikhonovWorkspace {
 public:
  explicit TikhonovWorkspace(const TikhonovSolver& solver, std::size_t block = 16);
  std::size_t block() const { return static_cast<std::size_t>(y_.cols()); }

 private:
  friend class TikhonovSolver;
  Eigen::VectorXd aty_, r_;
  Eigen::MatrixXd y_, x_, ax_;
};

}  // namespace taloqen
