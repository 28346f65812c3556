// FISTA: the Gram-matrix iteration against a literal two-product implementation, the lasso
// optimality conditions, least squares at alpha 0, the stopping edge cases, warm starts, and
// batched fits against single fits for both kernels.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/solver/fista.hpp"
#include "core/solver/kernels/fista_kernel.hpp"
#include "core/tests/random_matrix.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using taloqen::FistaSolver;
using taloqen::FistaWorkspace;
using taloqen::FitDiagnostics;
using taloqen::simd::Isa;

// y = A·x_true + noise with a few non-zero true coefficients.
VectorXd sparse_signal(const MatrixXd& a, std::uint64_t seed, double noise = 0.05) {
  // Every fifth coefficient is non-zero, so 72 columns give 15 non-zero true coefficients.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd;
  VectorXd x = VectorXd::Zero(a.cols());
  for (Eigen::Index j = 0; j < a.cols(); j += 5) x[j] = 2.0 * nd(rng);
  VectorXd y = a * x;
  for (Eigen::Index i = 0; i < y.size(); ++i) y[i] += noise * nd(rng);
  return y;
}

// Every kernel this processor can run.
std::vector<Isa> kernels() {
  // Only kernels that simd::supports reports for this processor are listed, so the tests run on
  // any machine.
  std::vector<Isa> out;
  for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512})
    if (taloqen::simd::supports(isa)) out.push_back(isa);
  return out;
}

// The algorithm as described, with the gradient formed as Aᵀ(A·z − y) and σ_max from a Jacobi
// SVD; written independently of the solver's kernels.
struct Reference {
  // The literal iteration's result, compared field by field with FitDiagnostics.
  VectorXd x;
  double residual;
  std::uint32_t iterations;
  bool converged;
};

Reference literal_fista(const MatrixXd& a, const VectorXd& y, double alpha, double tol, std::uint32_t max_iter,
                        bool non_negative, const VectorXd* x0 = nullptr) {
  // The objective scales the squared residual by 1/N, so the Lipschitz constant is σ_max²/N,
  // floored at machine epsilon so a zero matrix does not divide by zero; a 3×2 matrix with entries
  // 3 and −4 gives 16/3.
  const double inv_n = 1.0 / static_cast<double>(a.rows());
  const double sigma = Eigen::JacobiSVD<MatrixXd>(a).singularValues().maxCoeff();
  const double l = std::max(inv_n * sigma * sigma, std::numeric_limits<double>::epsilon());
  const MatrixXd at = a.transpose();
  VectorXd x_prev = x0 ? *x0 : VectorXd::Zero(a.cols());
  VectorXd z = x_prev, x = x_prev;
  double t = 1.0;
  std::uint32_t k = 0;
  // With no iterations the start is returned as it is, not converged, with its own residual.
  if (max_iter == 0) return {x_prev, (y - a * x_prev).norm(), 0, false};
  // The soft threshold tau is alpha/L, the weight scaled by the step 1/L.
  const double tau = (1.0 / l) * alpha;
  bool converged = false;
  for (;;) {
    const VectorXd r = a * z - y;
    const VectorXd g = ((at * r) * inv_n) * (1.0 / l);
    const VectorXd u = z - g;
    for (Eigen::Index i = 0; i < u.size(); ++i) {
      // The branch order matters for a negative tau: with tau = −0.1, u = 0.05 takes the first
      // branch and becomes 0.15, and u = −0.05 is also above tau and becomes 0.05, so the weight
      // widens instead of shrinking.
      x[i] = u[i] > tau ? u[i] - tau : (u[i] < -tau ? u[i] + tau : 0.0);
      if (non_negative) x[i] = x[i] > 0.0 ? x[i] : 0.0;
    }
    // t_next = (1 + √(1 + 4t²))/2; from t = 1 this is about 1.618, so the first momentum factor (t
    // − 1)/t_next is 0 and z equals x.
    const double t_next = (std::sqrt(t * (t * 4.0) + 1.0) + 1.0) * 0.5;
    z = x + (x - x_prev) * ((t - 1.0) / t_next);
    ++k;
    // The relative change is floored at 1e-12 so a zero iterate does not divide by zero; the test
    // comes before the limit check, so a step that both converges and reaches max_iter reports
    // converged.
    const double ratio = (x - x_prev).norm() / std::max(x.norm(), 1e-12);
    if (ratio < tol) {
      converged = true;
      break;
    }
    if (k == max_iter) break;
    // x_prev and t advance only when another iteration follows, so the returned x is the last
    // iterate.
    x_prev = x;
    t = t_next;
  }
  return {x, (y - a * x).norm(), k, converged};
}

