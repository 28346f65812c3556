/*
 * Builds the L1 alpha strategies from user options and supplies the weight helpers (alpha_max, the
 * geometric path, BIC). resolve_batch writes each voxel's weights into the workspace and gives
 * zero-signal voxels the zero result unfitted. It then runs the remaining voxels' paths through
 * the FISTA solver, with a ChoiceSink picking each result as its fits arrive. resolve and
 * resolve_with_l2_ref wrap it for one voxel and then set the solver's alpha.
 */
#include "core/solver/alpha.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/error.hpp"

namespace taloqen {

// ---------------------------------------------------------------------------------------------
// Building and validating

AlphaStrategy build_alpha_strategy(std::string_view mode, std::size_t path_n_alphas, std::optional<double> path_eps,
                                   double alpha, double alpha_ratio, double slack) {
  // The comparisons are written so that NaN fails them.
  const auto checked_path = [&](double default_eps) {
    // Fewer than 2 weights is rejected because the path divides by n − 1; eps defaults to 0.001
    // for path-bic and 0.0001 for l2-anchored.
    if (path_n_alphas < 2)
      throw TaloqenError::other(kvf::message("--path-n-alphas must be ≥ 2, got {}", path_n_alphas));
    const double eps = path_eps.value_or(default_eps);
    if (!(eps > 0.0 && eps < 1.0)) throw TaloqenError::other(kvf::message("--path-eps must lie in (0, 1), got {}", eps));
    return AlphaPath{path_n_alphas, eps};
  };
  // The fixed mode accepts any alpha, with no range check.
  if (mode == "fixed") return AlphaStrategy(FixedAlpha{alpha});
  if (mode == "alpha-ratio") {
    if (!(alpha_ratio > 0.0 && alpha_ratio < 1.0))
      throw TaloqenError::other(kvf::message("--alpha-ratio must lie in (0, 1), got {}", alpha_ratio));
    return AlphaStrategy(AlphaMaxRatio{alpha_ratio});
  }
  if (mode == "path-bic") return AlphaStrategy(PathBic{checked_path(0.001)});
  if (mode == "l2-anchored") {
    const AlphaPath path = checked_path(0.0001);
    if (!(slack >= 0.0)) throw TaloqenError::other(kvf::message("--slack must be ≥ 0, got {}", slack));
    return AlphaStrategy(PathL2Anchored{path, slack});
  }
  throw TaloqenError::other(kvf::message("alpha_mode must be fixed, alpha-ratio, path-bic or l2-anchored, got {}",
                                         kvf::quoted(std::string(mode))));
}

const char* AlphaStrategy::kind_name() const {
  // The names follow the variant's index order FixedAlpha, AlphaMaxRatio, PathBic, PathL2Anchored;
  // reordering Variant would mislabel them.
  switch (v_.index()) {
    case 0: return "fixed";
    case 1: return "alpha-max-ratio";
    case 2: return "path-bic";
    default: return "path-l2-anchored";
  }
}

std::optional<AlphaPath> AlphaStrategy::path() const {
  if (const auto* p = std::get_if<PathBic>(&v_)) return p->path;
  if (const auto* p = std::get_if<PathL2Anchored>(&v_)) return p->path;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Weights and criteria

double alpha_max(const Eigen::MatrixXd& a, const Eigen::Ref<const Eigen::VectorXd>& y) {
  if (a.rows() == 0) return 0.0;
  const double n = static_cast<double>(a.rows());
  double m = 0.0;
  // Each column's correlation with y over the row count, e.g. 4 rows and a column with A_j·y = −2
  // give 0.5.
  for (Eigen::Index j = 0; j < a.cols(); ++j) {
    const double v = std::abs(a.col(j).dot(y)) / n;
    if (v > m) m = v;  // NaN never compares greater
  }
  return m;
}

void log_path_into(std::size_t n, double alpha_max, double eps, std::span<double> out) {
  KVF_ASSERT(n >= 2, "log_path requires n ≥ 2");
  KVF_ASSERT(alpha_max > 0.0, "log_path requires positive alpha_max");
  KVF_ASSERT(eps > 0.0 && eps < 1.0, "log_path requires 0 < eps < 1");
  KVF_ASSERT(out.size() == n, "log_path output must hold n weights");
  const double a = std::log(alpha_max);
  const double b = std::log(alpha_max * eps) - a;
  // i = 0 gives exp(a) = alpha_max and i = n−1 gives exp(a+b) = alpha_max·eps; e.g. n = 3,
  // alpha_max = 1, eps = 0.01 yield 1, 0.1, 0.01.
  for (std::size_t i = 0; i < n; ++i)
    out[i] = std::exp(a + b * (static_cast<double>(i) / static_cast<double>(n - 1)));
}

std::vector<double> log_path(std::size_t n, double alpha_max, double eps) {
  std::vector<double> out(n);
  log_path_into(n, alpha_max, eps, out);
  return out;
}

double bic(const Eigen::Ref<const Eigen::VectorXd>& coefficients, double residual_l2, std::size_t n) {
  // df counts the exactly non-zero coefficients; the clamp on rss keeps a perfect fit's logarithm
  // finite instead of −inf.
  const double df = static_cast<double>((coefficients.array() != 0.0).count());
  const double nd = static_cast<double>(n);
  const double rss = std::max(residual_l2 * residual_l2, std::numeric_limits<double>::min());
  return df * std::log(nd) + nd * std::log(rss / nd);
}

// ---------------------------------------------------------------------------------------------
// Resolution

namespace {

/// Size of the weights of `voxels` paths of `n_alphas`: a product beyond a machine word is an
/// allocation failure (a caller may ask for any path length), not a wrapped small buffer.
std::size_t weights_size(std::size_t voxels, std::size_t n_alphas) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(voxels, n_alphas, &n)) throw std::length_error("path of weights too long to hold");
  return n;
}

}  // namespace

