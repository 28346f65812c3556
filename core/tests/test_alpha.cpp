// L1-weight strategies: option validation texts and defaults, the weight path, alpha_max and
// the BIC on hand-computed values, the zero result, the choices of the path strategies, and
// batched resolution against single-voxel resolution.
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/solver/alpha.hpp"
#include "core/tests/random_matrix.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using taloqen::AlphaStrategy;
using taloqen::FistaSolver;
using taloqen::Resolution;
using taloqen::TikhonovSolver;

// Sets every sixth coefficient to 2 plus Gaussian noise and the rest to zero, then adds noise to
// A·x. For example, 24 columns give nonzeros at 0, 6, 12 and 18.
VectorXd sparse_signal(const MatrixXd& a, std::uint64_t seed, double noise = 0.05) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd;
  VectorXd x = VectorXd::Zero(a.cols());
  for (Eigen::Index j = 0; j < a.cols(); j += 6) x[j] = 2.0 + nd(rng);
  VectorXd y = a * x;
  for (Eigen::Index i = 0; i < y.size(); ++i) y[i] += noise * nd(rng);
  return y;
}

// Unit penalty weights, one per coefficient, for the Tikhonov references.
std::vector<double> ones(Eigen::Index k) { return std::vector<double>(static_cast<std::size_t>(k), 1.0); }

