// Constrained least squares: optimality against a brute-force enumeration of active sets on
// small random problems (with the constraint scan of every instruction set), a KKT certificate
// on non-negative SHORE problems, the small exact cases (already feasible, no iterations
// allowed, one constraint), workspace reuse, block solves against single ones, the kernels
// against their references, and the construction errors.
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "core/acquisition/gradient_table.hpp"
#include "core/error.hpp"
#include "core/simd/isa.hpp"
#include "core/shore/basis.hpp"
#include "core/shore/odf.hpp"
#include "core/solver/icls.hpp"
#include "core/solver/kernels/icls_kernel.hpp"
#include "core/solver/shore_icls.hpp"
#include "core/tests/random_matrix.hpp"
#include "kvf/sphere/mrtrix_sh.hpp"
#include "kvf/sphere/odf8.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using taloqen::IclsOptions;
using taloqen::IclsOutcome;
using taloqen::IclsSolver;
using taloqen::IclsWorkspace;

std::shared_ptr<const MatrixXd> shared(const MatrixXd& a) { return std::make_shared<const MatrixXd>(a); }

double objective(const MatrixXd& h, const VectorXd& y, const VectorXd& x, const VectorXd& diag) {
  return 0.5 * (h * x - y).squaredNorm() + 0.5 * (diag.array() * x.array().square()).sum();
}

// The optimum by enumeration: for every subset S of at most n constraints, the minimiser with
// A_S·x = 0 (from the KKT system of that equality problem); the best feasible one is the
// constrained optimum, since the optimum solves the equality problem of its own active set.
VectorXd brute_force(const MatrixXd& h, const VectorXd& y, const MatrixXd& a, const VectorXd& diag) {
  const Eigen::Index n = h.cols(), p = a.rows();
  const MatrixXd g = h.transpose() * h + MatrixXd(diag.asDiagonal());
  const VectorXd b = h.transpose() * y;
  double best = std::numeric_limits<double>::infinity();
  VectorXd best_x = VectorXd::Zero(n);
  for (unsigned mask = 0; mask < (1u << p); ++mask) {
    std::vector<Eigen::Index> s;
    for (Eigen::Index j = 0; j < p; ++j)
      if (mask & (1u << j)) s.push_back(j);
    if (static_cast<Eigen::Index>(s.size()) > n) continue;
    const Eigen::Index q = static_cast<Eigen::Index>(s.size());
    MatrixXd kkt = MatrixXd::Zero(n + q, n + q);
    kkt.topLeftCorner(n, n) = g;
    for (Eigen::Index i = 0; i < q; ++i) {
      kkt.block(n + i, 0, 1, n) = a.row(s[static_cast<std::size_t>(i)]);
      kkt.block(0, n + i, n, 1) = a.row(s[static_cast<std::size_t>(i)]).transpose();
    }
    VectorXd rhs = VectorXd::Zero(n + q);
    rhs.head(n) = b;
    const Eigen::FullPivLU<MatrixXd> lu(kkt);
    if (!lu.isInvertible()) continue;
    const VectorXd x = lu.solve(rhs).head(n);
    if ((a * x).minCoeff() < -1e-10 * x.norm()) continue;
    const double f = objective(h, y, x, diag);
    if (f < best) {
      best = f;
      best_x = x;
    }
  }
  return best_x;
}

struct RandomCase {
  Eigen::Index m, n, p;
  std::uint64_t seed;
  bool ridge;
};

// Several of these problems take partial steps (drops) before a constraint is added; the new
// constraint's multiplier must include those steps, or later drops leave a non-optimal x here.
TEST(Icls, RandomProblemsReachTheEnumeratedOptimum) {
  const RandomCase cases[] = {{20, 5, 8, 1, false}, {30, 6, 10, 2, false}, {12, 4, 12, 3, false},
                              {25, 6, 9, 4, true},  {8, 3, 6, 5, false},   {40, 7, 11, 6, false}};
  int constrained = 0;
  for (const taloqen::simd::Isa isa :
       {taloqen::simd::Isa::Portable, taloqen::simd::Isa::Avx2, taloqen::simd::Isa::Avx512}) {
    if (!taloqen::simd::supports(isa)) continue;
    for (const RandomCase& c : cases) {
      SCOPED_TRACE(taloqen::simd::isa_name(isa));
      const MatrixXd h = random_matrix(c.m, c.n, c.seed);
      const MatrixXd a = random_matrix(c.p, c.n, c.seed + 100);
      const IclsOptions opt{200, 1e-12, 1e-10, isa};
      std::vector<double> ridge(static_cast<std::size_t>(c.n));
      for (std::size_t i = 0; i < ridge.size(); ++i) ridge[i] = 0.1 * static_cast<double>(i);
      const auto solver = IclsSolver::new_with_ridge(
          h, shared(a), opt, c.ridge ? std::optional<std::span<const double>>(ridge) : std::nullopt);
      VectorXd diag = VectorXd::Constant(c.n, opt.epsilon);
      if (c.ridge) diag += Eigen::Map<const VectorXd>(ridge.data(), c.n);
      IclsWorkspace ws(static_cast<std::size_t>(c.n), static_cast<std::size_t>(c.p));
      for (std::uint64_t k = 0; k < 8; ++k) {
        SCOPED_TRACE("seed " + std::to_string(c.seed) + " signal " + std::to_string(k));
        const VectorXd y = random_matrix(c.m, 1, 1000 * c.seed + k).col(0);
        const IclsOutcome out = solver.solve(y, ws);
        const VectorXd expect = brute_force(h, y, a, diag);
        const double f = objective(h, y, out.x, diag), f_ref = objective(h, y, expect, diag);
        EXPECT_TRUE(out.converged);
        EXPECT_FALSE(out.infeasible);
        EXPECT_GE((a * out.x).minCoeff(), -opt.tol);
        EXPECT_NEAR(f, f_ref, 1e-8 * f_ref);
        EXPECT_LT((out.x - expect).norm(), 1e-7 * std::max(expect.norm(), 1.0));
        EXPECT_LE(out.n_active, out.iterations);
        if (out.iterations > 0) ++constrained;
      }
    }
  }
  EXPECT_GT(constrained, 30);  // the table exercises the constraints, not only free optima
}

