/*
 * Fits the three-tissue model to each voxel that has one b=0 shell and one diffusion-weighted
 * shell. `build_for_lmax` checks the gradient table and responses, then scales the b=0 rows and
 * weights by one factor. It then builds a GM+CSF solver, a GM+WM solver and a predictor for each
 * tissue. `fit_voxel_into` alternates between the two solvers: each one fits the signal left after
 * the other's last estimate is subtracted. `Ss3tVolumePlan` keeps one plan per candidate WM order,
 * and `fit_voxel_path_bic_into` keeps the lowest-BIC order. `fit_volume_ss3t` fits the masked
 * voxels in parallel into per-voxel buffers, then scatters them onto the grid.
 */
#include "core/multitissue/ss3t.hpp"

#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/parallel/voxel_loop.hpp"
#include "kvf/base/message.hpp"
#include "kvf/sphere/odf8.hpp"

namespace taloqen {

void Ss3tResponses::validate(const Ss3tResponses& r) {
  // GM and CSF must be order 0; the count passed with the error is lmax/2+1, for example 3 for
  // lmax 4.
  if (r.gm.lmax != 0) throw ResponseError::not_isotropic("gm response", r.gm.lmax / 2 + 1);
  if (r.csf.lmax != 0) throw ResponseError::not_isotropic("csf response", r.csf.lmax / 2 + 1);
  // Only the first entry of WM's b=0 row may be nonzero. An empty row list passes here, but the
  // two-row check in `build_for_lmax` refuses it.
  if (!r.wm.rows.empty()) {
    const std::vector<double>& row0 = r.wm.rows.front();
    for (std::size_t i = 1; i < row0.size(); ++i)
      if (row0[i] != 0.0) throw ResponseError::anisotropic_b0("wm response", row0[i], i);
  }
}

namespace {

TaloqenError ss3t_error(const std::string& m) { return TaloqenError::other("ss3t: " + m); }

// `r` is taken by value, so the caller's response is untouched; only the first (b=0) row is
// scaled.
TissueResponse scale_b0_row(TissueResponse r, double factor) {
  if (!r.rows.empty())
    for (double& x : r.rows.front()) x *= factor;
  return r;
}

// Row 0: GM ≥ 0; row 1 + d: the WM ODF's amplitude at hemisphere vertex d ≥ 0.
std::shared_ptr<const Eigen::MatrixXd> build_gm_wm_constraint(std::uint32_t L, std::size_t R) {
  // Column 0 of the constraint is GM and columns 1..R are the WM coefficients, the same order as
  // the GM+WM design built in `build_for_lmax`.
  const kvf::AmplitudeMatrix y = kvf::sh2amp_cart(kvf::odf8::hemisphere(), L);
  auto a = std::make_shared<Eigen::MatrixXd>(Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(1 + y.rows),
                                                                    static_cast<Eigen::Index>(1 + R)));
  (*a)(0, 0) = 1.0;
  for (std::size_t d = 0; d < y.rows; ++d)
    for (std::size_t j = 0; j < R; ++j) (*a)(static_cast<Eigen::Index>(1 + d), static_cast<Eigen::Index>(1 + j)) = y(d, j);
  return a;
}

std::string bval_list(const std::vector<Shell>& shells) {
  std::string s = "[";
  for (std::size_t i = 0; i < shells.size(); ++i) s += (i ? ", " : "") + kvf::num(shells[i].bval);
  return s + "]";
}

}  // namespace

