/*
 * Assembles the JSON records written next to a SHORE fit. path_json and strategy_json encode the
 * alpha strategy by variant, and shore_solver_description picks one of three solver objects by
 * regularization. shore_sidecar combines the basis, the diffusion timing and the solver object
 * already stored in the fit output.
 */
#include "core/shore/sidecar.hpp"

#include <type_traits>
#include <variant>

#include "core/shore/fit.hpp"

namespace taloqen {

namespace {

using json = nlohmann::json;

json path_json(const AlphaPath& p) { return json{{"n", p.n}, {"eps", p.eps}}; }

json strategy_json(const AlphaStrategy& s) {
  json j{{"kind", s.kind_name()}};
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Each variant adds only its own parameters; the final else covers PathL2Anchored, the
        // only variant holding both a path and a slack.
        if constexpr (std::is_same_v<T, FixedAlpha>) j["alpha"] = v.alpha;
        else if constexpr (std::is_same_v<T, AlphaMaxRatio>) j["ratio"] = v.ratio;
        else if constexpr (std::is_same_v<T, PathBic>) j["path"] = path_json(v.path);
        else {
          j["path"] = path_json(v.path);
          j["slack"] = v.slack;
        }
      },
      s.variant());
  return j;
}

}  // namespace

nlohmann::json shore_solver_description(const ShoreFitOptions& opt,
                                        const std::optional<std::array<double, 3>>& distribution,
                                        std::size_t constraint_dirs) {
  if (opt.regularization == ShoreRegularization::NonNegative)
    return json{{"kind", "shore_icls"},       {"lmax", opt.radial_order / 2 * 2},
                {"n_constraint_dirs", constraint_dirs}, {"max_iter", opt.nonneg_max_iter},
                {"tol", opt.nonneg_tol},      {"epsilon", opt.nonneg_epsilon}};
  if (opt.regularization != ShoreRegularization::L1)
    return json{{"kind", "tikhonov"}, {"lambda_n", opt.lambda_n}, {"lambda_l", opt.lambda_l}};
  json chosen;
  // Only L1 reaches this point, the regularization for which shore_fit_settings builds a strategy.
  if (const auto* fixed = std::get_if<FixedAlpha>(&opt.strategy->variant())) {
    chosen = json{{"scope", "global"}, {"alpha", fixed->alpha}};
  } else {
    // Without a distribution the per-voxel summary records 0 for median, p10 and p90.
    const std::array<double, 3> d = distribution.value_or(std::array<double, 3>{0.0, 0.0, 0.0});
    chosen = json{{"scope", "per-voxel"}, {"median", d[0]}, {"p10", d[1]}, {"p90", d[2]}};
  }
  return json{{"kind", "fista"},          {"alpha_strategy", strategy_json(*opt.strategy)},
              {"chosen_alpha", chosen},   {"non_negative", opt.non_negative},
              {"max_iter", opt.max_iter}, {"tol", opt.tol}};
}

nlohmann::json shore_sidecar(const ShoreFitOutput& fit, const GradientTable& table, BvecFrame frame) {
  json j;
  j["basis"] = json{{"name", "shore"}, {"radial_order", fit.radial_order}, {"zeta", fit.zeta}};
  j["big_delta_seconds"] = table.big_delta;
  j["small_delta_seconds"] = table.small_delta;
  // tau = Δ − δ/3, e.g. Δ = 0.04 s and δ = 0.015 s give 0.035 s.
  j["tau_seconds"] = table.big_delta + table.small_delta / (-3.0);
  j["delta_source"] = to_string(table.delta_source);
  j["gmax_tesla_per_meter"] = kDefaultGmax;
  j["solver"] = fit.solver;
  j["n_coefficients"] = fit.n_coefficients;
  j["bvec_frame"] = to_string(frame);
  j["dwi_shells"] = fit.dwi_shells;
  return j;
}

}  // namespace taloqen
