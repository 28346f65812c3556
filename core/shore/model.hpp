#pragma once
// The SHORE model of one fit call: basis, design matrix on the call's gradient table and the
// solvers the options ask for, built once and shared read-only by every worker.
#include <cstddef>
#include <optional>

#include <Eigen/Core>

#include "core/acquisition/gradient_table.hpp"
#include "core/shore/basis.hpp"
#include "core/shore/options.hpp"
#include "core/solver/alpha.hpp"
#include "core/solver/fista.hpp"
#include "core/solver/shore_icls.hpp"
#include "core/solver/tikhonov.hpp"

namespace taloqen {

class ShoreModel {
 public:
  /// Builds the basis of `options` (radial order, ζ), its design matrix on `table` and, for
  /// L2 and for the L2-anchored L1 strategy, the ridge solver (penalties λ_n, λ_l; throws its
  /// Fit error when the normal matrix is not positive definite), for L1 the FISTA solver, for
  /// the non-negative fit the constrained solver (ODF ≥ 0 of order N rounded down to even;
  /// throws its construction errors).
  ShoreModel(const GradientTable& table, const ShoreFitOptions& options);

  const ShoreBasis& basis() const { return basis_; }
  /// K, the number of coefficients.
  std::size_t size() const { return basis_.size(); }
  const Eigen::MatrixXd& design() const { return design_; }

  bool l1() const { return l1_; }
  /// L1 whose weight is anchored to the ridge fit's residual (the ridge fit runs first).
  bool anchored() const { return anchored_; }
  /// L1 with one weight for every voxel.
  bool fixed_alpha() const { return fixed_; }

  /// The ridge solver, or null when the options do not need it.
  const TikhonovSolver* ridge() const { return ridge_ ? &*ridge_ : nullptr; }
  /// The FISTA solver of L1, or null.
  const FistaSolver* fista() const { return fista_ ? &*fista_ : nullptr; }
  /// The non-negative-ODF solver, or null.
  const ShoreIclsSolver* nonneg() const { return nonneg_ ? &*nonneg_ : nullptr; }
  /// The alpha strategy of L1 (an internal error otherwise).
  const AlphaStrategy& strategy() const;

 private:
  ShoreBasis basis_;
  Eigen::MatrixXd design_;
  std::optional<AlphaStrategy> strategy_;
  bool l1_ = false, anchored_ = false, fixed_ = false;
  std::optional<TikhonovSolver> ridge_;
  std::optional<FistaSolver> fista_;
  std::optional<ShoreIclsSolver> nonneg_;
};

}  // namespace taloqen
