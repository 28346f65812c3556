// Ridge solver: least squares and penalised solutions against QR solves of the equivalent
// (augmented) least-squares problems, the fixed diagnostics, the batched product form against
// the per-voxel Cholesky solve, and the refusal of a singular normal matrix.
#include <cmath>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "core/shore/basis.hpp"
#include "core/error.hpp"
#include "core/acquisition/gradient_table.hpp"
#include "core/solver/tikhonov.hpp"
#include "core/tests/random_matrix.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using taloqen::FitDiagnostics;
using taloqen::TikhonovSolver;
using taloqen::TikhonovWorkspace;

// A column vector of n entries taken from random_matrix with the given seed, so each seed
// reproduces the same signal.
VectorXd random_vector(Eigen::Index n, std::uint64_t seed) { return random_matrix(n, 1, seed).col(0); }

// k zero weights, which leave every coefficient unpenalised.
std::vector<double> zeros(Eigen::Index k) { return std::vector<double>(static_cast<std::size_t>(k), 0.0); }

// The fixed diagnostic values that every direct ridge fit in these tests must report, whatever the
// data.
void expect_l2_diagnostics(const FitDiagnostics& f) {
  EXPECT_EQ(f.alpha, 0.0);
  EXPECT_EQ(f.iterations, 1u);
  EXPECT_EQ(f.regularization_kind, 2);
  EXPECT_TRUE(f.converged);
}

TEST(Tikhonov, WithoutPenaltyIsLeastSquares) {
  const MatrixXd a = random_matrix(50, 12, 1);
  const VectorXd y = random_vector(50, 2);
  const std::vector<double> w = zeros(12);
  // Zero weights and zero lambdas leave the plain normal matrix AᵀA, so the fit must match the QR
  // least-squares solution to 1e-12 relative.
  const TikhonovSolver solver(a, w, w, 0.0, 0.0);
  const FitDiagnostics fit = solver.fit(y);
  const VectorXd ls = a.colPivHouseholderQr().solve(y);
  EXPECT_LT((fit.coefficients - ls).norm(), 1e-12 * ls.norm());
  EXPECT_NEAR(fit.residual_l2, (y - a * ls).norm(), 1e-12 * fit.residual_l2);
  expect_l2_diagnostics(fit);
}

TEST(Tikhonov, PenaltiesMatchAugmentedLeastSquares) {
  // min ‖Ax − y‖² + Σ d_i x_i² is least squares on [A; diag(√d)] against [y; 0].
  const MatrixXd a = random_matrix(30, 8, 3);
  const VectorXd y = random_vector(30, 4);
  // Coefficient 0 has zero weight in both sets and is left free; the 30×8 design keeps the system
  // solvable anyway.
  const std::vector<double> w_n{0, 4, 36, 36, 144, 144, 400, 900};
  const std::vector<double> w_l{0, 0, 0, 36, 0, 36, 0, 1296};
  const double ln = 0.01, ll = 0.002;
  for (bool angular : {true, false}) {
    SCOPED_TRACE(angular ? "radial + angular" : "radial only");
    // Passing no angular weights drops the λ_l term, so only the radial penalty enters the
    // diagonal.
    const TikhonovSolver solver(a, w_n, angular ? std::optional<std::span<const double>>(w_l) : std::nullopt, ln, ll);
    MatrixXd aug = MatrixXd::Zero(38, 8);
    aug.topRows(30) = a;
    // Row 30 + i holds √(λ_n·w_n[i] + λ_l·w_l[i]); e.g. i = 7 with angular weights gives
    // √(0.01·900 + 0.002·1296) = √11.592 ≈ 3.405.
    for (int i = 0; i < 8; ++i) aug(30 + i, i) = std::sqrt(ln * w_n[i] + (angular ? ll * w_l[i] : 0.0));
    VectorXd yaug = VectorXd::Zero(38);
    yaug.head(30) = y;
    const VectorXd expected = aug.colPivHouseholderQr().solve(yaug);
    const FitDiagnostics fit = solver.fit(y);
    EXPECT_LT((fit.coefficients - expected).norm(), 1e-12 * expected.norm());
    // The residual is measured on the data rows only, not on the augmented penalty rows.
    EXPECT_NEAR(fit.residual_l2, (y - a * expected).norm(), 1e-12 * fit.residual_l2);
    expect_l2_diagnostics(fit);
    EXPECT_EQ(solver.lambda_n(), ln);
    EXPECT_EQ(solver.lambda_l(), ll);
  }
}

TEST(Tikhonov, BatchEqualsPerVoxelSolve) {
  const MatrixXd a = random_matrix(90, 29, 5);
  // Each coefficient gets the same penalty, 1e-3·1 + 1e-3·2 = 3e-3.
  const std::vector<double> w_n(29, 1.0), w_l(29, 2.0);
  const TikhonovSolver solver(a, w_n, w_l, 1e-3, 1e-3);
  std::vector<VectorXd> ys;
  std::vector<const double*> signals;
  // Signal 4 is all zeros, so the batch can be checked for exact zeros on it.
  for (int j = 0; j < 11; ++j) ys.push_back(j == 4 ? VectorXd::Zero(90) : random_vector(90, 100 + j));
  for (const VectorXd& y : ys) signals.push_back(y.data());
  // Eleven signals do not fill a whole number of blocks of 4, so a short last block is exercised.
  TikhonovWorkspace ws(solver, 4);  // blocks of 4, 4, 3
  std::vector<FitDiagnostics> batch(11);
  solver.fit_batch(signals, ws, batch);
  for (int j = 0; j < 11; ++j) {
    const FitDiagnostics one = solver.fit(ys[j]);
    // The batch is held to 1e-10 relative rather than 1e-12, since it reaches its result by a
    // different route than the single fit.
    EXPECT_LE((batch[j].coefficients - one.coefficients).norm(), 1e-10 * one.coefficients.norm()) << j;
    EXPECT_NEAR(batch[j].residual_l2, one.residual_l2, 1e-10 * one.residual_l2) << j;
    expect_l2_diagnostics(batch[j]);
  }
  // A zero signal must give exact zeros, not merely small values.
  EXPECT_EQ(batch[4].residual_l2, 0.0);
  EXPECT_TRUE(batch[4].coefficients.isZero(0.0));
}

