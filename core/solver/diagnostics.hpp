#pragma once
// The per-voxel result every linear solver returns, and the interface of the solvers that fit
// one signal at a time without a tunable weight (ridge, non-negativity constrained).
#include <cstdint>

#include <Eigen/Core>

namespace taloqen {

/// Regularisation kinds as recorded in `FitDiagnostics::regularization_kind`.
enum : std::uint8_t { kRegularizationL1 = 1, kRegularizationL2 = 2, kRegularizationNonNegative = 3 };

struct FitDiagnostics {
  Eigen::VectorXd coefficients;  ///< the solution x (K entries)
  double residual_l2 = 0.0;      ///< ‖y − A·x‖₂ (not squared)
  double alpha = 0.0;            ///< the L1 weight used; 0 for solvers without one
  std::uint32_t iterations = 0;  ///< iterations performed (1 for a closed-form solve)
  std::uint8_t regularization_kind = 0;
  bool converged = false;  ///< whether the solver's stopping rule was met
};

/// "fit(y) → FitDiagnostics" for one signal of the solver's design.
class Solver {
 public:
  virtual ~Solver() = default;
  virtual FitDiagnostics fit(const Eigen::Ref<const Eigen::VectorXd>& y) const = 0;
};

}  // namespace taloqen