// The 1e-300 floor keeps a zero reference from dividing by zero.
double rel_diff(const VectorXd& a, const VectorXd& b) { return (a - b).norm() / std::max(b.norm(), 1e-300); }

TEST(Fista, GramIterationMatchesLiteralForm) {
  struct Case {
    Eigen::Index n, k;
    double alpha_fraction;  // of alpha_max
    bool non_negative;
    bool warm;
    std::uint32_t max_iter = 5000;
  };
  // A negative weight (the fixed strategy does not check it) widens instead of shrinking; a
  // few iterations of it check the threshold's branch order and the partial last vector.
  const Case cases[] = {{120, 72, 0.05, false, false}, {120, 72, 0.3, true, false}, {40, 29, 0.01, false, true},
                        {50, 72, 0.1, false, false},   {13, 5, 0.2, false, false},  {30, 13, -0.02, false, false, 15},
                        {30, 13, -0.02, true, true, 15}};
  // The seed advances twice per case so matrix and signal never share a seed.
  std::uint64_t seed = 1;
  for (const Case& c : cases) {
    const MatrixXd a = random_matrix(c.n, c.k, seed++);
    const VectorXd y = sparse_signal(a, seed++);
    // alpha_max = ‖Aᵀy‖∞/N; weights are given as fractions of it, and at or above it the solution
    // is zero.
    const double amax = (a.transpose() * y).cwiseAbs().maxCoeff() / static_cast<double>(c.n);
    const double alpha = c.alpha_fraction * amax;
    // The warm start is a constant 0.01, distinct from the cold start at zero.
    const VectorXd x0 = VectorXd::Constant(c.k, 0.01);
    const Reference ref = literal_fista(a, y, alpha, 1e-8, c.max_iter, c.non_negative, c.warm ? &x0 : nullptr);
    for (Isa isa : kernels()) {
      SCOPED_TRACE(testing::Message() << "n=" << c.n << " k=" << c.k << " isa=" << taloqen::simd::isa_name(isa));
      const FistaSolver solver(a, c.max_iter, c.non_negative, alpha, 1e-8, isa);
      const FitDiagnostics fit =
          solver.fit_with_warm_start(y, c.warm ? std::span<const double>(x0.data(), x0.size()) : std::span<const double>{});
      // Iteration counts and convergence must match exactly, so the solver's Gram form has to
      // reach the same stopping decision at every step.
      EXPECT_EQ(fit.iterations, ref.iterations);
      EXPECT_EQ(fit.converged, ref.converged);
      EXPECT_LT(rel_diff(fit.coefficients, ref.x), 1e-12);
      EXPECT_NEAR(fit.residual_l2, ref.residual, 1e-12 * ref.residual);
      EXPECT_EQ(fit.alpha, alpha);
      EXPECT_EQ(fit.regularization_kind, 1);
      // The non-negative clamp must leave no negative coefficient.
      if (c.non_negative) {
        EXPECT_GE(fit.coefficients.minCoeff(), 0.0);
      }
    }
  }
}

