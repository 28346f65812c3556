#pragma once
// Non-negative SHORE: least squares of the SHORE design whose orientation distribution must
// be non-negative. Each constraint is the ODF amplitude at one vertex of the ODF8 hemisphere
// (321 directions; the ODF is antipodally symmetric, so the other half adds nothing):
//   A = B·M,  M the SHORE → Tournier SH ODF map of order lmax, B the Tournier SH amplitudes
//   of order lmax on the hemisphere vertices.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "core/shore/basis.hpp"
#include "core/solver/diagnostics.hpp"
#include "core/solver/icls.hpp"

namespace taloqen {

class ShoreIclsSolver;

/// Per-thread scratch of a `ShoreIclsSolver`, reused voxel after voxel.
class ShoreIclsWorkspace {
 public:
  explicit ShoreIclsWorkspace(const ShoreIclsSolver& solver);

 private:
  friend class ShoreIclsSolver;
  IclsWorkspace icls_;
  IclsOutcome outcome_;
  Eigen::VectorXd residual_;
  // Block solves: the signals side by side, the solutions, H times them; outcomes per column.
  AlignedBuffer y_, x_, hx_;
  std::vector<IclsOutcome> outcomes_;
};

class ShoreIclsSolver {
 public:
  /// H: the SHORE design (measurements × K) of `basis`; lmax even and ≤ the radial order.
  /// Throws the construction errors of `IclsSolver`.
  ShoreIclsSolver(const Eigen::MatrixXd& h, const ShoreBasis& basis, std::uint32_t lmax, const IclsOptions& options);

  std::uint32_t lmax() const { return lmax_; }
  std::size_t n_constraint_dirs() const { return icls_.n_constraints(); }
  const IclsSolver& icls() const { return icls_; }

  /// Coefficients with residual_l2 = ‖H·x − y‖₂, alpha 0, the constraint additions as
  /// iterations, regularization_kind 3 and the converged flag (an infeasible exit reads as not
  /// converged). Allocates nothing once `out.coefficients` has K entries.
  void solve_into(const Eigen::Ref<const Eigen::VectorXd>& y, ShoreIclsWorkspace& ws, FitDiagnostics& out) const;

  /// The same for a block of signals (each of m samples), one record each: the products with the
  /// whole block at once (`IclsSolver::solve_block`), so a voxel's bits do not depend on its
  /// neighbours in the block; they may differ from `solve_into`'s by rounding.
  void solve_block(std::span<const double* const> signals, ShoreIclsWorkspace& ws,
                   std::span<FitDiagnostics> out) const;

 private:
  IclsSolver icls_;
  std::uint32_t lmax_;
  AlignedBuffer h_pad_;  // H with rows padded to whole vectors, for the block residuals
  std::size_t m_pad_ = 0;
};

}  // namespace taloqen