// The same problems with the design and signal scaled up, as a fit on signals in the thousands
// has them: G⁻¹, and with it every pivot zᵀn⁺, shrinks by the square of the scale, below the
// tolerance. The solver must still add constraints rather than take them for dependent ones
// (which made it report infeasible here, or cycle), and reach the optimum of the unscaled
// problem, which the scale does not move (ε aside). The enumeration is run unscaled: its own
// linear algebra is not made for such scales.
TEST(Icls, LargeScaleDesignsReachTheUnscaledOptimum) {
  const RandomCase cases[] = {{20, 5, 8, 1, false}, {30, 6, 10, 2, false}, {40, 7, 11, 6, false}};
  int constrained = 0;
  for (const double scale : {1e3, 1e6}) {
    for (const RandomCase& c : cases) {
      SCOPED_TRACE("scale " + std::to_string(scale) + " seed " + std::to_string(c.seed));
      const MatrixXd h = random_matrix(c.m, c.n, c.seed);
      const MatrixXd a = random_matrix(c.p, c.n, c.seed + 100);
      const IclsOptions opt{200, 1e-10, 1e-10};
      const auto solver = IclsSolver::new_with_ridge(scale * h, shared(a), opt, std::nullopt);
      const VectorXd diag = VectorXd::Constant(c.n, opt.epsilon);
      IclsWorkspace ws(static_cast<std::size_t>(c.n), static_cast<std::size_t>(c.p));
      for (std::uint64_t k = 0; k < 8; ++k) {
        const VectorXd y = random_matrix(c.m, 1, 1000 * c.seed + k).col(0);
        const IclsOutcome out = solver.solve(scale * y, ws);
        const VectorXd expect = brute_force(h, y, a, diag);
        EXPECT_TRUE(out.converged);
        EXPECT_FALSE(out.infeasible);
        EXPECT_GE((a * out.x).minCoeff(), -opt.tol);
        EXPECT_LT((out.x - expect).norm(), 1e-6 * std::max(expect.norm(), 1.0));
        if (out.iterations > 0) ++constrained;
      }
    }
  }
  EXPECT_GT(constrained, 20);
}

TEST(Icls, AlreadyFeasibleAndNoIterations) {
  // Unconstrained optimum x = (1, 2, 3) of an identity design; constraints x_i ≥ 0.
  const MatrixXd h = MatrixXd::Identity(3, 3);
  const VectorXd y = (VectorXd(3) << 1, 2, 3).finished();
  const VectorXd y_neg = (VectorXd(3) << -1, 2, 3).finished();
  const auto a = shared(MatrixXd::Identity(3, 3));
  IclsWorkspace ws(3, 3);

  const auto feasible = IclsSolver::new_with_ridge(h, a, IclsOptions{200, 1e-9, 0.0});
  const IclsOutcome f = feasible.solve(y, ws);
  EXPECT_EQ(f.x, y);
  EXPECT_EQ(f.iterations, 0u);
  EXPECT_EQ(f.n_active, 0u);
  EXPECT_TRUE(f.converged);

  const auto frozen = IclsSolver::new_with_ridge(h, a, IclsOptions{0, 1e-9, 0.0});
  const IclsOutcome z = frozen.solve(y_neg, ws);
  EXPECT_EQ(z.x, y_neg);  // the unconstrained solution, violation and all
  EXPECT_EQ(z.iterations, 0u);
  EXPECT_FALSE(z.converged);
  EXPECT_FALSE(z.infeasible);
}