TEST(Fista, ConvergedFitSatisfiesLassoOptimality) {
  // Subgradient conditions of (1/(2N))‖Ax − y‖² + α‖x‖₁: c = Aᵀ(y − Ax)/N has |c_j| ≤ α, and
  // c_j = α·sign(x_j) on the support.
  const MatrixXd a = random_matrix(90, 40, 11);
  const VectorXd y = sparse_signal(a, 12);
  const double n = 90.0;
  const double amax = (a.transpose() * y).cwiseAbs().maxCoeff() / n;
  for (double fraction : {0.02, 0.2, 0.7}) {
    const double alpha = fraction * amax;
    // A 1e-14 tolerance and a large iteration limit make the solution tight enough to meet the
    // optimality conditions to 1e-6.
    const FistaSolver solver(a, 200000, false, alpha, 1e-14);
    const FitDiagnostics fit = solver.fit_with_warm_start(y);
    ASSERT_TRUE(fit.converged) << fraction;
    const VectorXd c = a.transpose() * (y - a * fit.coefficients) / n;
    int support = 0;
    for (Eigen::Index j = 0; j < c.size(); ++j) {
      // The 1e-6 relative slack allows for the finite tolerance.
      EXPECT_LE(std::abs(c[j]), alpha * (1 + 1e-6)) << "j=" << j;
      if (fit.coefficients[j] != 0.0) {
        ++support;
        EXPECT_NEAR(c[j], alpha * (fit.coefficients[j] > 0 ? 1.0 : -1.0), 1e-6 * alpha) << "j=" << j;
      }
    }
    // Every weight tested is below alpha_max, so some coefficient must survive.
    EXPECT_GT(support, 0);
    EXPECT_NEAR(fit.residual_l2, (y - a * fit.coefficients).norm(), 1e-12 * fit.residual_l2);
  }
}

TEST(Fista, AlphaZeroReachesLeastSquares) {
  const MatrixXd a = random_matrix(60, 10, 21);
  const VectorXd y = sparse_signal(a, 22, 0.5);
  // Column-pivoted QR gives the least-squares solution independently of the solver.
  const VectorXd ls = a.colPivHouseholderQr().solve(y);
  // At alpha 0 no coefficient is shrunk, so the iteration is plain accelerated gradient descent on
  // the squared residual.
  const FistaSolver solver(a, 100000, false, 0.0, 1e-14);
  const FitDiagnostics fit = solver.fit_with_warm_start(y);
  EXPECT_TRUE(fit.converged);
  EXPECT_LT(rel_diff(fit.coefficients, ls), 1e-9);
  EXPECT_NEAR(fit.residual_l2, (y - a * ls).norm(), 1e-9);
}

// From zero with a zero signal the step stays zero, so the ratio 0/1e-12 is below tol after one
// iteration, even with max_iter 1.
TEST(Fista, ZeroSignalStopsAfterOneIteration) {
  const MatrixXd a = random_matrix(30, 12, 31);
  for (std::uint32_t max_iter : {1u, 1000u}) {
    const FistaSolver solver(a, max_iter, false, 0.5, 1e-6);
    const FitDiagnostics fit = solver.fit_with_warm_start(VectorXd::Zero(30));
    EXPECT_EQ(fit.iterations, 1u);
    EXPECT_TRUE(fit.converged);
    EXPECT_EQ(fit.residual_l2, 0.0);
    EXPECT_TRUE(fit.coefficients.isZero(0.0));
  }
}

TEST(Fista, WeightAtOrAboveAlphaMaxGivesZeroInOneIteration) {
  const MatrixXd a = random_matrix(50, 20, 41);
  const VectorXd y = sparse_signal(a, 42);
  const double amax = (a.transpose() * y).cwiseAbs().maxCoeff() / 50.0;
  // 1e-12 above alpha_max absorbs the rounding of the two ways of forming Aᵀy.
  for (double alpha : {amax * (1 + 1e-12), 2 * amax}) {
    const FistaSolver solver(a, 1000, false, alpha, 1e-6);
    const FitDiagnostics fit = solver.fit_with_warm_start(y);
    // Above alpha_max every coefficient is thresholded to zero on the first step, which then
    // converges at once as in the zero-signal case.
    EXPECT_EQ(fit.iterations, 1u);
    EXPECT_TRUE(fit.converged);
    EXPECT_TRUE(fit.coefficients.isZero(0.0));
    EXPECT_NEAR(fit.residual_l2, y.norm(), 1e-12 * y.norm());
  }
  // Just below alpha_max at least one coefficient survives.
  const FistaSolver below(a, 1000, false, 0.99 * amax, 1e-6);
  EXPECT_FALSE(below.fit_with_warm_start(y).coefficients.isZero(0.0));
}

