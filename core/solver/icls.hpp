#pragma once
// Inequality-constrained least squares for one design and many signals:
//
//   minimise ½‖H·x − y‖² + ½·Σ (ε + ridge_i)·x_i²   subject to   A·x ≥ 0 (every row)
//
// by the dual active-set method of Goldfarb & Idnani (1983): start from the unconstrained
// optimum, add the most violated constraint, step along the primal/dual directions given by the
// factorisation J·Jᵀ = G⁻¹ (G = HᵀH + diag(ε + ridge)) and Jᵀ·N = [R; 0] of the active
// constraints N, dropping constraints whose multiplier reaches zero, until no constraint is
// violated by more than `tol`.
//
// Everything that depends only on H, A and the options is built once (G, its Cholesky factor,
// J₀ = L⁻ᵀ); a solve works in an `IclsWorkspace` that one thread reuses voxel after voxel. The
// constraint matrix is held by shared ownership so several solvers can use one matrix.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "core/simd/isa.hpp"
#include "core/solver/aligned_buffer.hpp"

namespace taloqen {

struct IclsOptions {
  std::size_t max_iter = 200;  ///< constraint additions per solve
  double tol = 1e-10;          ///< feasibility and pivot tolerance
  double epsilon = 1e-10;      ///< diagonal regulariser added to HᵀH
  /// Instruction set of the constraint scan; the widest one this processor runs is used when
  /// it cannot run this one.
  simd::Isa isa = simd::Isa::Avx512;
};

/// Result of one solve. A solve never fails: exhausting `max_iter` or a numerically dependent
/// violated constraint returns the current x with `converged` false.
struct IclsOutcome {
  Eigen::VectorXd x;           ///< the solution (n entries)
  std::size_t iterations = 0;  ///< constraints added
  std::size_t n_active = 0;    ///< active constraints at the end
  bool converged = false;
  bool infeasible = false;
};

/// Per-thread state of one solve; reset, not reallocated, between solves.
class IclsWorkspace {
 public:
  /// Scratch for a solver with n coefficients and p constraints.
  IclsWorkspace(std::size_t n, std::size_t p);

  std::size_t n() const { return n_; }
  std::size_t p() const { return active_flag_.size(); }

 private:
  friend class IclsSolver;
  // Sized for n coefficients; a factored solver uses the leading blocks of its dimension. The
  // arrays the vector kernels stream through are cache-line aligned.
  std::size_t n_ = 0;
  std::size_t ld_ = 0;           // rows of J: n rounded up to whole kernel blocks
  AlignedBuffer j_;              // ld_ × n, J·Jᵀ = G⁻¹, zero in the padding rows
  Eigen::MatrixXd r_;            // min(p, n) square, upper triangular in its leading q × q block
  std::size_t ld_rinv_ = 0;      // min(p, n) rounded up to whole kernel blocks
  AlignedBuffer rinv_;           // ld_rinv_ × min(p, n): R⁻¹, zero below its diagonal
  Eigen::VectorXd d_;            // n
  AlignedBuffer z_;              // ld_
  Eigen::VectorXd w_, w0_;       // n: iterate and start in the working space when factored
  Eigen::VectorXd dual_;         // dual step direction, min(p, n) rounded up to whole kernel blocks
  Eigen::VectorXd u_;            // multipliers, min(p, n)
  Eigen::VectorXd ratio_;        // min(p, n): the multipliers' step limits
  Eigen::VectorXf wf_;           // n: the iterate in single precision
  AlignedArray<float> sf_;       // p rounded up to the scan block: constraint values in single precision
  // Block solves: starts and iterates of a block of signals, one column each.
  AlignedBuffer xb_;             // n rounded up to 8, per column: x₀, then x
  AlignedBuffer wb_, wb0_;       // working dimension rounded up to 8, per column: w and w₀
  AlignedBuffer lb_;             // as xb_: the lift of w − w₀
  std::vector<std::size_t> active_;
  std::vector<std::size_t> hint_;  // the previous solve's active set, in the order it was built
  std::vector<std::uint8_t> active_flag_;
};

class IclsSolver {
 public:
  /// Forms HᵀH and builds the solver (see `from_gram`). `ridge`, when given, has n entries.
  static IclsSolver new_with_ridge(const Eigen::MatrixXd& h, std::shared_ptr<const Eigen::MatrixXd> a,
                                   const IclsOptions& options, std::optional<std::span<const double>> ridge = {});

  /// Checks shapes, adds ε + ridge to the diagonal of HᵀH and factorises it. Throws the Other
  /// error "design (n={}) and constraint (n={}) must share parameter count", "ridge length must
  /// equal n_coeffs", or "HᵀH + εI must be positive definite" (also when a pivot is only
  /// rounding noise of its diagonal entry, i.e. G is singular in exact arithmetic).
  static IclsSolver from_gram(const Eigen::MatrixXd& h, const Eigen::MatrixXd& ht, const Eigen::MatrixXd& hth,
                              std::shared_ptr<const Eigen::MatrixXd> a, const IclsOptions& options,
                              std::optional<std::span<const double>> ridge = {});

