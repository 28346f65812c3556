#pragma once
// Choosing the L1 weight alpha of a FISTA fit per voxel: a fixed value, a fraction of the
// voxel's largest useful weight, the BIC minimum along a geometric path of weights, or the
// sparsest weight on that path whose residual stays within a slack of the ridge (L2) fit.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "core/solver/diagnostics.hpp"
#include "core/solver/fista.hpp"
#include "core/solver/tikhonov.hpp"

namespace taloqen {

/// A geometric path of n ≥ 2 weights from alpha_max down to alpha_max·eps, 0 < eps < 1.
struct AlphaPath {
  std::size_t n = 20;
  double eps = 0.001;
};

/// Per-voxel outcome of a strategy.
struct Resolution {
  Eigen::VectorXd coefficients;
  double alpha = 0.0;  ///< the weight chosen
  double residual_l2 = 0.0;
  double bic = 0.0;
  std::uint32_t iterations = 0;
  bool converged = false;
};

class AlphaWorkspace;

/// The strategy variants; `kind_name()` gives their names in the fit's sidecar.
struct FixedAlpha {
  double alpha;
};
struct AlphaMaxRatio {
  double ratio;
};
struct PathBic {
  AlphaPath path;
};
struct PathL2Anchored {
  AlphaPath path;
  double slack;
};

class AlphaStrategy {
 public:
  using Variant = std::variant<FixedAlpha, AlphaMaxRatio, PathBic, PathL2Anchored>;

  AlphaStrategy(Variant v) : v_(v) {}  // NOLINT: a strategy is its variant
  const Variant& variant() const { return v_; }
  /// "fixed", "alpha-max-ratio", "path-bic" or "path-l2-anchored".
  const char* kind_name() const;
  /// The path of the two path variants, else none.
  std::optional<AlphaPath> path() const;

  /// One voxel with `solver` (a per-worker copy: its alpha is set as the strategy fits). For
  /// PathL2Anchored this is an internal error: use `resolve_with_l2_ref`.
  Resolution resolve(FistaSolver& solver, const Eigen::Ref<const Eigen::VectorXd>& y) const;
  /// PathL2Anchored for one voxel; the reference is `tikhonov`'s residual norm for y.
  Resolution resolve_with_l2_ref(FistaSolver& solver, const TikhonovSolver& tikhonov,
                                 const Eigen::Ref<const Eigen::VectorXd>& y) const;

  /// Many voxels (N doubles at signals[j]); out[j] for signals[j]. For PathL2Anchored,
  /// `l2_residuals[j]` is the ridge fit's residual norm of signal j (ignored by the other
  /// variants, may be empty for them). A voxel's result equals its single-voxel `resolve` bit
  /// for bit whatever else is in the call; the solver's alpha is not read. For PathL2Anchored
  /// the path of a voxel stops at the chosen weight (the result is the same as fitting it all).
  void resolve_batch(const FistaSolver& solver, std::span<const double* const> signals,
                     std::span<const double> l2_residuals, AlphaWorkspace& ws, std::span<Resolution> out) const;

 private:
  Variant v_;
};

/// Scratch of `resolve_batch` for one worker: the FISTA workspace (`block` signals iterate
/// together) and the per-voxel weights. Built for one strategy's path length.
class AlphaWorkspace {
 public:
  AlphaWorkspace(const FistaSolver& solver, const AlphaStrategy& strategy, std::size_t block = kFistaBlock);

 private:
  friend class AlphaStrategy;
  FistaWorkspace fista_;
  std::size_t n_alphas_;
  std::vector<double> alphas_;
  std::vector<const double*> signals_;
  std::vector<std::size_t> voxel_;
  std::size_t fitted_ = 0;  // voxels fitted by the last call
};

/// Builds the strategy of `alpha_mode` ("fixed", "alpha-ratio", "path-bic", "l2-anchored") from
/// the user's options, validating only those the mode uses; throws a `TaloqenError` (Other).
AlphaStrategy build_alpha_strategy(std::string_view mode, std::size_t path_n_alphas, std::optional<double> path_eps,
                                   double alpha, double alpha_ratio, double slack);

/// max_j |(Aᵀy)_j| / N (from 0, ignoring NaN): the smallest weight at which x = 0 is optimal.
/// 0 when A has no rows.
double alpha_max(const Eigen::MatrixXd& a, const Eigen::Ref<const Eigen::VectorXd>& y);

/// n weights exp(a + b·i/(n−1)), a = ln alpha_max, b = ln(alpha_max·eps) − a, from alpha_max
/// down to alpha_max·eps. Requires n ≥ 2, alpha_max > 0, 0 < eps < 1 (else internal error).
std::vector<double> log_path(std::size_t n, double alpha_max, double eps);
void log_path_into(std::size_t n, double alpha_max, double eps, std::span<double> out);

/// df·ln N + N·ln(max(r², smallest normal double)/N), df = the number of non-zero coefficients.
double bic(const Eigen::Ref<const Eigen::VectorXd>& coefficients, double residual_l2, std::size_t n);

}  // namespace taloqen