TEST(Fista, MaxIterZeroAndOne) {
  const MatrixXd a = random_matrix(40, 15, 51);
  const VectorXd y = sparse_signal(a, 52);
  const VectorXd x0 = VectorXd::LinSpaced(15, -1.0, 1.0);
  // max_iter 0 returns the warm start unchanged, with its residual.
  const FistaSolver none(a, 0, false, 0.01, 1e-6);
  const FitDiagnostics start = none.fit_with_warm_start(y, {x0.data(), 15});
  EXPECT_EQ(start.iterations, 0u);
  EXPECT_FALSE(start.converged);
  EXPECT_EQ(start.coefficients, x0);
  EXPECT_NEAR(start.residual_l2, (y - a * x0).norm(), 1e-12 * start.residual_l2);

  const FistaSolver one(a, 1, false, 0.01, 1e-6);
  const FitDiagnostics step = one.fit_with_warm_start(y);
  // One iteration must match the literal form exactly.
  const Reference ref = literal_fista(a, y, 0.01, 1e-6, 1, false);
  EXPECT_EQ(step.iterations, 1u);
  EXPECT_FALSE(step.converged);  // from 0 the first step is the whole iterate: ratio 1
  EXPECT_LT(rel_diff(step.coefficients, ref.x), 1e-13);
}

TEST(Fista, WarmStartOfWrongLengthIsIgnored) {
  const MatrixXd a = random_matrix(40, 15, 61);
  const VectorXd y = sparse_signal(a, 62);
  // The design has 15 columns, so a 14-long warm start must be ignored and the fit must equal the
  // cold fit.
  const FistaSolver solver(a, 1000, false, 0.05, 1e-8);
  const FitDiagnostics cold = solver.fit_with_warm_start(y);
  const VectorXd wrong = VectorXd::Constant(14, 3.0);
  const FitDiagnostics ignored = solver.fit_with_warm_start(y, {wrong.data(), 14});
  EXPECT_EQ(ignored.coefficients, cold.coefficients);
  EXPECT_EQ(ignored.iterations, cold.iterations);
  // Starting at the solution converges almost at once.
  const FitDiagnostics warm = solver.fit_with_warm_start(y, {cold.coefficients.data(), 15});
  // Starting at the solution must take fewer than a quarter of the cold iterations.
  EXPECT_LT(warm.iterations, cold.iterations / 4);
  EXPECT_LT(rel_diff(warm.coefficients, cold.coefficients), 1e-6);
}

TEST(Fista, PathIsSequentialWarmStartedFits) {
  const MatrixXd a = random_matrix(60, 30, 71);
  const VectorXd y = sparse_signal(a, 72);
  const std::vector<double> alphas{0.5, 0.2, 0.05, 0.01};
  // The weight passed here is replaced by each path weight; after the path the solver keeps the
  // last one.
  FistaSolver solver(a, 3000, false, 1.0, 1e-7);
  const std::vector<FitDiagnostics> path = solver.fit_path(y, alphas);
  EXPECT_EQ(solver.alpha(), 0.01);
  FistaSolver step(a, 3000, false, 1.0, 1e-7);
  VectorXd previous;
  for (std::size_t i = 0; i < alphas.size(); ++i) {
    step.set_alpha(alphas[i]);
    // previous is empty on the first pass, so the first fit starts cold, and each later fit starts
    // from the one before.
    const FitDiagnostics fit = step.fit_with_warm_start(y, {previous.data(), static_cast<std::size_t>(previous.size())});
    // Exact equality: the path must be nothing more than these sequential fits.
    EXPECT_EQ(path[i].coefficients, fit.coefficients) << i;
    EXPECT_EQ(path[i].iterations, fit.iterations) << i;
    EXPECT_EQ(path[i].residual_l2, fit.residual_l2) << i;
    EXPECT_EQ(path[i].alpha, alphas[i]);
    previous = fit.coefficients;
  }
}