// Each case builds one strategy and expects an Other-kind TaloqenError with exactly the given
// text; a build that returns reaches ADD_FAILURE.
TEST(AlphaStrategy, RejectedOptions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* mode;
    std::size_t n;
    std::optional<double> eps;
    double ratio, slack;
    const char* message;
  } cases[] = {
      {"alpha-ratio", 20, {}, 1.0, 0.05, "--alpha-ratio must lie in (0, 1), got 1"},
      {"alpha-ratio", 20, {}, 0.0, 0.05, "--alpha-ratio must lie in (0, 1), got 0"},
      {"alpha-ratio", 20, {}, nan, 0.05, "--alpha-ratio must lie in (0, 1), got NaN"},
      {"path-bic", 1, {}, 1e-3, 0.05, "--path-n-alphas must be ≥ 2, got 1"},
      {"path-bic", 20, 1.0, 1e-3, 0.05, "--path-eps must lie in (0, 1), got 1"},
      {"l2-anchored", 0, 2.5, 1e-3, -1.0, "--path-n-alphas must be ≥ 2, got 0"},  // first failure wins
      {"l2-anchored", 20, -0.5, 1e-3, 0.05, "--path-eps must lie in (0, 1), got -0.5"},
      {"l2-anchored", 20, {}, 1e-3, -0.1, "--slack must be ≥ 0, got -0.1"},
      {"l2-anchored", 20, {}, 1e-3, nan, "--slack must be ≥ 0, got NaN"},
      {"bic", 20, {}, 1e-3, 0.05, "alpha_mode must be fixed, alpha-ratio, path-bic or l2-anchored, got \"bic\""},
  };
  for (const auto& c : cases) {
    try {
      // The fourth argument is the fixed alpha, held at 1.0 here, so only mode, path count, eps,
      // ratio and slack vary.
      taloqen::build_alpha_strategy(c.mode, c.n, c.eps, 1.0, c.ratio, c.slack);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const taloqen::TaloqenError& e) {
      EXPECT_EQ(e.kind(), taloqen::ErrorKind::Other);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(AlphaStrategy, BuiltVariantsAndDefaults) {
  // The fixed mode validates nothing: n 0, a negative alpha and a negative slack are all accepted.
  const auto fixed = taloqen::build_alpha_strategy("fixed", 0, 5.0, -3.0, 7.0, -1.0);  // nothing checked
  EXPECT_STREQ(fixed.kind_name(), "fixed");
  EXPECT_EQ(std::get<taloqen::FixedAlpha>(fixed.variant()).alpha, -3.0);
  EXPECT_FALSE(fixed.path());

  const auto ratio = taloqen::build_alpha_strategy("alpha-ratio", 1, 5.0, 1.0, 0.25, -1.0);
  EXPECT_STREQ(ratio.kind_name(), "alpha-max-ratio");
  EXPECT_EQ(std::get<taloqen::AlphaMaxRatio>(ratio.variant()).ratio, 0.25);

  const auto bic = taloqen::build_alpha_strategy("path-bic", 20, std::nullopt, 1.0, 5.0, -0.1);  // slack unused
  EXPECT_STREQ(bic.kind_name(), "path-bic");
  EXPECT_EQ(bic.path()->n, 20u);
  // With eps absent, path-bic defaults to 0.001 and l2-anchored to 0.0001 (checked below); an
  // explicit eps overrides the default.
  EXPECT_EQ(bic.path()->eps, 0.001);

  const auto l2 = taloqen::build_alpha_strategy("l2-anchored", 7, std::nullopt, 1.0, 5.0, 0.0);
  EXPECT_STREQ(l2.kind_name(), "path-l2-anchored");
  EXPECT_EQ(l2.path()->n, 7u);
  EXPECT_EQ(l2.path()->eps, 0.0001);
  EXPECT_EQ(std::get<taloqen::PathL2Anchored>(l2.variant()).slack, 0.0);
  EXPECT_EQ(taloqen::build_alpha_strategy("l2-anchored", 7, 0.5, 1.0, 5.0, 0.0).path()->eps, 0.5);
}

TEST(AlphaStrategy, LogPath) {
  // The path runs geometrically from alpha_max to eps·alpha_max in n points, a ratio of
  // eps^(1/(n−1)). Here that is 0.1, giving 1, 0.1, 0.01; for the next path it is (1/16)^(1/4) =
  // 1/2.
  const std::vector<double> p = taloqen::log_path(3, 1.0, 0.01);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_NEAR(p[0], 1.0, 1e-15);
  EXPECT_NEAR(p[1], 0.1, 1e-15);
  EXPECT_NEAR(p[2], 0.01, 1e-16);
  const std::vector<double> q = taloqen::log_path(5, 8.0, 1.0 / 16.0);  // 8, 4, 2, 1, 0.5
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(q[i], 8.0 / std::pow(2.0, i), 1e-14) << i;
  const struct {
    std::size_t n;
    double amax, eps;
    const char* message;
  } bad[] = {{1, 1.0, 0.1, "log_path requires n ≥ 2"},
             {3, 0.0, 0.1, "log_path requires positive alpha_max"},
             {3, 1.0, 1.0, "log_path requires 0 < eps < 1"}};
  // Bad path arguments throw kvf::InternalError, not the TaloqenError used for option text.
  for (const auto& b : bad) {
    try {
      taloqen::log_path(b.n, b.amax, b.eps);
      ADD_FAILURE() << b.message;
    } catch (const kvf::InternalError& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

TEST(AlphaStrategy, AlphaMaxAndBic) {
  MatrixXd a(2, 2);
  a << 1, 2, 3, 5;
  EXPECT_EQ(taloqen::alpha_max(a, VectorXd::Map(std::vector<double>{1, -1}.data(), 2)), 1.5);  // |[−2, −3]|/2
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN in the signal yields 0 rather than NaN, and an empty design also yields 0.
  EXPECT_EQ(taloqen::alpha_max(a, VectorXd::Map(std::vector<double>{nan, 1}.data(), 2)), 0.0);
  EXPECT_EQ(taloqen::alpha_max(MatrixXd(0, 3), VectorXd(0)), 0.0);

  VectorXd x(4);
  x << 0, 1.5, 0, -2;
  // Two nonzero coefficients give 2·log 10; the residual 3 gives RSS 9 and 10·log(9/10).
  EXPECT_NEAR(taloqen::bic(x, 3.0, 10), 2 * std::log(10.0) + 10 * std::log(0.9), 1e-13);
  // With a zero residual, the RSS is floored at the smallest normal double, so the logarithm stays
  // finite.
  EXPECT_NEAR(taloqen::bic(VectorXd::Zero(4), 0.0, 10), 10 * std::log(2.2250738585072014e-308 / 10), 1e-9);
}

// On a zero signal, each adaptive strategy returns exact zeros with alpha 0, BIC 0 and no
// iterations. Fixed still runs with its own alpha.
TEST(AlphaStrategy, ZeroSignalGivesZeroResultExceptFixed) {
  const MatrixXd a = random_matrix(40, 12, 1);
  const VectorXd y = VectorXd::Zero(40);
  FistaSolver solver(a, 1000, false, 1.0, 1e-6);
  const TikhonovSolver tik(a, ones(12), std::nullopt, 1e-3, 0.0);
  std::vector<Resolution> results{
      taloqen::build_alpha_strategy("alpha-ratio", 20, {}, 1.0, 0.1, 0.05).resolve(solver, y),
      taloqen::build_alpha_strategy("path-bic", 20, {}, 1.0, 0.1, 0.05).resolve(solver, y),
      taloqen::build_alpha_strategy("l2-anchored", 20, {}, 1.0, 0.1, 0.05).resolve_with_l2_ref(solver, tik, y)};
  for (const Resolution& r : results) {
    EXPECT_TRUE(r.coefficients.isZero(0.0));
    EXPECT_EQ(r.coefficients.size(), 12);
    EXPECT_EQ(r.alpha, 0.0);
    EXPECT_EQ(r.residual_l2, 0.0);
    EXPECT_EQ(r.bic, 0.0);
    EXPECT_EQ(r.iterations, 0u);
    EXPECT_TRUE(r.converged);
  }
  const Resolution fixed = taloqen::build_alpha_strategy("fixed", 20, {}, 0.7, 0.1, 0.05).resolve(solver, y);
  EXPECT_EQ(fixed.alpha, 0.7);
  EXPECT_EQ(fixed.iterations, 1u);
  // The fixed fit has no nonzero coefficients, so its BIC is only 40·log(floor/40).
  EXPECT_NEAR(fixed.bic, 40 * std::log(2.2250738585072014e-308 / 40), 1e-9);
}

TEST(AlphaStrategy, FixedAndRatioFitFromZero) {
  const MatrixXd a = random_matrix(60, 24, 2);
  const VectorXd y = sparse_signal(a, 3);
  FistaSolver solver(a, 2000, false, 1.0, 1e-7);
  const Resolution fixed = taloqen::build_alpha_strategy("fixed", 20, {}, 0.05, 0.1, 0.05).resolve(solver, y);
  // resolve leaves the solver set to the chosen alpha.
  EXPECT_EQ(solver.alpha(), 0.05);
  // A fresh solver built with alpha 0.05 and started cold must match the strategy's fit bit for
  // bit.
  const auto direct = FistaSolver(a, 2000, false, 0.05, 1e-7).fit_with_warm_start(y);
  EXPECT_EQ(fixed.coefficients, direct.coefficients);
  EXPECT_EQ(fixed.iterations, direct.iterations);
  EXPECT_EQ(fixed.bic, taloqen::bic(direct.coefficients, direct.residual_l2, 60));

  const Resolution ratio = taloqen::build_alpha_strategy("alpha-ratio", 20, {}, 1.0, 0.1, 0.05).resolve(solver, y);
  // The ratio strategy uses 0.1·alpha_max(A, y) exactly.
  EXPECT_EQ(ratio.alpha, 0.1 * taloqen::alpha_max(a, y));
  EXPECT_EQ(solver.alpha(), ratio.alpha);
}

TEST(AlphaStrategy, PathBicPicksTheSmallestCriterion) {
  // A sparse truth with little noise: the criterion's minimum finds its support.
  const MatrixXd a = random_matrix(120, 36, 4);
  VectorXd truth = VectorXd::Zero(36);
  truth[3] = 2.0;
  truth[17] = -1.5;
  truth[30] = 1.0;
  std::mt19937_64 rng(5);
  std::normal_distribution<double> nd;
  VectorXd y = a * truth;
  for (Eigen::Index i = 0; i < y.size(); ++i) y[i] += 0.01 * nd(rng);
  FistaSolver solver(a, 5000, false, 1.0, 1e-9);
  const auto strategy = taloqen::build_alpha_strategy("path-bic", 30, {}, 1.0, 0.1, 0.05);
  const Resolution r = strategy.resolve(solver, y);
  // Rebuilds the same path the strategy walks: 30 weights from alpha_max down to 0.001·alpha_max,
  // the path-bic default eps.
  const std::vector<double> weights = taloqen::log_path(30, taloqen::alpha_max(a, y), 0.001);
  const auto path = FistaSolver(a, 5000, false, 1.0, 1e-9).fit_path(y, weights);
  // The chosen fit's BIC is no larger than that of any point on the path.
  for (const auto& f : path) EXPECT_LE(r.bic, taloqen::bic(f.coefficients, f.residual_l2, 120));
  EXPECT_EQ(r.bic, taloqen::bic(r.coefficients, r.residual_l2, 120));
  // Lasso shrinkage lets a stray coefficient or two in, but never loses the true ones.
  for (Eigen::Index j : {3, 17, 30}) EXPECT_NE(r.coefficients[j], 0.0) << j;
  EXPECT_LE((r.coefficients.array() != 0.0).count(), 5);
  EXPECT_NEAR(r.coefficients[3], 2.0, 0.05);
}

TEST(AlphaStrategy, L2AnchoredChoice) {
  const MatrixXd a = random_matrix(80, 30, 6);
  const VectorXd y = sparse_signal(a, 7, 0.3);
  FistaSolver solver(a, 5000, false, 1.0, 1e-8);
  const double amax = taloqen::alpha_max(a, y);
  // eps 0.0001 matches the l2-anchored default, so this path equals the one the strategy walks.
  const std::vector<double> weights = taloqen::log_path(10, amax, 0.0001);
  const auto path = FistaSolver(a, 5000, false, 1.0, 1e-8).fit_path(y, weights);
  const auto anchored = [](double slack) { return taloqen::build_alpha_strategy("l2-anchored", 10, {}, 1.0, 0.1, slack); };

  // A huge slack accepts the largest weight, whose fit is zero.
  const TikhonovSolver ridge(a, ones(30), std::nullopt, 50.0, 0.0);
  const Resolution loose = anchored(1e6).resolve_with_l2_ref(solver, ridge, y);
  // At weights[0] = alpha_max the fit is all zeros, and the huge slack accepts it.
  EXPECT_EQ(loose.alpha, weights[0]);
  EXPECT_EQ(loose.coefficients, path[0].coefficients);

  // Slack 0 against a heavily penalised ridge: the first weight whose residual is within it.
  const double r_ridge = ridge.fit(y).residual_l2;
  std::size_t first = 0;
  while (first < path.size() && path[first].residual_l2 > r_ridge) ++first;
  // Both bounds are required so the expected index lies strictly inside the path and the check is
  // meaningful.
  ASSERT_GT(first, 0u);
  ASSERT_LT(first, path.size());
  const Resolution tight = anchored(0.0).resolve_with_l2_ref(solver, ridge, y);
  EXPECT_EQ(tight.alpha, weights[first]);
  EXPECT_EQ(tight.coefficients, path[first].coefficients);
  EXPECT_EQ(tight.iterations, path[first].iterations);

  // Against unpenalised least squares no L1 fit has a smaller residual: the best fit is taken.
  const TikhonovSolver ls(a, ones(30), std::nullopt, 0.0, 0.0);
  std::size_t best = 0;
  // With no path residual within the reference, the fallback is the path point with the smallest
  // residual.
  for (std::size_t i = 1; i < path.size(); ++i)
    if (path[i].residual_l2 < path[best].residual_l2) best = i;
  const Resolution none = anchored(0.0).resolve_with_l2_ref(solver, ls, y);
  EXPECT_GT(none.residual_l2, ls.fit(y).residual_l2);
  EXPECT_EQ(none.alpha, weights[best]);
  EXPECT_EQ(none.residual_l2, path[best].residual_l2);

  try {
    // Without a Tikhonov reference, l2-anchored throws an InternalError from plain resolve.
    anchored(0.0).resolve(solver, y);
    FAIL() << "resolve accepted PathL2Anchored";
  } catch (const kvf::InternalError& e) {
    EXPECT_STREQ(e.what(),
                 "AlphaStrategy::PathL2Anchored requires a Tikhonov reference; call resolve_with_l2_ref(..) instead "
                 "of resolve(..)");
  }
}

TEST(AlphaStrategy, BatchEqualsSingleVoxel) {
  const MatrixXd a = random_matrix(70, 40, 8);
  std::vector<VectorXd> ys;
  // Seven signals: signal 2 is all zeros, and the noise is 0.1·j, so signal 0 is noiseless.
  for (int j = 0; j < 7; ++j) ys.push_back(j == 2 ? VectorXd::Zero(70) : sparse_signal(a, 20 + j, 0.1 * j));
  std::vector<const double*> signals;
  for (const VectorXd& y : ys) signals.push_back(y.data());
  const TikhonovSolver tik(a, ones(40), std::nullopt, 0.5, 0.0);
  std::vector<double> l2;
  // The per-signal ridge residuals are passed to resolve_batch, while the single-voxel l2-anchored
  // check uses tik directly.
  for (const VectorXd& y : ys) l2.push_back(tik.fit(y).residual_l2);
  const FistaSolver shared(a, 3000, false, 1.0, 1e-7);
  for (const char* mode : {"fixed", "alpha-ratio", "path-bic", "l2-anchored"}) {
    SCOPED_TRACE(mode);
    // 8 path points, fixed alpha 0.05, ratio 0.02 and slack 0.05 are shared by every mode.
    const auto strategy = taloqen::build_alpha_strategy(mode, 8, {}, 0.05, 0.02, 0.05);
    taloqen::AlphaWorkspace ws(shared, strategy, 3);  // blocks of 3, 3, 1
    std::vector<Resolution> batch(7);
    strategy.resolve_batch(shared, signals, l2, ws, batch);
    for (std::size_t j = 0; j < 7; ++j) {
      // A fresh copy per voxel, because resolve changes the solver's alpha; each single-voxel
      // result therefore starts from shared's state.
      FistaSolver copy = shared;
      const Resolution one = std::string(mode) == "l2-anchored" ? strategy.resolve_with_l2_ref(copy, tik, ys[j])
                                                                 : strategy.resolve(copy, ys[j]);
      // EXPECT_EQ on vectors and doubles demands exact equality, so batching must not change a
      // single bit.
      EXPECT_EQ(batch[j].coefficients, one.coefficients) << j;
      EXPECT_EQ(batch[j].alpha, one.alpha) << j;
      EXPECT_EQ(batch[j].residual_l2, one.residual_l2) << j;
      EXPECT_EQ(batch[j].bic, one.bic) << j;
      EXPECT_EQ(batch[j].iterations, one.iterations) << j;
      EXPECT_EQ(batch[j].converged, one.converged) << j;
    }
  }
}

}  // namespace