TEST(Icls, OneConstraintIsSolvedInOneAddition) {
  // x₀ ≥ 0 binds: the rest is least squares on the other columns (a QR solve, independent).
  const MatrixXd h = random_matrix(15, 4, 7);
  VectorXd y = -3.0 * h.col(0) + 0.2 * random_matrix(15, 1, 8).col(0);
  MatrixXd a = MatrixXd::Zero(1, 4);
  a(0, 0) = 1.0;
  const auto solver = IclsSolver::new_with_ridge(h, shared(a), IclsOptions{200, 1e-12, 0.0});
  IclsWorkspace ws(4, 1);
  ASSERT_LT(h.colPivHouseholderQr().solve(y)[0], 0.0);
  const IclsOutcome out = solver.solve(y, ws);
  EXPECT_EQ(out.iterations, 1u);
  EXPECT_EQ(out.n_active, 1u);
  EXPECT_TRUE(out.converged);
  EXPECT_NEAR(out.x[0], 0.0, 1e-13);
  const VectorXd rest = h.rightCols(3).colPivHouseholderQr().solve(y);
  EXPECT_LT((out.x.tail(3) - rest).norm(), 1e-12 * rest.norm());
}

TEST(Icls, MaxIterStopsAfterThatManyAdditions) {
  const MatrixXd h = MatrixXd::Identity(4, 4);
  const VectorXd y = (VectorXd(4) << -1, -2, -3, 4).finished();
  const auto a = shared(MatrixXd::Identity(4, 4));
  const auto solver = IclsSolver::new_with_ridge(h, a, IclsOptions{2, 1e-12, 0.0});
  IclsWorkspace ws(4, 4);
  const IclsOutcome out = solver.solve(y, ws);
  // The most violated first: x₂ then x₁ are clamped, x₀ is still −1.
  EXPECT_EQ(out.iterations, 2u);
  EXPECT_EQ(out.n_active, 2u);
  EXPECT_FALSE(out.converged);
  EXPECT_NEAR(out.x[0], -1.0, 1e-15);
  EXPECT_NEAR(out.x[1], 0.0, 1e-15);
  EXPECT_NEAR(out.x[2], 0.0, 1e-15);
  EXPECT_NEAR(out.x[3], 4.0, 1e-15);
}

TEST(Icls, ReusedWorkspaceGivesTheBitsOfAFreshOne) {
  const MatrixXd h = random_matrix(30, 6, 21);
  const MatrixXd a = random_matrix(12, 6, 22);
  const auto solver = IclsSolver::new_with_ridge(h, shared(a), IclsOptions{200, 1e-12, 1e-10});
  IclsWorkspace reused(6, 12);
  for (std::uint64_t k = 0; k < 10; ++k) {
    const VectorXd y = random_matrix(30, 1, 500 + k).col(0);
    IclsWorkspace fresh(6, 12);
    const IclsOutcome r = solver.solve(y, reused), f = solver.solve(y, fresh);
    EXPECT_EQ(r.x, f.x);
    EXPECT_EQ(r.iterations, f.iterations);
    EXPECT_EQ(r.n_active, f.n_active);
  }
}

// Later solves of nearby signals start from the last active set; they must reach the optimum
// of their own signal all the same, also when the hint is stale (an unrelated signal before).
TEST(Icls, WarmStartsReachTheEnumeratedOptimum) {
  const RandomCase cases[] = {{20, 5, 8, 11, false}, {30, 6, 10, 12, true}, {12, 4, 12, 13, false}};
  int hinted = 0;
  for (const RandomCase& c : cases) {
    const MatrixXd h = random_matrix(c.m, c.n, c.seed);
    const MatrixXd a = random_matrix(c.p, c.n, c.seed + 100);
    const IclsOptions opt{200, 1e-12, 1e-10};
    std::vector<double> ridge(static_cast<std::size_t>(c.n), 0.05);
    const auto solver = IclsSolver::new_with_ridge(
        h, shared(a), opt, c.ridge ? std::optional<std::span<const double>>(ridge) : std::nullopt);
    VectorXd diag = VectorXd::Constant(c.n, opt.epsilon + (c.ridge ? 0.05 : 0.0));
    IclsWorkspace ws(static_cast<std::size_t>(c.n), static_cast<std::size_t>(c.p));
    for (std::uint64_t k = 0; k < 8; ++k) {
      SCOPED_TRACE("seed " + std::to_string(c.seed) + " signal " + std::to_string(k));
      const VectorXd y0 = random_matrix(c.m, 1, 2000 * c.seed + k).col(0);
      const VectorXd y1 = y0 + 0.05 * random_matrix(c.m, 1, 3000 * c.seed + k).col(0);
      const VectorXd unrelated = random_matrix(c.m, 1, 4000 * c.seed + k).col(0);
      for (const VectorXd* first : {&y0, &unrelated}) {
        const IclsOutcome before = solver.solve(*first, ws);
        IclsOutcome out;
        solver.solve_into(y1, ws, out, true);
        const VectorXd expect = brute_force(h, y1, a, diag);
        EXPECT_TRUE(out.converged);
        EXPECT_GE((a * out.x).minCoeff(), -opt.tol);
        EXPECT_NEAR(objective(h, y1, out.x, diag), objective(h, y1, expect, diag),
                    1e-8 * objective(h, y1, expect, diag));
        EXPECT_LT((out.x - expect).norm(), 1e-7 * std::max(expect.norm(), 1.0));
        if (before.n_active > 0) ++hinted;
      }
    }
  }
  EXPECT_GT(hinted, 20);
}