AlphaWorkspace::AlphaWorkspace(const FistaSolver& solver, const AlphaStrategy& strategy, std::size_t block)
    : fista_(solver, block), n_alphas_(strategy.path() ? strategy.path()->n : 1) {
  // A strategy without a path fits one weight per voxel, so n_alphas_ is 1 and alphas_ holds one
  // weight per block slot.
  alphas_.resize(weights_size(fista_.block(), n_alphas_));
  signals_.resize(fista_.block());
  voxel_.resize(fista_.block());
}

namespace {

void zero_result(Resolution& r, Eigen::Index k) {
  // Coefficients of length k, all zero, converged with no iterations: a voxel whose alpha_max is 0
  // already has x = 0 as its optimum.
  r.coefficients.setZero(k);
  r.alpha = 0.0;
  r.residual_l2 = 0.0;
  r.bic = 0.0;
  r.iterations = 0;
  r.converged = true;
}

// Chooses each voxel's fit while its path is being fitted: the fits of one voxel arrive in
// path order (largest weight first), so the rules reduce to running comparisons.
class ChoiceSink final : public FistaPathSink {
 public:
  ChoiceSink(const AlphaStrategy::Variant& v, std::span<Resolution> out, std::span<const std::size_t> voxel,
             std::span<const double> l2_residuals, std::size_t n)
      : v_(v), out_(out), voxel_(voxel), l2_(l2_residuals), n_(n) {}

  bool take(std::size_t signal, std::size_t stage, const FistaPathFit& fit) override {
    const std::size_t j = voxel_[signal];
    Resolution& r = out_[j];
    const Eigen::Map<const Eigen::VectorXd> x(fit.coefficients.data(), static_cast<Eigen::Index>(fit.coefficients.size()));
    if (std::holds_alternative<PathBic>(v_)) {
      // Smallest BIC, the first on ties; NaN only if every BIC is NaN (then the first).
      const double b = bic(x, fit.residual_l2, n_);
      // Stage 0 always stores, seeding r.bic for the comparisons; later a non-NaN BIC replaces a
      // NaN one or a strictly larger one.
      if (stage == 0 || (!std::isnan(b) && (std::isnan(r.bic) || b < r.bic))) store(r, x, fit, b);
      return true;
    }
    if (const auto* anchored = std::get_if<PathL2Anchored>(&v_)) {
      // The first fit with r² ≤ (slack + 1)·r_L2² ends the search: the later, smaller weights
      // cannot change the choice. Until then keep the smallest residual (first on ties).
      const double bound = (anchored->slack + 1.0) * (l2_[j] * l2_[j]);
      if (fit.residual_l2 * fit.residual_l2 <= bound) {
        store(r, x, fit, bic(x, fit.residual_l2, n_));
        // Returning false ends this signal's path at the chosen weight.
        return false;
      }
      // Before any fit meets the bound the smallest residual so far is kept, so a voxel whose path
      // never meets it gets its best-fitting weight.
      if (stage == 0 || fit.residual_l2 < r.residual_l2) store(r, x, fit, bic(x, fit.residual_l2, n_));
      return true;
    }
    // FixedAlpha and AlphaMaxRatio fit a single weight, so each voxel's only fit is stored.
    store(r, x, fit, bic(x, fit.residual_l2, n_));
    return true;
  }

 private:
  static void store(Resolution& r, const Eigen::Map<const Eigen::VectorXd>& x, const FistaPathFit& fit, double b) {
    r.coefficients = x;  // no allocation once sized
    r.alpha = fit.alpha;
    r.residual_l2 = fit.residual_l2;
    r.bic = b;
    r.iterations = fit.iterations;
    r.converged = fit.converged;
  }

  const AlphaStrategy::Variant& v_;
  std::span<Resolution> out_;
  std::span<const std::size_t> voxel_;
  std::span<const double> l2_;
  std::size_t n_;
};

}  // namespace