Ss3tPlan Ss3tPlan::build_for_lmax(const GradientTable& table, const Ss3tResponses& responses, std::uint32_t order,
                                  const Ss3tOptions& opt) {
  if (opt.niter < 2) throw ss3t_error(kvf::message("niter must be ≥ 2, got {}", opt.niter));
  // Written as a negated comparison so that NaN is rejected along with zero and negatives.
  if (!(opt.bzero_pct > 0.0)) throw ss3t_error(kvf::message("bzero_pct must be > 0, got {}", opt.bzero_pct));
  Ss3tResponses::validate(responses);

  const std::vector<Shell> shells = table.shells(50.0);
  // Requires exactly two shells: the first at or below the b=0 threshold and starting with a b=0
  // volume, the second starting with a non-b=0 volume.
  if (shells.size() != 2 || !(shells[0].bval <= table.b0_threshold) || !table.is_b0(shells[0].indices.front()) ||
      table.is_b0(shells[1].indices.front())) {
    throw ss3t_error(kvf::message("need exactly one b=0 shell and one DWI shell, got shells with mean b-values {}",
                                 bval_list(shells)));
  }
  if (shells[0].indices.empty() || shells[1].indices.empty()) {
    throw ss3t_error("both b=0 and DWI shells must be non-empty");
  }
  for (const TissueResponse* r : {&responses.wm, &responses.gm, &responses.csf}) {
    if (r->rows.size() != 2) {
      throw ss3t_error("each response file must have exactly 2 shells (b=0 and a single DWI shell)");
    }
  }
  // Our own check: a NaN or infinite coefficient would poison every design and solve.
  const std::pair<const TissueResponse*, const char*> named[] = {
      {&responses.wm, "wm"}, {&responses.gm, "gm"}, {&responses.csf, "csf"}};
  for (const auto& [r, name] : named)
    for (const auto& row : r->rows)
      for (double x : row)
        if (!std::isfinite(x)) throw ss3t_error(kvf::message("{} response holds a non-finite coefficient", name));
  // The effective order is the smaller of the WM response's order and the request, e.g. response 6
  // and request 8 give 6; `lmax_clamp_warnings` reports this case.
  const std::uint32_t L = std::min(responses.wm.lmax, order);
  if (L % 2 != 0) throw ss3t_error(kvf::message("lmax_wm must be even, got {}", L));
  const std::size_t R = kvf::sh_count(L);
  // Our own bound: past this the WM coefficients outnumber the directions that constrain
  // them, and an absurd order would only exhaust memory.
  if (R > kvf::odf8::kHemisphereCount) {
    throw ss3t_error(kvf::message("lmax_wm {} needs {} WM coefficients, more than the {} directions that constrain them",
                                 L, R, kvf::odf8::kHemisphereCount));
  }

  const std::size_t N = table.size();
  const double n_b0 = static_cast<double>(shells[0].indices.size());
  const double n_dw = static_cast<double>(shells[1].indices.size());
  // Both the b=0 weights and the responses' b=0 rows are multiplied by f, so the b=0 squared
  // residuals scale by f², and f²·n_b0 equals bzero_pct% of n_dw. E.g. bzero_pct 10, 64 DWIs, 4
  // b=0 volumes: f = sqrt(640/400) ≈ 1.265.
  const double f = std::sqrt(opt.bzero_pct * n_dw / (100.0 * n_b0));
  const TissueResponse wm = scale_b0_row(responses.wm, f), gm = scale_b0_row(responses.gm, f),
                       csf = scale_b0_row(responses.csf, f);

  Ss3tPlan p;
  // `fit_voxel_into` multiplies the signal by these weights element-wise, so the weighted data is
  // on the same scale as the scaled response rows.
  p.weights_ = Eigen::VectorXd::Ones(static_cast<Eigen::Index>(N));
  for (std::uint32_t i : shells[0].indices) p.weights_[i] = f;
  const std::vector<ShellPlan> sp = build_shell_plans(table, shells);

  // Both tissues have order 0, and an identity constraint keeps each of the two coefficients
  // non-negative.
  const TissueOrder gc[] = {{&gm, 0}, {&csf, 0}};
  const ForwardDesign h_gc = build_h(N, sp, gc);
  p.gm_csf_ = std::make_shared<const IclsSolver>(
      IclsSolver::new_with_ridge(h_gc.h, std::make_shared<const Eigen::MatrixXd>(Eigen::MatrixXd::Identity(2, 2)), opt.icls));
  // GM comes first so that `x.tail(R)` is the WM part and column 0 matches the constraint's GM
  // row.
  const TissueOrder gw[] = {{&gm, 0}, {&wm, L}};
  const ForwardDesign h_gw = build_h(N, sp, gw);
  p.gm_wm_ = std::make_shared<const IclsSolver>(IclsSolver::new_with_ridge(h_gw.h, build_gm_wm_constraint(L, R), opt.icls));

  // The predictors use the scaled responses, so their subtractions happen in weighted units.
  p.csf_ = std::make_shared<const PerShellPredictor>(N, sp, TissueOrder{&csf, 0});
  p.wm_ = std::make_shared<const PerShellPredictor>(N, sp, TissueOrder{&wm, L});
  p.gm_ = std::make_shared<const PerShellPredictor>(N, sp, TissueOrder{&gm, 0});
  p.n_ = N;
  p.lmax_ = L;
  p.requested_ = order;
  p.r_ = R;
  p.niter_ = opt.niter;
  return p;
}