TEST(Tikhonov, SingularNormalMatrixIsAFitError) {
  // Fewer measurements than coefficients and no penalty; and a penalty that misses the one
  // coefficient whose column is zero.
  MatrixXd zero_column = random_matrix(20, 6, 7);
  zero_column.col(2).setZero();
  std::vector<double> misses(6, 1.0);
  misses[2] = 0.0;
  const struct {
    MatrixXd a;
    std::vector<double> w;
    double lambda;
  } cases[] = {{random_matrix(10, 15, 6), zeros(15), 0.0}, {zero_column, misses, 0.5}};
  for (const auto& c : cases) {
    try {
      // The constructor factorises, so construction alone must throw; the temporary is never used.
      TikhonovSolver(c.a, c.w, std::nullopt, c.lambda, 0.0);
      ADD_FAILURE() << "singular G accepted";
    } catch (const taloqen::TaloqenError& e) {
      EXPECT_EQ(e.kind(), taloqen::ErrorKind::Fit);
      // The error must be of the Fit kind and must name the failed positive-definiteness check.
      EXPECT_NE(std::string(e.what()).find("not positive definite"), std::string::npos) << e.what();
    }
  }
  // A penalty on every coefficient makes the underdetermined system solvable.
  EXPECT_NO_THROW(TikhonovSolver(random_matrix(10, 15, 6), std::vector<double>(15, 1.0), std::nullopt, 1e-8, 0.0));
}

TEST(Tikhonov, ShoreDesignWithDefaultPenaltiesFactorises) {
  // The SHORE fit's own system (radial order 6, ζ 700, λ 1e-8, two shells) must be accepted
  // and solved as well as a QR solve of the augmented problem.
  // Fewer volumes than coefficients included: the penalties carry that case.
  for (int volumes : {64, 130}) {
    std::vector<double> bvals;
    std::vector<taloqen::Vec3> bvecs;
    for (int i = 0; i < volumes; ++i) {
      // Spreads the volumes over the sphere: z steps evenly through (−1, 1) and phi advances by a
      // fixed angle per volume.
      const double z = 1.0 - 2.0 * (i + 0.5) / volumes, r = std::sqrt(1.0 - z * z), phi = 2.399963229728653 * i;
      // The first four volumes have b = 0, and the rest alternate 1000 for odd i and 3000 for even
      // i, giving two shells.
      bvals.push_back(i < 4 ? 0.0 : (i % 2 ? 1000.0 : 3000.0));
      bvecs.push_back({r * std::cos(phi), r * std::sin(phi), z});
    }
    const auto table = taloqen::GradientTable::make(bvals, bvecs);
    const taloqen::ShoreBasis basis(6, 700.0);
    // The design has 72 columns, so 64 volumes give fewer rows than coefficients.
    const MatrixXd a = basis.design_matrix(table);
    const auto reg = basis.regularization();
    const TikhonovSolver solver(a, reg.radial, reg.angular, 1e-8, 1e-8);
    const VectorXd y = a * VectorXd::LinSpaced(72, 1000.0, -200.0) + random_vector(volumes, 9);
    MatrixXd aug = MatrixXd::Zero(volumes + 72, 72);
    aug.topRows(volumes) = a;
    // Both penalties share λ = 1e-8, so each added row holds √(1e-8·(radial + angular)).
    for (int i = 0; i < 72; ++i) aug(volumes + i, i) = std::sqrt(1e-8 * (reg.radial[i] + reg.angular[i]));
    VectorXd yaug = VectorXd::Zero(volumes + 72);
    yaug.head(volumes) = y;
    const VectorXd expected = aug.colPivHouseholderQr().solve(yaug);
    const FitDiagnostics fit = solver.fit(y);
    EXPECT_LT((fit.coefficients - expected).norm(), 1e-10 * expected.norm()) << volumes;
    EXPECT_NEAR(fit.residual_l2, (y - a * expected).norm(), 1e-12 * fit.residual_l2) << volumes;
    // The product form on this poorly scaled design.
    TikhonovWorkspace ws(solver, 2);
    const double* signal = y.data();
    FitDiagnostics batch;
    // One-element spans over a single signal pointer and a single result run the batch path for
    // one voxel.
    solver.fit_batch({&signal, 1}, ws, {&batch, 1});
    EXPECT_LT((batch.coefficients - fit.coefficients).norm(), 1e-10 * fit.coefficients.norm()) << volumes;
    EXPECT_NEAR(batch.residual_l2, fit.residual_l2, 1e-10 * fit.residual_l2) << volumes;
  }
}

TEST(Tikhonov, WeightLengthMismatchIsInternal) {
  const MatrixXd a = random_matrix(10, 4, 8);
  // Weight vectors must have one entry per design column, 4 here; a radial length of 3 or an
  // angular length of 5 is an internal error, not a fit error.
  EXPECT_THROW(TikhonovSolver(a, zeros(3), std::nullopt, 1.0, 1.0), kvf::InternalError);
  EXPECT_THROW(TikhonovSolver(a, zeros(4), zeros(5), 1.0, 1.0), kvf::InternalError);
}

}  // namespace
