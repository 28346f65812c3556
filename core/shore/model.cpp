/*
 * Builds the basis and its design matrix once, then builds only the solvers that the
 * regularization and alpha strategy need.
 */
#include "core/shore/model.hpp"

#include <algorithm>
#include <span>

#include "core/error.hpp"

namespace taloqen {

ShoreModel::ShoreModel(const GradientTable& table, const ShoreFitOptions& opt)
    : basis_(opt.radial_order, opt.zeta), design_(basis_.design_matrix(table)), strategy_(opt.strategy) {
  l1_ = opt.regularization == ShoreRegularization::L1;
  KVF_ASSERT(!l1_ || strategy_.has_value(), "an L1 fit needs an alpha strategy");
  // Both flags stay false unless the fit is L1, and the assertion above ensures strategy_ holds a
  // value whenever l1_ is true.
  anchored_ = l1_ && std::holds_alternative<PathL2Anchored>(strategy_->variant());
  fixed_ = l1_ && std::holds_alternative<FixedAlpha>(strategy_->variant());
  if (opt.regularization == ShoreRegularization::NonNegative) {
    // The non-negative fit builds only its constrained solver and returns, leaving ridge_ and
    // fista_ empty; an odd order is rounded down to even, so 7 gives 6.
    nonneg_.emplace(design_, basis_, opt.radial_order / 2 * 2,
                    IclsOptions{opt.nonneg_max_iter, opt.nonneg_tol, opt.nonneg_epsilon});
    return;
  }
  const Regularization reg = basis_.regularization();
  // The anchored L1 strategy runs a ridge fit first, so it needs this solver as plain L2 does.
  if (!l1_ || anchored_)
    ridge_.emplace(design_, reg.radial, std::optional<std::span<const double>>(reg.angular), opt.lambda_n,
                   opt.lambda_l);
  // The solver's own weight must be positive; the strategies set each voxel's weight.
  if (l1_) fista_.emplace(design_, opt.max_iter, opt.non_negative, std::max(opt.alpha, 1e-12), opt.tol);
}

const AlphaStrategy& ShoreModel::strategy() const {
  KVF_ASSERT(l1_ && strategy_, "only an L1 model has an alpha strategy");
  return *strategy_;
}

}  // namespace taloqen