// Sizes follow the plan: 2 unknowns for GM+CSF, 1+R for GM+WM, N-long signal buffers and R WM
// coefficients.
Ss3tVoxelWorkspace Ss3tPlan::workspace() const {
  const auto n = static_cast<Eigen::Index>(n_);
  return Ss3tVoxelWorkspace{IclsWorkspace(2, 2),
                            IclsWorkspace(1 + r_, gm_wm_->n_constraints()),
                            IclsOutcome{Eigen::VectorXd::Zero(2)},
                            IclsOutcome{Eigen::VectorXd::Zero(static_cast<Eigen::Index>(1 + r_))},
                            Eigen::VectorXd::Zero(n),
                            Eigen::VectorXd::Zero(n),
                            Eigen::VectorXd::Zero(static_cast<Eigen::Index>(r_))};
}

Ss3tVoxelFit Ss3tPlan::fit_voxel_into(const double* signal, Ss3tVoxelWorkspace& ws) const {
  const auto n = static_cast<Eigen::Index>(n_);
  ws.yw = Eigen::Map<const Eigen::VectorXd>(signal, n).cwiseProduct(weights_);
  Ss3tVoxelFit out;
  out.converged = true;
  // Sums the solver iterations and ANDs convergence over all 1 + 2·niter solves, e.g. 7 solves for
  // niter 3.
  const auto tally = [&](const IclsOutcome& o) {
    out.iterations += o.iterations;
    out.converged = out.converged && o.converged;
  };
  // A view onto `ws.r`'s storage. The later assignments `ws.r = ws.yw` keep the same size, so
  // Eigen keeps the buffer and this view stays valid.
  const std::span<double> r(ws.r.data(), n_);
  // The first GM+CSF fit sees the whole signal because no WM estimate exists yet.
  gm_csf_->solve_into(ws.yw, ws.gm_csf, ws.out_gm_csf);
  tally(ws.out_gm_csf);
  for (std::uint32_t it = 0; it < niter_; ++it) {
    ws.r = ws.yw;
    // Removes the current CSF estimate (x[1]) so that GM+WM explains what is left.
    csf_->add_scaled(std::span<const double>(ws.out_gm_csf.x.data() + 1, 1), r, -1.0);
    // Later alternations solve for a slightly changed residual: start from the last active set.
    gm_wm_->solve_into(ws.r, ws.gm_wm, ws.out_gm_wm, it > 0);
    tally(ws.out_gm_wm);
    ws.wm = ws.out_gm_wm.x.tail(static_cast<Eigen::Index>(r_));
    ws.r = ws.yw;
    // Removes the new WM prediction, then GM+CSF is refitted on the remainder; GM is re-estimated
    // in both problems.
    wm_->add_scaled(std::span<const double>(ws.wm.data(), r_), r, -1.0);
    gm_csf_->solve_into(ws.r, ws.gm_csf, ws.out_gm_csf);
    tally(ws.out_gm_csf);
  }
  // The final GM and CSF come from the last GM+CSF solve, and WM from the last GM+WM solve.
  out.gm = ws.out_gm_csf.x[0];
  out.csf = ws.out_gm_csf.x[1];
  // The residual subtracts all three tissues from the weighted signal, so `residual_l2` is in
  // weighted units.
  ws.r = ws.yw;
  csf_->add_scaled(std::span<const double>(&out.csf, 1), r, -1.0);
  gm_->add_scaled(std::span<const double>(&out.gm, 1), r, -1.0);
  wm_->add_scaled(std::span<const double>(ws.wm.data(), r_), r, -1.0);
  out.residual_l2 = ws.r.norm();
  return out;
}