TEST(Fista, BatchedPathsEqualSingleFits) {
  // 13 signals in blocks of 5 (5, 5, 3), each along its own weights; one signal is zero and
  // one converges at once, so columns leave their block at different times.
  const MatrixXd a = random_matrix(100, 72, 81);
  const std::size_t count = 13, n_alphas = 4;
  std::vector<VectorXd> ys;
  std::vector<const double*> signals;
  std::vector<double> alphas;
  for (std::size_t j = 0; j < count; ++j) {
    ys.push_back(j == 3 ? VectorXd::Zero(100) : sparse_signal(a, 100 + j));
    const double amax = (a.transpose() * ys.back()).cwiseAbs().maxCoeff() / 100.0;
    for (std::size_t s = 0; s < n_alphas; ++s)
      alphas.push_back(j == 7 ? 10.0 : amax * std::pow(0.3, static_cast<double>(s + 1)) * (1.0 + 0.01 * j));
  }
  for (const VectorXd& y : ys) signals.push_back(y.data());
  for (Isa isa : kernels()) {
    SCOPED_TRACE(taloqen::simd::isa_name(isa));
    FistaSolver solver(a, 2000, false, 1.0, 1e-6, isa);
    // A workspace of 5 columns splits the 13 signals into blocks of 5, 5 and 3.
    FistaWorkspace ws(solver, 5);
    std::vector<FitDiagnostics> batch(count * n_alphas);
    solver.fit_paths(signals, alphas, n_alphas, ws, batch);
    for (std::size_t j = 0; j < count; ++j) {
      const std::vector<FitDiagnostics> single =
          solver.fit_path(ys[j], std::span<const double>(alphas).subspan(j * n_alphas, n_alphas));
      for (std::size_t s = 0; s < n_alphas; ++s) {
        const FitDiagnostics& b = batch[j * n_alphas + s];
        // Exact equality: batching must not change any arithmetic of a single path.
        EXPECT_EQ(b.coefficients, single[s].coefficients) << j << "," << s;
        EXPECT_EQ(b.residual_l2, single[s].residual_l2) << j << "," << s;
        EXPECT_EQ(b.iterations, single[s].iterations) << j << "," << s;
        EXPECT_EQ(b.converged, single[s].converged) << j << "," << s;
        EXPECT_EQ(b.alpha, alphas[j * n_alphas + s]);
      }
    }
  }
}

TEST(FistaKernel, DenseProductMatchesEigen) {
  // Shapes covering every register tile: row counts of 8, 16, 24 and beyond, 1 to 19 columns.
  const struct {
    std::size_t rows, depth, cols;
  } shapes[] = {{8, 3, 1}, {16, 29, 7}, {24, 72, 8}, {72, 72, 16}, {40, 150, 9}, {152, 72, 19}, {32, 1, 3}};
  std::uint64_t seed = 500;
  for (const auto& sh : shapes) {
    const auto r = static_cast<Eigen::Index>(sh.rows), d = static_cast<Eigen::Index>(sh.depth),
               c = static_cast<Eigen::Index>(sh.cols);
    // The extra rows give a leading dimension larger than the rows used, so the kernel has to
    // honour the stride.
    const MatrixXd m = random_matrix(r + 8, d, seed++);  // leading dimension larger than the rows used
    const MatrixXd z = random_matrix(d + 2, c, seed++);
    const MatrixXd expected = m.topRows(r) * z.topRows(d);
    for (Isa isa : kernels()) {
      // Filled with 7 so any write into the 4 rows past r is detected.
      MatrixXd w = MatrixXd::Constant(r + 4, c, 7.0);
      taloqen::dense_product(isa, m.data(), sh.rows + 8, sh.rows, sh.depth, z.data(), sh.depth + 2, sh.cols, w.data(),
                             sh.rows + 4);
      // The tolerance grows with the square root of the depth, as rounding does over a longer sum.
      EXPECT_LT((w.topRows(r) - expected).cwiseAbs().maxCoeff(), 1e-13 * std::sqrt(double(d)) * 10)
          << sh.rows << "x" << sh.depth << "x" << sh.cols << " " << taloqen::simd::isa_name(isa);
      EXPECT_TRUE((w.bottomRows(4).array() == 7.0).all()) << "wrote past the rows";
    }
  }
}