// The single-precision scan only names constraints violated beyond its rounding; a violation
// smaller than that (here 1e-6 against values near 1e3) must still be found in double precision.
TEST(Icls, ViolationsBelowSinglePrecisionAreFound) {
  const MatrixXd h = MatrixXd::Identity(3, 3);
  const VectorXd y = (VectorXd(3) << 1000.0, -1e-6, 700.0).finished();
  for (const taloqen::simd::Isa isa :
       {taloqen::simd::Isa::Portable, taloqen::simd::Isa::Avx2, taloqen::simd::Isa::Avx512}) {
    if (!taloqen::simd::supports(isa)) continue;
    SCOPED_TRACE(taloqen::simd::isa_name(isa));
    const auto solver = IclsSolver::new_with_ridge(h, shared(MatrixXd::Identity(3, 3)), IclsOptions{200, 1e-12, 0.0, isa});
    IclsWorkspace ws(3, 3);
    const IclsOutcome out = solver.solve(y, ws);
    EXPECT_TRUE(out.converged);
    EXPECT_EQ(out.iterations, 1u);
    EXPECT_EQ(out.x[1], 0.0);
    EXPECT_DOUBLE_EQ(out.x[0], 1000.0);
  }
}

// Every variant of the single-precision scan against the product in double precision, within
// the rounding bound the solver relies on: (depth + 2)·2⁻²⁴·Σ|c·w| per value; a NaN value is
// never chosen, and the choice is the lowest index of the smallest value.
TEST(IclsKernel, ScanStaysWithinItsBoundAndPicksTheFirstSmallest) {
  struct Shape {
    std::size_t rows, depth;
  };
  for (const Shape sh : {Shape{16, 1}, Shape{48, 28}, Shape{336, 28}, Shape{336, 46}, Shape{400, 7}}) {
    const std::size_t ldc = sh.rows + 16;
    const MatrixXd c = random_matrix(static_cast<Eigen::Index>(ldc), static_cast<Eigen::Index>(sh.depth), sh.rows);
    const VectorXd w = 100.0 * random_matrix(static_cast<Eigen::Index>(sh.depth), 1, sh.depth + 7).col(0);
    Eigen::MatrixXf cf = c.cast<float>();
    // Two equal smallest rows, the first of them chosen; before them a row whose value is NaN.
    const Eigen::Index lo = static_cast<Eigen::Index>(sh.rows / 3), tie = static_cast<Eigen::Index>(sh.rows - 1);
    cf.row(lo) *= 0.0f;
    cf(lo, 0) = w[0] > 0 ? -1e6f : 1e6f;
    if (sh.rows > 16) {
      cf.row(tie) = cf.row(lo);
      cf(lo - 1, 0) = std::nanf("");
    }
    const Eigen::VectorXf wf = w.cast<float>();
    for (const taloqen::simd::Isa isa :
         {taloqen::simd::Isa::Portable, taloqen::simd::Isa::Avx2, taloqen::simd::Isa::Avx512}) {
      if (!taloqen::simd::supports(isa)) continue;
      SCOPED_TRACE(testing::Message() << taloqen::simd::isa_name(isa) << " rows " << sh.rows << " depth " << sh.depth);
      std::vector<float> s(sh.rows, std::nanf(""));
      const auto [at, value] = taloqen::constraint_scan(isa, cf.data(), ldc, sh.rows, sh.depth, wf.data(), s.data());
      EXPECT_EQ(at, static_cast<std::size_t>(lo));
      EXPECT_EQ(value, s[static_cast<std::size_t>(lo)]);
      for (std::size_t r = 0; r < sh.rows; ++r) {
        const VectorXd row = cf.row(static_cast<Eigen::Index>(r)).cast<double>();
        if (row.hasNaN()) {
          EXPECT_TRUE(std::isnan(s[r]));
          continue;
        }
        const double exact = row.dot(w);
        const double bound = static_cast<double>(sh.depth + 2) * std::ldexp(1.0, -24) * row.cwiseAbs().dot(w.cwiseAbs());
        ASSERT_LE(std::abs(static_cast<double>(s[r]) - exact), bound) << "row " << r;
      }
    }
  }
}