  /// The constraints as a product A = U·V with V of r < n rows (for example ODF amplitudes U of
  /// r SH coefficients V·x). The active-set steps then run on w = V·x: for fixed w the optimal x
  /// is x_u + G⁻¹Vᵀ(VG⁻¹Vᵀ)⁻¹(w − V·x_u), so the problem is the r-dimensional one
  ///   minimise ½(w − V·x_u)ᵀ(VG⁻¹Vᵀ)⁻¹(w − V·x_u)  subject to  U·w ≥ 0,
  /// which visits the same active sets with the same multipliers at O(r²) instead of O(n²) per
  /// step. Falls back to the n-dimensional form when V·G⁻¹·Vᵀ is singular. Errors as `from_gram`.
  static IclsSolver new_factored(const Eigen::MatrixXd& h, const Eigen::MatrixXd& u, const Eigen::MatrixXd& v,
                                 const IclsOptions& options, std::optional<std::span<const double>> ridge = {});

  std::size_t n_coefficients() const { return n_; }
  std::size_t n_constraints() const { return p_; }
  std::size_t n_measurements() const { return static_cast<std::size_t>(h_.rows()); }
  /// Dimension of the space the active-set steps run in (r when factored, else n).
  std::size_t working_dimension() const { return static_cast<std::size_t>(j0_.cols()); }
  const IclsOptions& options() const { return options_; }
  const Eigen::MatrixXd& design() const { return h_; }
  const Eigen::MatrixXd& constraints() const { return *a_; }

  /// One solve for the signal y (m entries) in `ws` (made for this n and p; otherwise an
  /// internal error). `out.x` is resized only when its length differs from n.
  ///
  /// `warm`: the previous solve in `ws` was of a nearby signal with this solver; its active
  /// constraints, in the order they were added, are tried first (each added when violated)
  /// before any scan. The optimum is the same (the problem is strictly convex), reached with
  /// fewer scans and drops; only the rounding of x can differ. Keep runs that must repeat bit
  /// for bit independent of which solves came before: warm only within one voxel, say.
  void solve_into(const Eigen::Ref<const Eigen::VectorXd>& y, IclsWorkspace& ws, IclsOutcome& out,
                  bool warm = false) const;

  /// The same, returning a fresh outcome.
  IclsOutcome solve(const Eigen::Ref<const Eigen::VectorXd>& y, IclsWorkspace& ws) const;

  /// Solves for a block of signals: the columns of y (m × count, leading dimension ldy) into the
  /// columns of x (n × count, leading dimension ldx); `outcomes[k]` gets the counts and flags of
  /// column k (its x is left alone). The unconstrained starts and the lifts from the working
  /// space are block products in which every column sums in one fixed order, so a column's bits
  /// depend neither on the other columns nor on count (they may differ from `solve_into`'s by
  /// rounding). No warm starts.
  void solve_block(const double* y, std::size_t ldy, std::size_t count, IclsWorkspace& ws, double* x,
                   std::size_t ldx, std::span<IclsOutcome> outcomes) const;

 private:
  IclsSolver() = default;

  // Clears the active set of `ws` (keeping it as the hint list when warm).
  void reset(IclsWorkspace& ws, bool warm) const;
  // The active-set steps from the working-space start w (overwritten by the solution); sets
  // out's counts and flags, not out.x. `ws` must be reset.
  void iterate(IclsWorkspace& ws, double* w, IclsOutcome& out) const;

  Eigen::MatrixXd h_;      // m × n
  Eigen::MatrixXd solve_;  // n × m: G⁻¹Hᵀ, the unconstrained solution of a signal
  std::shared_ptr<const Eigen::MatrixXd> a_;  // p × n
  IclsOptions options_;
  std::size_t n_ = 0;
  std::size_t p_ = 0;
  // The space of the active-set steps: J₀ with J₀J₀ᵀ the inverse of its Hessian (L⁻ᵀ of
  // G = LLᵀ, or the Cholesky factor of VG⁻¹Vᵀ when factored) and the constraint rows, one
  // contiguous column each.
  Eigen::MatrixXd j0_;  // rows padded with zeros to whole kernel blocks
  simd::Isa isa_ = simd::Isa::Portable;
  Eigen::MatrixXd ct_;  // (working dimension) × p, rows padded as j0_'s
  // The constraint rows in single precision for the first scan of each addition, rows padded
  // to the scan block (cf_rows_), and the bound on that scan's rounding per unit ‖w‖₂.
  AlignedArray<float> cf_;
  std::size_t cf_rows_ = 0;
  double scan_margin_ = 0.0;
  bool factored_ = false;
  Eigen::MatrixXd v_;     // r × n
  Eigen::MatrixXd lift_;  // n × r: G⁻¹Vᵀ(VG⁻¹Vᵀ)⁻¹
  // The products of block solves with rows padded to whole vectors: G⁻¹Hᵀ, and when factored
  // V·G⁻¹Hᵀ and the lift.
  AlignedBuffer solve_pad_, vsolve_pad_, lift_pad_;
};

}  // namespace taloqen
