#pragma once
// Options of a SHORE volume fit: the caller's settings as given, and their validation into
// the options the fit reads. Every option vocabulary of the fit is interpreted here, once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/acquisition/gradient_table.hpp"
#include "core/solver/alpha.hpp"

namespace taloqen {

enum class ShoreRegularization { L1, L2, NonNegative };

/// "l1", "l2" or "nonneg"; any other text is rejected (Other error, "regularization must be
/// l1, l2 or nonneg, got {}" with the text quoted).
ShoreRegularization shore_regularization_from(std::string_view text);

/// Validated options of `fit_shore`.
struct ShoreFitOptions {
  ShoreRegularization regularization = ShoreRegularization::L1;
  std::optional<AlphaStrategy> strategy;  // L1 only
  std::size_t nonneg_max_iter = 200;
  double nonneg_tol = 1e-9;
  double nonneg_epsilon = 1e-10;
  double tol = 1e-6;
  double alpha = 1.0;
  std::uint32_t max_iter = 1000;
  bool non_negative = false;
  double zeta = 700.0;
  double lambda_n = 1e-8;
  double lambda_l = 1e-8;
  std::uint32_t radial_order = 6;
  bool diagnostics = false;
  bool allow_single_shell = false;
};

/// The settings of a fit as a caller gives them: texts not yet interpreted, every L1 option
/// present whether or not the regularisation reads it.
struct ShoreFitArgs {
  std::string bvec_frame;
  std::uint32_t radial_order = 0;
  double zeta = 0.0;
  std::string regularization;
  std::string alpha_mode;
  double alpha = 0.0;
  double alpha_ratio = 0.0;
  std::size_t path_n_alphas = 0;
  std::optional<double> path_eps;
  double slack = 0.0;
  std::uint32_t max_iter = 0;
  double tol = 0.0;
  bool non_negative = false;
  double lambda_n = 0.0;
  double lambda_l = 0.0;
  std::size_t nonneg_max_iter = 0;
  double nonneg_tol = 0.0;
  double nonneg_epsilon = 0.0;
  bool diagnostics = false;
  bool allow_single_shell = false;
};

struct ShoreFitSettings {
  ShoreFitOptions options;
  BvecFrame frame = BvecFrame::ImageAxis;
};

/// Validates in this order: `bvec_frame`, `regularization`, for "l1" only the alpha mode and
/// its options (`build_alpha_strategy`), then "radial_order must be a positive even number,
/// got {}" and `check_radial_order`. Throws the Other error of the first failure; reads nothing of the acquisition, so
/// callers run it before building the gradient table.
ShoreFitSettings shore_fit_settings(const ShoreFitArgs& args);

}  // namespace taloqen