// The products and the plane rotation on J against Eigen, over row counts of one and several
// kernel blocks and column counts around the four-column groups.
TEST(IclsKernel, ProductsOnJMatchEigen) {
  for (const Eigen::Index rows : {8, 32, 48, 104})
    for (const Eigen::Index cols : {1, 3, 4, 7, 29}) {
      const Eigen::Index ld = rows + 8;
      const MatrixXd j = random_matrix(ld, cols, static_cast<std::uint64_t>(rows * 100 + cols));
      const VectorXd x = random_matrix(rows, 1, 7).col(0), coef = random_matrix(cols, 1, 8).col(0);
      const VectorXd a = random_matrix(rows, 1, 9).col(0), b = random_matrix(cols, 1, 10).col(0);
      for (const taloqen::simd::Isa isa :
           {taloqen::simd::Isa::Portable, taloqen::simd::Isa::Avx2, taloqen::simd::Isa::Avx512}) {
        if (!taloqen::simd::supports(isa)) continue;
        SCOPED_TRACE(testing::Message() << taloqen::simd::isa_name(isa) << " " << rows << "x" << cols);
        VectorXd dots(cols), comb(rows);
        taloqen::column_dots(isa, j.data(), static_cast<std::size_t>(ld), static_cast<std::size_t>(rows),
                             static_cast<std::size_t>(cols), x.data(), dots.data());
        EXPECT_LT((dots - j.topRows(rows).transpose() * x).norm(), 1e-13 * (1.0 + dots.norm()));
        taloqen::column_combination(isa, j.data(), static_cast<std::size_t>(ld), static_cast<std::size_t>(rows),
                                    static_cast<std::size_t>(cols), coef.data(), comb.data());
        EXPECT_LT((comb - j.topRows(rows) * coef).norm(), 1e-13 * (1.0 + comb.norm()));
        MatrixXd updated = j;
        taloqen::rank_one_update(isa, updated.data(), static_cast<std::size_t>(ld), static_cast<std::size_t>(rows),
                                 static_cast<std::size_t>(cols), a.data(), b.data(), 0.75);
        const MatrixXd expect = j.topRows(rows) - 0.75 * a * b.transpose();
        EXPECT_LT((updated.topRows(rows) - expect).norm(), 1e-13 * (1.0 + expect.norm()));
        EXPECT_EQ(updated.bottomRows(ld - rows), j.bottomRows(ld - rows));  // rows past `rows` untouched
        if (cols >= 2) {
          const double angle = 0.3 * static_cast<double>(cols), c = std::cos(angle), sg = std::sin(angle);
          MatrixXd rotated = j;
          taloqen::rotate_columns(isa, rotated.col(0).data(), rotated.col(cols - 1).data(),
                                  static_cast<std::size_t>(rows), c, sg);
          const VectorXd u = j.col(0).head(rows), v = j.col(cols - 1).head(rows);
          EXPECT_LT((rotated.col(0).head(rows) - (c * u + sg * v)).norm(), 1e-14 * (1.0 + u.norm() + v.norm()));
          EXPECT_LT((rotated.col(cols - 1).head(rows) - (c * v - sg * u)).norm(), 1e-14 * (1.0 + u.norm() + v.norm()));
          EXPECT_EQ(rotated.col(0).tail(ld - rows), j.col(0).tail(ld - rows));
        }
      }
    }
}