TEST(FistaKernel, StepMatchesPortable) {
  // Coefficient counts with partial last vectors of both widths; a negative threshold (both
  // branches hold), NaN gradients, and the non-negative clamp.
  std::mt19937_64 rng(77);
  std::normal_distribution<double> nd;
  for (std::size_t k : {1u, 3u, 4u, 7u, 8u, 13u, 19u})
    for (double tau : {0.3, -0.2})
      for (bool non_negative : {false, true}) {
        // kp rounds k up to a multiple of 8: k = 13 gives 16; the buffers reach kp + 1 so the 5.0
        // sentinels past k expose writes into padding.
        const std::size_t kp = (k + 7) / 8 * 8;
        std::vector<double> gz(kp), aty(kp), z0(kp + 1, 5.0), x0(kp + 1, 5.0);
        for (std::size_t i = 0; i < k; ++i) {
          gz[i] = nd(rng);
          aty[i] = nd(rng);
          z0[i] = nd(rng);
          x0[i] = nd(rng);
        }
        // A NaN gradient at index 2 must come out the same in every kernel.
        if (k > 2) gz[2] = NAN;
        const taloqen::FistaStepParams p{0.01, 2.5, tau, 0.7, k, non_negative};
        std::vector<double> zr = z0, xr = x0;
        // The portable kernel serves as the reference for the vector kernels.
        const auto ref = taloqen::fista_step(Isa::Portable, gz.data(), aty.data(), zr.data(), xr.data(), p);
        for (Isa isa : kernels()) {
          SCOPED_TRACE(testing::Message() << taloqen::simd::isa_name(isa) << " k=" << k << " tau=" << tau
                                          << " non_negative=" << non_negative);
          std::vector<double> z = z0, x = x0;
          const auto got = taloqen::fista_step(isa, gz.data(), aty.data(), z.data(), x.data(), p);
          for (std::size_t i = 0; i < k; ++i) {
            EXPECT_NEAR(x[i], xr[i], 1e-15 * (1 + std::abs(xr[i]))) << i;  // vector steps may fuse
            EXPECT_NEAR(z[i], zr[i], 1e-15 * (1 + std::abs(zr[i]))) << i;
          }
          for (std::size_t i = k; i <= kp; ++i) EXPECT_TRUE(z[i] == z0[i] && x[i] == x0[i]) << "wrote past k at " << i;
          // step2 and x2 are compared relatively; x2 also gets 1e-300 so a zero reference still
          // passes.
          EXPECT_NEAR(got.step2, ref.step2, 1e-14 * ref.step2);
          EXPECT_NEAR(got.x2, ref.x2, 1e-14 * ref.x2 + 1e-300);
        }
      }
}

TEST(Fista, KernelsAgree) {
  const MatrixXd a = random_matrix(150, 72, 91);
  const VectorXd y = sparse_signal(a, 92);
  // Non-negative fits are compared here, so the clamp is part of the agreement.
  const FistaSolver generic(a, 1000, true, 0.01, 1e-9, Isa::Portable);
  EXPECT_EQ(generic.isa(), Isa::Portable);
  const FitDiagnostics g = generic.fit_with_warm_start(y);
  for (Isa isa : kernels()) {
    const FistaSolver wide(a, 1000, true, 0.01, 1e-9, isa);
    EXPECT_EQ(wide.isa(), isa);
    const FitDiagnostics w = wide.fit_with_warm_start(y);
    EXPECT_EQ(g.iterations, w.iterations) << taloqen::simd::isa_name(isa);
    EXPECT_LT(rel_diff(w.coefficients, g.coefficients), 1e-12) << taloqen::simd::isa_name(isa);
  }
  // Without an explicit kernel the solver takes best_isa.
  EXPECT_EQ(FistaSolver(a, 10, false, 0.1, 1e-6).isa(), taloqen::simd::best_isa());
}

TEST(Fista, LipschitzConstant) {
  MatrixXd a = MatrixXd::Zero(3, 2);
  a(0, 0) = 3.0;
  a(1, 1) = -4.0;
  // σ_max is 4 and N is 3, so L = 16/3.
  EXPECT_DOUBLE_EQ(FistaSolver(a, 10, false, 0.1, 1e-6).lipschitz(), 16.0 / 3.0);
  // A zero matrix has σ_max 0, so L falls to the epsilon floor.
  EXPECT_EQ(FistaSolver(MatrixXd::Zero(4, 3), 10, false, 0.1, 1e-6).lipschitz(),
            std::numeric_limits<double>::epsilon());
  try {
    // A design with no rows must throw InternalError with this message.
    FistaSolver(MatrixXd(0, 3), 10, false, 0.1, 1e-6);
    FAIL() << "empty design accepted";
  } catch (const kvf::InternalError& e) {
    EXPECT_STREQ(e.what(), "Cannot compute the SVD of an empty matrix.");
  }
}

}  // namespace
