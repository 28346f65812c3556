#pragma once
// L1-regularised least squares by FISTA (Beck & Teboulle 2009, fast iterative
// shrinkage-thresholding) for one design matrix and many signals:
//
//   minimise  (1/(2N))·‖A·x − y‖² + alpha·‖x‖₁   (+ the indicator of x ≥ 0 when non-negative)
//
// with A of N measurements × K coefficients. The solver is built once per call (design, Gram
// matrix G = AᵀA, Lipschitz constant) and shared read-only; it iterates with the Gram matrix,
// the gradient Aᵀ(A·z − y) being formed as G·z − Aᵀy. A `FistaWorkspace` per worker holds the
// scratch of one block of signals, so fits allocate nothing once their outputs are sized.
//
// The step is always 1/L with L = σ_max(A)²/N; there is no restart and no line search. A fit
// stops when ‖x − x_prev‖₂ / max(‖x‖₂, 1e-12) < tol (converged) or after max_iter iterations.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "core/solver/aligned_buffer.hpp"
#include "core/solver/diagnostics.hpp"
#include "core/solver/kernels/fista_kernel.hpp"

namespace taloqen {

/// Signals iterating together in a `FistaWorkspace` (columns of the K × block products). Batched
/// calls should be given several times more signals (64–256) so that the columns freed by
/// signals that finish early are refilled.
inline constexpr std::size_t kFistaBlock = 16;

struct FistaShared;
class FistaWorkspace;

/// One finished fit of a weight path; `coefficients` is valid only during the call to the sink.
struct FistaPathFit {
  std::span<const double> coefficients;
  double residual_l2;  ///< ‖y − A·x‖₂
  double alpha;
  std::uint32_t iterations;
  bool converged;
};

/// Receiver of batched path fits. The fits of one signal arrive in path order; returning false
/// ends that signal's path (its remaining weights are not fitted, which changes nothing in the
/// fits already made since each fit depends only on the ones before it).
class FistaPathSink {
 public:
  virtual bool take(std::size_t signal, std::size_t stage, const FistaPathFit& fit) = 0;

 protected:
  ~FistaPathSink() = default;
};

class FistaSolver {
 public:
  /// Copies A and precomputes Aᵀ, G and L = max(σ_max²/N, 2.220446049250313e-16). An empty A is
  /// an internal error. `isa` selects the kernels (a variant this processor lacks falls back to
  /// the best it has); tests use it to compare them.
  FistaSolver(const Eigen::MatrixXd& a, std::uint32_t max_iter, bool non_negative, double alpha, double tol,
              simd::Isa isa = simd::best_isa());

  double alpha() const { return alpha_; }
  void set_alpha(double alpha) { alpha_ = alpha; }
  double tol() const;
  std::uint32_t max_iter() const;
  bool non_negative() const;
  double lipschitz() const;
  std::size_t n_measurements() const;
  std::size_t n_coefficients() const;
  const Eigen::MatrixXd& design() const;
  simd::Isa isa() const;

  /// One fit at the current alpha from x0 (used only if it has exactly K entries, else from 0).
  FitDiagnostics fit_with_warm_start(const Eigen::Ref<const Eigen::VectorXd>& y,
                                     std::span<const double> x0 = {}) const;
  void fit_with_warm_start_into(const Eigen::Ref<const Eigen::VectorXd>& y, std::span<const double> x0,
                                FistaWorkspace& ws, FitDiagnostics& out) const;

  /// One fit per weight, in the order given, each from the previous weight's solution (the
  /// first from 0). Leaves alpha at the last weight.
  std::vector<FitDiagnostics> fit_path(const Eigen::Ref<const Eigen::VectorXd>& y, std::span<const double> alphas);
  void fit_path_into(const Eigen::Ref<const Eigen::VectorXd>& y, std::span<const double> alphas, FistaWorkspace& ws,
                     std::span<FitDiagnostics> out);

  /// Batched paths: signal j (N doubles at signals[j]) is fitted along its own weights
  /// alphas[j·n_alphas + s], s = 0 … n_alphas−1, warm-started as in `fit_path`; the fit of
  /// (j, s) goes to out[j·n_alphas + s]. Up to ws.block() signals iterate together and a signal
  /// that has finished its path hands its place to the next one. A signal's result equals its
  /// own `fit_path` (with the same kernel) bit for bit, whatever shares its block. With
  /// n_alphas = 1 these are independent fits from 0. Does not read alpha().
  void fit_paths(std::span<const double* const> signals, std::span<const double> alphas, std::size_t n_alphas,
                 FistaWorkspace& ws, std::span<FitDiagnostics> out) const;
  /// The same, handing each fit to `sink` as it finishes.
  void fit_paths(std::span<const double* const> signals, std::span<const double> alphas, std::size_t n_alphas,
                 FistaWorkspace& ws, FistaPathSink& sink) const;

 private:
  void stream(std::span<const double* const> signals, std::span<const double> alphas, std::size_t n_alphas,
              std::span<const double> x0, FistaWorkspace& ws, FistaPathSink& sink) const;

  std::shared_ptr<const FistaShared> shared_;
  double alpha_;
};

/// Scratch for up to `block` signals of one solver's design; one per worker, reused.
class FistaWorkspace {
 public:
  explicit FistaWorkspace(const FistaSolver& solver, std::size_t block = kFistaBlock);
  std::size_t block() const { return block_; }

 private:
  friend class FistaSolver;
  std::size_t n_, k_, block_;
  AlignedBuffer aty_;  // Kp × block, Aᵀy per active column
  AlignedBuffer z_;    // Kp × block, extrapolated points
  AlignedBuffer x_;    // Kp × block, iterates
  AlignedBuffer w_;    // Kp × block, G·z
  AlignedBuffer ax_;   // Np, A·x of one finished fit
  std::vector<double> t_, tau_;
  std::vector<std::uint32_t> iter_;
  std::vector<std::size_t> stage_, id_;
};

}  // namespace taloqen