TEST(Icls, ConstructionErrors) {
  const MatrixXd h = random_matrix(10, 3, 31);
  MatrixXd dup = h;
  dup.col(2) = dup.col(1);
  const std::vector<double> short_ridge{1.0, 1.0};
  const std::vector<double> ridge{0.0, 0.0, 1.0};
  struct Case {
    const char* what;
    std::function<void()> build;
    const char* message;
  };
  const Case cases[] = {
      {"constraint width", [&] { IclsSolver::new_with_ridge(h, shared(MatrixXd::Identity(4, 4)), {}); },
       "design (n=3) and constraint (n=4) must share parameter count"},
      {"ridge length",
       [&] { IclsSolver::new_with_ridge(h, shared(MatrixXd::Identity(3, 3)), {}, std::span<const double>(short_ridge)); },
       "ridge length must equal n_coeffs"},
      {"singular Gram, epsilon 0",
       [&] { IclsSolver::new_with_ridge(dup, shared(MatrixXd::Identity(3, 3)), IclsOptions{200, 1e-10, 0.0}); },
       "HᵀH + εI must be positive definite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.build();
      ADD_FAILURE() << "no error";
    } catch (const taloqen::TaloqenError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The same singular Gram is fine with a ridge on the duplicated column, or with ε > 0.
  EXPECT_NO_THROW(IclsSolver::new_with_ridge(dup, shared(MatrixXd::Identity(3, 3)), IclsOptions{200, 1e-10, 0.0},
                                             std::span<const double>(ridge)));
  EXPECT_NO_THROW(IclsSolver::new_with_ridge(dup, shared(MatrixXd::Identity(3, 3)), IclsOptions{200, 1e-10, 1e-6}));
}

// Two crossing Gaussian compartments on a three-shell table over the ODF8 hemisphere, with
// noise: the unconstrained SHORE fit has negative ODF lobes.
struct ShoreProblem {
  taloqen::GradientTable table;
  std::vector<VectorXd> signals;
};

ShoreProblem shore_problem() {
  const auto& hemi = kvf::odf8::hemisphere();
  std::vector<double> bvals{0, 0};
  std::vector<taloqen::Vec3> bvecs{{0, 0, 0}, {0, 0, 0}};
  for (double b : {1000.0, 2000.0, 3000.0})
    for (std::size_t i = 0; i < hemi.size(); i += 11) {
      bvals.push_back(b);
      bvecs.push_back({hemi[i][0], hemi[i][1], hemi[i][2]});
    }
  ShoreProblem pb{taloqen::GradientTable::make(bvals, bvecs, 0.0431, 0.0106), {}};
  const Eigen::Vector3d e1(1, 0, 0), e2(0, std::cos(0.4), std::sin(0.4));
  std::mt19937_64 rng(77);
  std::normal_distribution<double> noise(0.0, 30.0);
  for (int v = 0; v < 12; ++v) {
    VectorXd y(static_cast<Eigen::Index>(bvals.size()));
    const double f = 0.3 + 0.04 * v;
    for (std::size_t i = 0; i < bvals.size(); ++i) {
      const Eigen::Vector3d g(bvecs[i][0], bvecs[i][1], bvecs[i][2]);
      auto stick = [&](const Eigen::Vector3d& e) {
        const double c = g.dot(e);
        return std::exp(-bvals[i] * (0.3e-3 + 1.4e-3 * c * c));
      };
      y[static_cast<Eigen::Index>(i)] = 1000.0 * (f * stick(e1) + (1 - f) * stick(e2)) + noise(rng);
    }
    pb.signals.push_back(y);
  }
  return pb;
}

TEST(ShoreIcls, SolutionsSatisfyTheKktConditions) {
  // Optimality certificate for a convex QP: feasibility, stationarity G·x − Hᵀy = A_Sᵀλ on the
  // constraints that hold with equality, and λ ≥ 0.
  const ShoreProblem pb = shore_problem();
  const taloqen::ShoreBasis basis(6, 700.0);
  const MatrixXd h = basis.design_matrix(pb.table);
  const IclsOptions opt{200, 1e-9, 1e-10};
  const taloqen::ShoreIclsSolver solver(h, basis, 6, opt);
  EXPECT_EQ(solver.n_constraint_dirs(), 321u);
  const MatrixXd& a = solver.icls().constraints();
  ASSERT_EQ(a.rows(), 321);
  ASSERT_EQ(a.cols(), 72);

  // Every constraint is the ODF amplitude at a hemisphere vertex: both halves of the sphere.
  const auto& verts = kvf::odf8::VERTICES_RAS();
  const kvf::AmplitudeMatrix b_all = kvf::sh2amp_cart(verts, 6);
  MatrixXd b(642, 28);
  for (Eigen::Index r = 0; r < 642; ++r)
    for (Eigen::Index c = 0; c < 28; ++c) b(r, c) = b_all(static_cast<std::size_t>(r), static_cast<std::size_t>(c));
  const MatrixXd odf = b * taloqen::shore_to_tournier_sh_matrix(basis, 6);

  const MatrixXd g = h.transpose() * h + opt.epsilon * MatrixXd::Identity(72, 72);
  taloqen::ShoreIclsWorkspace ws(solver);
  taloqen::FitDiagnostics out;
  int constrained = 0;
  for (std::size_t v = 0; v < pb.signals.size(); ++v) {
    SCOPED_TRACE("voxel " + std::to_string(v));
    const VectorXd& y = pb.signals[v];
    solver.solve_into(y, ws, out);
    EXPECT_TRUE(out.converged);
    EXPECT_EQ(out.regularization_kind, 3);
    EXPECT_EQ(out.alpha, 0.0);
    EXPECT_NEAR(out.residual_l2, (h * out.coefficients - y).norm(), 1e-9 * out.residual_l2);
    const VectorXd amp = odf * out.coefficients;
    EXPECT_GE(amp.minCoeff(), -opt.tol);

    const VectorXd grad = g * out.coefficients - h.transpose() * y;
    const VectorXd s = a * out.coefficients;
    std::vector<Eigen::Index> act;
    for (Eigen::Index j = 0; j < s.size(); ++j)
      if (std::abs(s[j]) <= 1e-8 * a.row(j).norm() * out.coefficients.norm()) act.push_back(j);
    if (!act.empty()) ++constrained;
    MatrixXd as(72, static_cast<Eigen::Index>(act.size()));
    for (std::size_t i = 0; i < act.size(); ++i) as.col(static_cast<Eigen::Index>(i)) = a.row(act[i]).transpose();
    const VectorXd lambda = as.colPivHouseholderQr().solve(grad);
    EXPECT_LT((as * lambda - grad).norm(), 1e-7 * (h.transpose() * y).norm());
    if (lambda.size() > 0) {
      EXPECT_GE(lambda.minCoeff(), -1e-7 * lambda.cwiseAbs().maxCoeff());
    }
  }
  EXPECT_GT(constrained, 6);
}

// A primal active-set method (Nocedal & Wright, algorithm 16.3) from a strictly feasible
// start: feasible iterates, one equality-constrained step per iteration, constraints dropped by
// their multipliers. Independent of the dual method under test.
VectorXd primal_active_set(const MatrixXd& g, const VectorXd& b, const MatrixXd& a, VectorXd x) {
  const Eigen::Index n = g.cols();
  std::vector<Eigen::Index> work;
  for (int it = 0; it < 5000; ++it) {
    const Eigen::Index q = static_cast<Eigen::Index>(work.size());
    MatrixXd kkt = MatrixXd::Zero(n + q, n + q);
    kkt.topLeftCorner(n, n) = g;
    for (Eigen::Index i = 0; i < q; ++i) {
      kkt.block(0, n + i, n, 1) = -a.row(work[static_cast<std::size_t>(i)]).transpose();
      kkt.block(n + i, 0, 1, n) = a.row(work[static_cast<std::size_t>(i)]);
    }
    VectorXd rhs = VectorXd::Zero(n + q);
    rhs.head(n) = b - g * x;
    const VectorXd sol = kkt.fullPivLu().solve(rhs);
    const VectorXd step = sol.head(n);
    double alpha = 1.0;
    Eigen::Index block = -1;
    for (Eigen::Index j = 0; j < a.rows(); ++j) {
      if (std::find(work.begin(), work.end(), j) != work.end()) continue;
      const double ap = a.row(j).dot(step);
      if (ap < 0) {
        const double aj = -a.row(j).dot(x) / ap;
        if (aj < alpha) {
          alpha = aj;
          block = j;
        }
      }
    }
    if (block < 0) {
      // The full step reaches the optimum on the working set; its multipliers decide.
      x += step;
      if (q == 0) return x;
      Eigen::Index worst = 0;
      if (sol.tail(q).minCoeff(&worst) >= 0.0) return x;
      work.erase(work.begin() + worst);
      continue;
    }
    x += alpha * step;
    if (block >= 0) work.push_back(block);
  }
  ADD_FAILURE() << "reference QP did not finish";
  return x;
}

TEST(ShoreIcls, ObjectiveEqualsAPrimalActiveSetReference) {
  const ShoreProblem pb = shore_problem();
  const taloqen::ShoreBasis basis(6, 700.0);
  const MatrixXd h = basis.design_matrix(pb.table);
  const MatrixXd g = h.transpose() * h + 1e-10 * MatrixXd::Identity(72, 72);
  const VectorXd diag = VectorXd::Constant(72, 1e-10);
  VectorXd start = VectorXd::Zero(72);
  start[0] = 1.0;  // isotropic: the same positive amplitude at every vertex
  std::vector<VectorXd> refs;
  for (const taloqen::simd::Isa isa :
       {taloqen::simd::Isa::Portable, taloqen::simd::Isa::Avx2, taloqen::simd::Isa::Avx512}) {
    if (!taloqen::simd::supports(isa)) continue;
    SCOPED_TRACE(taloqen::simd::isa_name(isa));
    const IclsOptions opt{200, 1e-9, 1e-10, isa};
    const taloqen::ShoreIclsSolver solver(h, basis, 6, opt);
    const MatrixXd& a = solver.icls().constraints();
    ASSERT_GT((a * start).minCoeff(), 0.0);
    taloqen::ShoreIclsWorkspace ws(solver);
    taloqen::FitDiagnostics out;
    for (std::size_t v = 0; v < 6; ++v) {
      SCOPED_TRACE("voxel " + std::to_string(v));
      const VectorXd& y = pb.signals[v];
      solver.solve_into(y, ws, out);
      if (refs.size() <= v) refs.push_back(primal_active_set(g, h.transpose() * y, a, start));
      const double f = objective(h, y, out.coefficients, diag), f_ref = objective(h, y, refs[v], diag);
      EXPECT_NEAR(f, f_ref, 1e-8 * f_ref);
      EXPECT_GE((a * out.coefficients).minCoeff(), -opt.tol);
    }
  }
}

}  // namespace

namespace {

// Block solves: every column as a single solve gives it, to rounding, and its bits whatever the
// other columns of the block and its position in it.
template <class Solve>
void check_block_columns(const std::vector<VectorXd>& signals, Solve solve_block_of,
                         const std::function<VectorXd(const VectorXd&)>& single, double rel) {
  const std::size_t count = signals.size();
  const std::vector<VectorXd> all = solve_block_of(signals);
  ASSERT_EQ(all.size(), count);
  std::vector<VectorXd> reversed_in(signals.rbegin(), signals.rend());
  const std::vector<VectorXd> reversed = solve_block_of(reversed_in);
  for (std::size_t k = 0; k < count; ++k) {
    SCOPED_TRACE("signal " + std::to_string(k));
    const std::vector<VectorXd> alone = solve_block_of({signals[k]});
    EXPECT_EQ(all[k], alone[0]);
    EXPECT_EQ(all[k], reversed[count - 1 - k]);
    const VectorXd expect = single(signals[k]);
    EXPECT_LT((all[k] - expect).norm(), rel * std::max(expect.norm(), 1.0));
  }
}

}  // namespace

TEST(Icls, BlockSolvesAreSingleSolvesColumnByColumn) {
  const MatrixXd h = random_matrix(25, 6, 4);
  const MatrixXd a = random_matrix(5, 6, 104);
  std::vector<VectorXd> signals;
  for (std::uint64_t k = 0; k < 7; ++k) signals.push_back(random_matrix(25, 1, 4000 + k).col(0));
  int constrained = 0;
  for (const taloqen::simd::Isa isa :
       {taloqen::simd::Isa::Portable, taloqen::simd::Isa::Avx2, taloqen::simd::Isa::Avx512}) {
    if (!taloqen::simd::supports(isa)) continue;
    for (const std::size_t max_iter : {std::size_t{200}, std::size_t{0}}) {
      SCOPED_TRACE(testing::Message() << taloqen::simd::isa_name(isa) << " max_iter " << max_iter);
      const auto solver = IclsSolver::new_with_ridge(h, shared(a), IclsOptions{max_iter, 1e-12, 1e-10, isa});
      IclsWorkspace ws(6, 5);
      auto block = [&](const std::vector<VectorXd>& ys) {
        MatrixXd y(25, static_cast<Eigen::Index>(ys.size())), x(6, static_cast<Eigen::Index>(ys.size()));
        for (std::size_t k = 0; k < ys.size(); ++k) y.col(static_cast<Eigen::Index>(k)) = ys[k];
        std::vector<IclsOutcome> outcomes(ys.size());
        solver.solve_block(y.data(), 25, ys.size(), ws, x.data(), 6, outcomes);
        std::vector<VectorXd> cols;
        for (std::size_t k = 0; k < ys.size(); ++k) {
          EXPECT_EQ(outcomes[k].converged, max_iter > 0);
          if (outcomes[k].iterations > 0) ++constrained;
          cols.push_back(x.col(static_cast<Eigen::Index>(k)));
        }
        return cols;
      };
      IclsWorkspace single_ws(6, 5);
      check_block_columns(signals, block, [&](const VectorXd& y) { return solver.solve(y, single_ws).x; }, 1e-10);
    }
  }
  EXPECT_GT(constrained, 6);
}

TEST(ShoreIcls, BlockSolvesAreSingleSolvesColumnByColumn) {
  const ShoreProblem pb = shore_problem();
  const taloqen::ShoreBasis basis(6, 700.0);
  const MatrixXd h = basis.design_matrix(pb.table);
  for (const taloqen::simd::Isa isa :
       {taloqen::simd::Isa::Portable, taloqen::simd::Isa::Avx2, taloqen::simd::Isa::Avx512}) {
    if (!taloqen::simd::supports(isa)) continue;
    SCOPED_TRACE(taloqen::simd::isa_name(isa));
    const taloqen::ShoreIclsSolver solver(h, basis, 6, IclsOptions{200, 1e-9, 1e-10, isa});
    taloqen::ShoreIclsWorkspace ws(solver), single_ws(solver);
    auto block = [&](const std::vector<VectorXd>& ys) {
      std::vector<const double*> ptrs;
      for (const VectorXd& y : ys) ptrs.push_back(y.data());
      std::vector<taloqen::FitDiagnostics> out(ys.size());
      solver.solve_block(ptrs, ws, out);
      std::vector<VectorXd> cols;
      for (std::size_t k = 0; k < ys.size(); ++k) {
        taloqen::FitDiagnostics single;
        solver.solve_into(ys[k], single_ws, single);
        EXPECT_EQ(out[k].converged, single.converged);
        EXPECT_EQ(out[k].regularization_kind, 3);
        EXPECT_NEAR(out[k].residual_l2, (h * out[k].coefficients - ys[k]).norm(), 1e-9 * out[k].residual_l2);
        cols.push_back(out[k].coefficients);
      }
      return cols;
    };
    check_block_columns(
        pb.signals, block,
        [&](const VectorXd& y) {
          taloqen::FitDiagnostics single;
          solver.solve_into(y, single_ws, single);
          return single.coefficients;
        },
        1e-8);
  }
}