// Builds plans in candidate order; the first candidate that fails to build throws, and `r_max` is
// the widest WM coefficient count.
Ss3tVolumePlan Ss3tVolumePlan::build(const GradientTable& table, const Ss3tResponses& responses, const Ss3tOptions& opt) {
  if (opt.lmax_candidates.empty()) throw ss3t_error("lmax_wm strategy must have at least one candidate");
  Ss3tVolumePlan v;
  for (std::uint32_t order : opt.lmax_candidates) {
    v.plans.push_back(Ss3tPlan::build_for_lmax(table, responses, order, opt));
    v.r_max = std::max(v.r_max, v.plans.back().n_wm_coefficients());
  }
  return v;
}

std::vector<std::string> Ss3tVolumePlan::lmax_clamp_warnings() const {
  std::vector<std::string> out;
  for (const Ss3tPlan& p : plans) {
    if (p.lmax() < p.requested_lmax()) {
      out.push_back(kvf::message("WM response file declares lmax={}, requested lmax_wm={} — clamping to {}.", p.lmax(),
                                 p.requested_lmax(), p.lmax()));
    }
  }
  return out;
}

void fit_voxel_path_bic_into(const double* signal, const Ss3tVolumePlan& vp, std::vector<Ss3tVoxelWorkspace>& ws,
                             Ss3tPathFit& out, std::span<double> wm) {
  KVF_ASSERT(ws.size() == vp.plans.size(), "ss3t: one workspace per plan");
  KVF_ASSERT(wm.size() == vp.r_max, "ss3t: WM output width");
  // Outputs are reset first, so any early return leaves zeros with `converged` false.
  std::fill(wm.begin(), wm.end(), 0.0);
  out.fit = Ss3tVoxelFit{};
  out.chosen_lmax = 0;
  out.bic = 0.0;
  // All plans come from the same table, so the first plan's N holds for every plan.
  const std::size_t N = vp.plans.front().n_measurements();
  for (std::size_t i = 0; i < N; ++i)
    if (!std::isfinite(signal[i])) return;
  const double n = static_cast<double>(N);
  // `plans.size()` marks that no candidate has been accepted yet.
  std::size_t best = vp.plans.size();
  double best_bic = 0.0;
  Ss3tVoxelFit best_fit;
  for (std::size_t k = 0; k < vp.plans.size(); ++k) {
    const Ss3tPlan& p = vp.plans[k];
    const Ss3tVoxelFit f = p.fit_voxel_into(signal, ws[k]);
    const double rss = f.residual_l2 * f.residual_l2;
    // BIC = n·ln(RSS/n) + ln(n)·(R+2), where the 2 counts GM and CSF. E.g. n = 70, RSS = 7, R =
    // 45: −161.2 + 4.248·47 ≈ 38.5. A zero RSS gives −∞, which beats any finite value.
    const double bic = rss <= 0.0 ? -std::numeric_limits<double>::infinity()
                                  : n * std::log(rss / n) + std::log(n) * static_cast<double>(p.n_wm_coefficients() + 2);
    if (std::isnan(bic)) continue;
    // The strict comparison keeps the earlier candidate on ties.
    if (best == vp.plans.size() || bic < best_bic) {
      best = k;
      best_bic = bic;
      best_fit = f;
      std::copy(ws[k].wm.data(), ws[k].wm.data() + p.n_wm_coefficients(), wm.begin());
      // A winner with fewer coefficients than `r_max` has the rest of its row zero-padded.
      std::fill(wm.begin() + static_cast<std::ptrdiff_t>(p.n_wm_coefficients()), wm.end(), 0.0);
    }
  }
  // Reached only when every candidate gave a NaN BIC; `out` keeps its reset values.
  if (best == vp.plans.size()) {
    std::fill(wm.begin(), wm.end(), 0.0);
    return;
  }
  out.fit = best_fit;
  out.chosen_lmax = vp.plans[best].lmax();
  out.bic = best_bic;
}