void AlphaStrategy::resolve_batch(const FistaSolver& solver, std::span<const double* const> signals,
                                  std::span<const double> l2_residuals, AlphaWorkspace& ws,
                                  std::span<Resolution> out) const {
  KVF_ASSERT(out.size() == signals.size(), "resolve_batch needs one output per signal");
  const auto* anchored = std::get_if<PathL2Anchored>(&v_);
  KVF_ASSERT(!anchored || l2_residuals.size() == signals.size(),
             "AlphaStrategy::PathL2Anchored needs one L2 reference residual per signal");
  const std::optional<AlphaPath> p = path();
  const std::size_t n_alphas = p ? p->n : 1;
  // The workspace's weights were sized for n_alphas_ per voxel; another path length would misplace
  // them.
  KVF_ASSERT(ws.n_alphas_ == n_alphas, "AlphaWorkspace was built for another strategy");
  const Eigen::MatrixXd& a = solver.design();
  const std::size_t n = solver.n_measurements();
  const Eigen::Index k = static_cast<Eigen::Index>(solver.n_coefficients());
  // Grown, never shrunk: repeated calls of one size allocate nothing.
  if (ws.signals_.size() < signals.size()) {
    ws.signals_.resize(signals.size());
    ws.voxel_.resize(signals.size());
    ws.alphas_.resize(weights_size(signals.size(), n_alphas));
  }

  // Weights per voxel; voxels whose largest useful weight is 0 get the zero result unfitted.
  std::size_t nfit = 0;
  for (std::size_t j = 0; j < signals.size(); ++j) {
    // Weights go to slot nfit, not j: skipped voxels leave no gap, so signals_, voxel_ and alphas_
    // stay aligned slot by slot.
    double* weights = ws.alphas_.data() + nfit * n_alphas;
    if (const auto* f = std::get_if<FixedAlpha>(&v_)) {
      weights[0] = f->alpha;
    } else {
      const double m = alpha_max(a, Eigen::Map<const Eigen::VectorXd>(signals[j], static_cast<Eigen::Index>(n)));
      // A zero signal, or one orthogonal to every column, gives alpha_max 0; log_path requires a
      // positive alpha_max, so such voxels take the zero result.
      if (m == 0.0) {
        zero_result(out[j], k);
        continue;
      }
      if (const auto* r = std::get_if<AlphaMaxRatio>(&v_)) {
        // e.g. ratio 0.1 and alpha_max 2.5 give the single weight 0.25.
        weights[0] = r->ratio * m;
      } else {
        log_path_into(n_alphas, m, p->eps, {weights, n_alphas});
      }
    }
    ws.signals_[nfit] = signals[j];
    ws.voxel_[nfit] = j;
    ++nfit;
  }
  // Recording the count lets resolve tell whether its one voxel reached the solver.
  ws.fitted_ = nfit;
  // The sink maps each fitted slot back to its output index through voxel_ and reads l2_residuals
  // by that original index.
  ChoiceSink sink(v_, out, {ws.voxel_.data(), nfit}, l2_residuals, n);
  solver.fit_paths({ws.signals_.data(), nfit}, {ws.alphas_.data(), nfit * n_alphas}, n_alphas, ws.fista_, sink);
}

namespace {

constexpr const char* kNeedsL2Ref =
    "AlphaStrategy::PathL2Anchored requires a Tikhonov reference; call resolve_with_l2_ref(..) instead of "
    "resolve(..)";

}  // namespace

Resolution AlphaStrategy::resolve(FistaSolver& solver, const Eigen::Ref<const Eigen::VectorXd>& y) const {
  KVF_ASSERT(!std::holds_alternative<PathL2Anchored>(v_), kNeedsL2Ref);
  KVF_ASSERT(static_cast<std::size_t>(y.size()) == solver.n_measurements(), "signal length does not match the design");
  AlphaWorkspace ws(solver, *this, 1);
  Resolution r;
  const double* signal = y.data();
  // The reference span is empty, since only PathL2Anchored reads it and that variant is excluded
  // above.
  resolve_batch(solver, {&signal, 1}, {}, ws, {&r, 1});
  // The solver is left at the last weight it fitted, as a sequential fit would leave it.
  if (ws.fitted_ == 1) solver.set_alpha(ws.alphas_[ws.n_alphas_ - 1]);
  return r;
}

Resolution AlphaStrategy::resolve_with_l2_ref(FistaSolver& solver, const TikhonovSolver& tikhonov,
                                              const Eigen::Ref<const Eigen::VectorXd>& y) const {
  KVF_ASSERT(std::holds_alternative<PathL2Anchored>(v_), "resolve_with_l2_ref is for AlphaStrategy::PathL2Anchored");
  KVF_ASSERT(static_cast<std::size_t>(y.size()) == solver.n_measurements(), "signal length does not match the design");
  // The ridge fit of the same signal gives the reference residual that the anchored bound scales
  // by slack + 1.
  const double l2_residual = tikhonov.fit(y).residual_l2;
  AlphaWorkspace ws(solver, *this, 1);
  Resolution r;
  const double* signal = y.data();
  resolve_batch(solver, {&signal, 1}, {&l2_residual, 1}, ws, {&r, 1});
  // The solver's alpha changes only when the voxel was fitted; a zero-result voxel leaves it as it
  // was.
  if (ws.fitted_ == 1) solver.set_alpha(ws.alphas_[ws.n_alphas_ - 1]);
  return r;
}

}  // namespace taloqen
