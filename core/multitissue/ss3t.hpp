#pragma once
// Single-shell three-tissue constrained spherical deconvolution (SS3T-CSD; Dhollander &
// Connelly 2016): from one b=0 and one diffusion-weighted shell and the WM, GM and CSF
// responses, a WM orientation distribution (Tournier SH, non-negative on the sphere) and
// non-negative GM and CSF signal fractions per voxel. Each voxel alternates between two small
// constrained problems, GM+CSF and GM+WM, each solving for the signal the other tissues leave.
// Optionally several WM orders are fitted and the one with the lowest BIC is kept.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core/acquisition/dwi.hpp"
#include "core/multitissue/forward_model.hpp"
#include "core/multitissue/response.hpp"
#include "core/solver/icls.hpp"
#include "kvf/base/ndarray.hpp"

namespace taloqen {

/// WM, GM and CSF responses, each with a b=0 row and a DWI-shell row.
struct Ss3tResponses {
  TissueResponse wm, gm, csf;
  /// GM and CSF isotropic, WM's b=0 row isotropic; throws `ResponseError`.
  static void validate(const Ss3tResponses& responses);
};

struct Ss3tOptions {
  std::uint32_t niter = 3;
  double bzero_pct = 10.0;
  /// WM orders to try, in order; one entry is a fixed order.
  std::vector<std::uint32_t> lmax_candidates{8};
  IclsOptions icls{200, 1e-10, 1e-10};
  bool diagnostics = false;
};

/// Per-thread scratch of one plan; reused voxel after voxel.
struct Ss3tVoxelWorkspace {
  IclsWorkspace gm_csf, gm_wm;
  IclsOutcome out_gm_csf, out_gm_wm;
  Eigen::VectorXd yw, r;
  Eigen::VectorXd wm;  // last WM coefficients
};

/// One voxel's result under one plan.
struct Ss3tVoxelFit {
  double gm = 0.0, csf = 0.0;
  std::size_t iterations = 0;
  double residual_l2 = 0.0;
  bool converged = false;
};

/// Everything of one WM order that does not depend on the voxel; shared read-only.
class Ss3tPlan {
 public:
  /// Throws `TaloqenError` / `ResponseError` with the fit's messages.
  static Ss3tPlan build_for_lmax(const GradientTable& table, const Ss3tResponses& responses, std::uint32_t order,
                                 const Ss3tOptions& options);
  Ss3tVoxelWorkspace workspace() const;

  /// Fits one voxel (signal of N values, finite); WM coefficients are left in `ws.wm`.
  Ss3tVoxelFit fit_voxel_into(const double* signal, Ss3tVoxelWorkspace& ws) const;

  std::size_t n_measurements() const { return n_; }
  std::uint32_t lmax() const { return lmax_; }
  std::uint32_t requested_lmax() const { return requested_; }
  std::size_t n_wm_coefficients() const { return r_; }
  const Eigen::VectorXd& weights() const { return weights_; }

 private:
  Ss3tPlan() = default;
  Eigen::VectorXd weights_;
  std::shared_ptr<const IclsSolver> gm_csf_, gm_wm_;
  std::shared_ptr<const PerShellPredictor> csf_, wm_, gm_;
  std::size_t n_ = 0;
  std::uint32_t lmax_ = 0, requested_ = 0;
  std::size_t r_ = 0;
  std::uint32_t niter_ = 0;
};

/// One plan per candidate order.
struct Ss3tVolumePlan {
  std::vector<Ss3tPlan> plans;
  std::size_t r_max = 0;
  static Ss3tVolumePlan build(const GradientTable& table, const Ss3tResponses& responses, const Ss3tOptions& options);
  /// One warning per plan whose effective order is below its requested one.
  std::vector<std::string> lmax_clamp_warnings() const;
};

/// Best-BIC fit of one voxel over every plan (WM coefficients are written separately).
struct Ss3tPathFit {
  Ss3tVoxelFit fit;
  std::uint32_t chosen_lmax = 0;
  double bic = 0.0;
};
/// The winner's WM coefficients go to `wm` (r_max entries, zero-padded). A voxel whose
/// signal holds a non-finite value, or for which no order yields a comparable BIC, reports
/// zeros and `converged` false.
void fit_voxel_path_bic_into(const double* signal, const Ss3tVolumePlan& plan, std::vector<Ss3tVoxelWorkspace>& ws,
                             Ss3tPathFit& out, std::span<double> wm);

struct Ss3tVolumeResult {
  std::vector<std::string> warnings;
  std::uint32_t lmax_wm = 0;  ///< largest effective WM order
  kvf::NdArray<float> wm;      ///< (X, Y, Z, R_max)
  kvf::NdArray<float> gm, csf;
  std::optional<kvf::NdArray<std::uint32_t>> iterations;
  std::optional<kvf::NdArray<float>> residual_l2;
  std::optional<kvf::NdArray<std::uint8_t>> converged;
  std::optional<kvf::NdArray<std::uint8_t>> chosen_lmax;  ///< two or more candidates only
  std::optional<kvf::NdArray<float>> bic;
};

/// Fits every masked voxel in parallel on the current pool; voxels outside the mask are 0.
Ss3tVolumeResult fit_volume_ss3t(const DwiData& dwi, const Ss3tResponses& responses, const Ss3tOptions& options);

}  // namespace taloqen