Ss3tVolumeResult fit_volume_ss3t(const DwiData& dwi, const Ss3tResponses& responses, const Ss3tOptions& opt) {
  const Ss3tVolumePlan vp = Ss3tVolumePlan::build(dwi.table, responses, opt);
  const std::size_t N = vp.plans.front().n_measurements();
  // Every plan is checked against the volume count through the first plan's N.
  if (dwi.nvol() != N) throw ss3t_error(kvf::message("DWI has {} volumes but plan expects {}", dwi.nvol(), N));

  Ss3tVolumeResult res;
  res.warnings = vp.lmax_clamp_warnings();
  for (const Ss3tPlan& p : vp.plans) res.lmax_wm = std::max(res.lmax_wm, p.lmax());

  // Results are written by voxel position into buffers sized up front, so nothing is
  // allocated per voxel and nothing depends on the scheduling.
  const std::vector<Voxel> voxels = collect_masked_voxels(dwi.mask);
  std::vector<Ss3tPathFit> fits(voxels.size());
  // Voxel-major rows of `r_max` values; voxel i owns `[i·r_max, (i+1)·r_max)`.
  std::vector<double> wm_rows(voxels.size() * vp.r_max, 0.0);
  struct Scratch {
    std::vector<Ss3tVoxelWorkspace> ws;
    std::vector<double> y;
  };
  for_each_block(
      voxels.size(), 32,
      [&] {
        Scratch s;
        for (const Ss3tPlan& p : vp.plans) s.ws.push_back(p.workspace());
        s.y.resize(N);
        return s;
      },
      [&](Scratch& s, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          const Voxel& v = voxels[i];
          const float* src = dwi.voxel(v[0], v[1], v[2]);
          for (std::size_t k = 0; k < N; ++k) s.y[k] = static_cast<double>(src[k]);
          // Each voxel writes only `fits[i]` and its own row slice, so workers never touch the
          // same output.
          fit_voxel_path_bic_into(s.y.data(), vp, s.ws, fits[i],
                                  std::span<double>(wm_rows.data() + i * vp.r_max, vp.r_max));
        }
      });

  const std::vector<std::size_t> grid{dwi.nx(), dwi.ny(), dwi.nz()};
  res.wm = kvf::NdArray<float>({grid[0], grid[1], grid[2], vp.r_max});
  res.gm = kvf::NdArray<float>(grid);
  res.csf = kvf::NdArray<float>(grid);
  if (opt.diagnostics) {
    res.iterations.emplace(grid);
    res.residual_l2.emplace(grid);
    res.converged.emplace(grid);
  }
  // Chosen-order and BIC maps exist only when there are at least two candidates.
  const bool path = vp.plans.size() >= 2;
  if (path) {
    res.chosen_lmax.emplace(grid);
    res.bic.emplace(grid);
  }
  for (std::size_t i = 0; i < voxels.size(); ++i) {
    const Voxel& v = voxels[i];
    const Ss3tPathFit& f = fits[i];
    // Row-major flat index: for grid 10×20×30, voxel (1,2,3) gives (20+2)·30+3 = 663.
    const std::size_t flat = (v[0] * grid[1] + v[1]) * grid[2] + v[2];
    for (std::size_t j = 0; j < vp.r_max; ++j) res.wm.data[flat * vp.r_max + j] = static_cast<float>(wm_rows[i * vp.r_max + j]);
    res.gm.data[flat] = static_cast<float>(f.fit.gm);
    res.csf.data[flat] = static_cast<float>(f.fit.csf);
    if (opt.diagnostics) {
      // Iterations are capped at UINT32_MAX before narrowing.
      res.iterations->data[flat] = static_cast<std::uint32_t>(std::min<std::size_t>(f.fit.iterations, UINT32_MAX));
      res.residual_l2->data[flat] = static_cast<float>(f.fit.residual_l2);
      res.converged->data[flat] = f.fit.converged ? 1 : 0;
    }
    if (path) {
      res.chosen_lmax->data[flat] = static_cast<std::uint8_t>(f.chosen_lmax);
      res.bic->data[flat] = static_cast<float>(f.bic);
    }
  }
  return res;
}

}  // namespace taloqen
