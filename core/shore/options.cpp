/*
 * Turns a caller's raw fit settings into validated fit options. The regularization text is mapped
 * to its enum, the alpha strategy is built only for L1, and the radial order is checked. The
 * remaining fields are then copied over unchanged. The first failing check throws, so later checks
 * never see the input.
 */
#include "core/shore/options.hpp"

#include "core/error.hpp"
#include "core/shore/basis.hpp"

namespace taloqen {

ShoreRegularization shore_regularization_from(std::string_view text) {
  if (text == "l1") return ShoreRegularization::L1;
  if (text == "l2") return ShoreRegularization::L2;
  if (text == "nonneg") return ShoreRegularization::NonNegative;
  throw TaloqenError::other(
      kvf::message("regularization must be l1, l2 or nonneg, got {}", kvf::quoted(std::string(text))));
}

ShoreFitSettings shore_fit_settings(const ShoreFitArgs& a) {
  ShoreFitSettings s;
  s.frame = bvec_frame_from(a.bvec_frame);
  ShoreFitOptions& o = s.options;
  o.regularization = shore_regularization_from(a.regularization);
  // Only L1 reads the strategy; for l2 and nonneg it stays empty and the alpha-mode options are
  // never validated, so they cannot fail.
  if (o.regularization == ShoreRegularization::L1)
    o.strategy = build_alpha_strategy(a.alpha_mode, a.path_n_alphas, a.path_eps, a.alpha, a.alpha_ratio, a.slack);
  if (a.radial_order == 0 || a.radial_order % 2 != 0)
    throw TaloqenError::other(kvf::message("radial_order must be a positive even number, got {}", a.radial_order));
  check_radial_order(a.radial_order);
  o.radial_order = a.radial_order;
  o.zeta = a.zeta;
  o.alpha = a.alpha;
  o.max_iter = a.max_iter;
  o.tol = a.tol;
  o.non_negative = a.non_negative;
  o.lambda_n = a.lambda_n;
  o.lambda_l = a.lambda_l;
  o.nonneg_max_iter = a.nonneg_max_iter;
  o.nonneg_tol = a.nonneg_tol;
  o.nonneg_epsilon = a.nonneg_epsilon;
  o.diagnostics = a.diagnostics;
  o.allow_single_shell = a.allow_single_shell;
  return s;
}

}  // namespace taloqen
