#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/dti/restore.hpp"
#include "core/dti/kernels/restore_kernels.hpp"
#include "core/dti/lanes.hpp"

#include <algorithm>

using namespace taloqen;

namespace {

struct Acq {
  std::vector<double> bvals;
  std::vector<Vec3> bvecs;
};

Acq acquisition(int n_per_shell) {
  Acq a;
  std::mt19937 rng(7);
  std::normal_distribution<double> nd;
  for (int i = 0; i < 3; ++i) {
    a.bvals.push_back(0);
    a.bvecs.push_back({0, 0, 0});
  }
  for (double b : {1000.0, 2000.0})
    for (int i = 0; i < n_per_shell; ++i) {
      Vec3 v{nd(rng), nd(rng), nd(rng)};
      const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      a.bvals.push_back(b);
      a.bvecs.push_back({v[0] / n, v[1] / n, v[2] / n});
    }
  return a;
}

std::vector<double> signal(const Acq& a, const double D[3][3], double s0) {
  std::vector<double> s;
  for (std::size_t i = 0; i < a.bvals.size(); ++i) {
    double q = 0;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) q += a.bvecs[i][r] * D[r][c] * a.bvecs[i][c];
    s.push_back(s0 * std::exp(-a.bvals[i] * q));
  }
  return s;
}

}  // namespace

TEST(Restore, NoiselessVoxelConvergesAtFirstReweighting) {
  const Acq a = acquisition(20);
  const double D[3][3] = {{1.5e-3, 2e-4, 1e-4}, {2e-4, 4e-4, -5e-5}, {1e-4, -5e-5, 3e-4}};
  const auto s = signal(a, D, 800.0);
  RestoreScratch scratch;
  const auto X = build_design_matrix(a.bvals, a.bvecs);
  const auto r = fit_voxel_restore(s.data(), X, RestoreOptions{}, scratch);
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.n_outliers, 0u);
  EXPECT_NEAR(r.s0, 800.0, 800 * 1e-9);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(r.tensor[i][j], D[i][j], 1e-12);
  EXPECT_GE(r.eigenvalues[0], r.eigenvalues[1]);
  EXPECT_GE(r.eigenvalues[1], r.eigenvalues[2]);

  RestoreOptions plain;
  plain.max_iter = 0;
  const auto p = fit_voxel_restore(s.data(), X, plain, scratch);
  EXPECT_EQ(p.iterations, 0u);
  EXPECT_FALSE(p.converged);
  EXPECT_EQ(p.n_outliers, 0u);
  EXPECT_NEAR(p.tensor[0][0], D[0][0], 1e-12);
}

TEST(Restore, CorruptedMeasurementIsAnOutlier) {
  const Acq a = acquisition(20);
  const double D[3][3] = {{1.7e-3, 0, 0}, {0, 3e-4, 0}, {0, 0, 3e-4}};
  auto s = signal(a, D, 1000.0);
  s[10] *= 3.0;  // one measurement three times too bright
  RestoreScratch scratch;
  const auto r = fit_voxel_restore(s.data(), build_design_matrix(a.bvals, a.bvecs), RestoreOptions{}, scratch);
  EXPECT_EQ(r.n_outliers, 1u);
  EXPECT_NEAR(r.tensor[0][0], 1.7e-3, 1e-8);  // the outlier no longer biases the fit
}

TEST(Restore, DegenerateSignalsAndFaLimits) {
  const Acq a = acquisition(10);
  const auto X = build_design_matrix(a.bvals, a.bvecs);
  RestoreScratch scratch;
  std::vector<double> zeros(a.bvals.size(), 0.0), negative(a.bvals.size(), -5.0);
  for (const auto* sig : {&zeros, &negative}) {
    const auto r = fit_voxel_restore(sig->data(), X, RestoreOptions{}, scratch);
    EXPECT_TRUE(std::isfinite(r.fa) && std::isfinite(r.md));
    EXPECT_NEAR(r.s0, 1e-6, 1e-12);  // clamped to min_signal everywhere
  }
  const double iso[3][3] = {{1e-3, 0, 0}, {0, 1e-3, 0}, {0, 0, 1e-3}};
  EXPECT_NEAR(fit_voxel_restore(signal(a, iso, 1.0).data(), X, RestoreOptions{}, scratch).fa, 0.0, 1e-9);
  const double stick[3][3] = {{0, 0, 0}, {0, 2e-3, 0}, {0, 0, 0}};
  const auto st = fit_voxel_restore(signal(a, stick, 1.0).data(), X, RestoreOptions{}, scratch);
  EXPECT_NEAR(st.fa, 1.0, 1e-9);
  EXPECT_LE(st.fa, 1.0);
  EXPECT_NEAR(std::abs(st.principal_dir[1]), 1.0, 1e-9);
}

TEST(Restore, SingularDesignGivesTheZeroResult) {
  // All measurements at b = 0 leave the tensor undetermined... but the diagonal
  // stabilisation keeps the matrix definite; a NaN b-value makes it fail.
  std::vector<double> b = {0, NAN, 1000};
  std::vector<Vec3> g = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const auto X = build_design_matrix(b, g);
  RestoreScratch scratch;
  std::vector<double> s = {1, 1, 1};
  const auto r = fit_voxel_restore(s.data(), X, RestoreOptions{}, scratch);
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.s0, 0.0);
  EXPECT_EQ(r.n_measurements, 3u);
}

TEST(Restore, SelectNthMatchesSortedOrder) {
  std::mt19937 rng(3);
  for (std::size_t n : {1u, 2u, 5u, 13u, 17u, 64u, 101u, 102u, 257u, 700u}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> a(n);
      // Few distinct values in half the trials: ties must not stall the partition.
      std::uniform_int_distribution<int> few(0, 3);
      std::uniform_real_distribution<double> u(0, 1);
      for (auto& v : a) v = trial % 2 ? few(rng) : u(rng);
      std::vector<double> sorted = a;
      std::sort(sorted.begin(), sorted.end());
      for (std::size_t k : {std::size_t{0}, n / 2, n - 1}) {
        EXPECT_EQ(dti_kernels::select_nth(a.data(), n, k), sorted[k]);
        EXPECT_EQ(dti_kernels::select_nth_portable(a.data(), n, k), sorted[k]);
        // Brackets that hold the answer, miss it below or above, or are empty.
        std::vector<double> buf(n);
        for (auto [lo, hi] : {std::pair{sorted[k] * 0.9, sorted[k] * 1.1}, std::pair{sorted[k] + 1, sorted[k] + 2},
                              std::pair{-2.0, -1.0}, std::pair{sorted[k], sorted[k]}})
          EXPECT_EQ(dti_kernels::select_nth_bracketed(a.data(), n, k, lo, hi, buf.data()), sorted[k]);
      }
    }
  }
}

TEST(RestoreLanes, AgreesWithTheSingleVoxelFit) {
  // b = 0 measurements at both ends: the lane fit takes them in its own row order.
  Acq a = acquisition(25);
  std::rotate(a.bvals.begin(), a.bvals.begin() + 2, a.bvals.end());
  std::rotate(a.bvecs.begin(), a.bvecs.begin() + 2, a.bvecs.end());
  const auto X = build_design_matrix(a.bvals, a.bvecs);
  ASSERT_EQ(X.zero_rows, 3u);
  EXPECT_EQ(X.lane_order[2], a.bvals.size() - 1);
  std::mt19937 rng(11);
  std::normal_distribution<double> nd;
  // 37 voxels: more than the lanes, so finished lanes are refilled; noise makes the
  // iteration counts differ from voxel to voxel; one voxel is all zero.
  std::vector<std::vector<double>> sig;
  for (int v = 0; v < 37; ++v) {
    const double l1 = 1.2e-3 + 1e-5 * v, l2 = 3e-4 + 2e-6 * v;
    const double D[3][3] = {{l1, 1e-5 * (v % 5), 0}, {1e-5 * (v % 5), l2, 0}, {0, 0, l2}};
    auto s = signal(a, D, 900.0);
    for (double& x : s) x *= 1.0 + 0.02 * nd(rng);
    if (v == 7) s[12] *= 4.0;
    if (v == 20) std::fill(s.begin(), s.end(), 0.0);
    sig.push_back(s);
  }
  // Both kernel paths: this processor's, and the plain C++ of processors without AVX-512.
  for (bool portable : {false, true})
  for (std::uint32_t max_iter : {0u, 3u, 50u}) {
    dti_kernels::use_portable_kernels(portable);
    RestoreOptions opt;
    opt.max_iter = max_iter;
    std::vector<const double*> ptrs;
    for (const auto& s : sig) ptrs.push_back(s.data());
    std::vector<DtiVoxelResult> lanes(sig.size());
    RestoreLaneScratch scratch;
    fit_restore_lanes(ptrs, X, opt, scratch, lanes);
    RestoreScratch one;
    int same_iterations = 0;
    for (std::size_t v = 0; v < sig.size(); ++v) {
      const auto ref = fit_voxel_restore(sig[v].data(), X, opt, one);
      same_iterations += ref.iterations == lanes[v].iterations;
      EXPECT_LE(std::abs(static_cast<int>(ref.iterations) - static_cast<int>(lanes[v].iterations)), 1);
      if (ref.iterations != lanes[v].iterations) continue;  // a stopping test decided by rounding
      EXPECT_EQ(ref.converged, lanes[v].converged);
      EXPECT_EQ(ref.n_outliers, lanes[v].n_outliers);
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(lanes[v].tensor[r][c], ref.tensor[r][c], 1e-9 * 2e-3);
      EXPECT_NEAR(lanes[v].s0, ref.s0, 1e-9 * ref.s0);
      // The all-zero voxel's tensor is rounding noise around 0, so its FA is not comparable.
      if (v != 20) {
        EXPECT_NEAR(lanes[v].fa, ref.fa, 1e-8);
      }
    }
    EXPECT_GE(same_iterations, 35) << "max_iter " << max_iter << (portable ? ", portable kernels" : "");
  }
  dti_kernels::use_portable_kernels(false);
}

TEST(RestoreLanes, SingularVoxelsGiveTheZeroResult) {
  std::vector<double> b = {0, NAN, 1000, 1000, 2000, 2000, 3000, 3000};
  std::vector<Vec3> g(b.size(), Vec3{0.6, 0.8, 0});
  const auto X = build_design_matrix(b, g);
  std::vector<double> s(b.size(), 1.0);
  std::vector<const double*> ptrs(10, s.data());
  std::vector<DtiVoxelResult> out(10);
  RestoreLaneScratch scratch;
  fit_restore_lanes(ptrs, X, RestoreOptions{}, scratch, out);
  for (const auto& r : out) {
    EXPECT_EQ(r.iterations, 0u);
    EXPECT_EQ(r.s0, 0.0);
    EXPECT_EQ(r.n_measurements, 8u);
  }
}

TEST(RestoreKernels, PackedSumsGiveTheNormalEquations) {
  // The 29 sums expand to XᵀWX and XᵀWy as formed directly from the design.
  const Acq a = acquisition(20);
  const auto X = build_design_matrix(a.bvals, a.bvecs);
  const std::size_t n = X.rows();
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.1, 2.0);
  Eigen::VectorXd w(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = u(rng);
    y[i] = std::log(u(rng));
  }
  double sums[dti_kernels::kSums], lower[28], rhs[7];
  dti_kernels::normal_sums(X.packed.data(), w.data(), y.data(), n, sums);
  dti_kernels::expand_sums(sums, lower, rhs);
  const Eigen::MatrixXd A = X.X.transpose() * w.asDiagonal() * X.X;
  const Eigen::VectorXd r = X.X.transpose() * w.cwiseProduct(y);
  int p = 0;
  for (int i = 0; i < 7; ++i) {
    EXPECT_NEAR(rhs[i], r[i], 1e-12 * r.cwiseAbs().maxCoeff());
    for (int c = 0; c <= i; ++c, ++p) EXPECT_NEAR(lower[p], A(i, c), 1e-13 * std::abs(A(i, i))) << i << "," << c;
  }
}

TEST(RestoreKernels, VectorKernelsMatchTheirPortablePaths) {
  using namespace dti_kernels;
  {
    // Taking a voxel into a lane: clamped (NaN, zero, negative), logged, squared; 13 values,
    // so the vector path has a partial block.
    const std::vector<double> sig = {900, NAN, 0, -5, 1e-9, 1, 2.5, 1e6, 3, 4, 5, 6, 7};
    std::vector<double> ya(sig.size() * kLanes, 9.0), yb = ya, wa = ya, wb = ya;
    std::vector<std::size_t> order(sig.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = (i + 1) % order.size();
    lane_load(sig.data(), order.data(), sig.size(), 1e-6, 5, ya.data(), wa.data());
    lane_load_portable(sig.data(), order.data(), sig.size(), 1e-6, 5, yb.data(), wb.data());
    for (std::size_t i = 0; i < ya.size(); ++i) {
      EXPECT_NEAR(ya[i], yb[i], 4e-16 * std::abs(yb[i])) << i;
      EXPECT_EQ(wa[i], wb[i]) << i;
    }
    EXPECT_EQ(yb[0 * kLanes + 5], std::log(1e-6));  // row 0 is measurement 1
    EXPECT_EQ(yb[1 * kLanes + 4], 9.0);  // other lanes untouched
  }
  const Acq acq = acquisition(15);
  const auto X = build_design_matrix(acq.bvals, acq.bvecs);
  const std::size_t n = X.rows();
  std::mt19937 rng(5);
  std::normal_distribution<double> nd;
  std::vector<double> res(n * kLanes), w0(n * kLanes), y(n * kLanes);
  for (auto& v : res) v = 0.3 * nd(rng);
  for (auto& v : w0) v = 1.0 + std::abs(nd(rng));
  for (auto& v : y) v = 6.0 + 0.5 * nd(rng);
  const double s2[kLanes] = {1, 0.5, 0.25, 2, 1e-6, 3, 1, 0.1};
  const unsigned update = 0b11011011;
  std::vector<double> w_a(n * kLanes), w_b(n * kLanes), sums_a(kSums * kLanes), sums_b = sums_a;
  ASSERT_EQ(X.zero_rows, 3u);  // the b = 0 measurements lead the lane rows
  lane_weighted_sums(X.lane_rows.data(), res.data(), s2, update, w0.data(), y.data(), n, X.zero_rows, w_a.data(),
                     sums_a.data());
  lane_weighted_sums_portable(X.lane_rows.data(), res.data(), s2, update, w0.data(), y.data(), n, X.zero_rows,
                              w_b.data(), sums_b.data());
  for (std::size_t i = 0; i < w_a.size(); ++i) EXPECT_NEAR(w_a[i], w_b[i], 1e-15 * std::abs(w_b[i]));
  EXPECT_EQ(w_a[2], w0[2]);  // lanes without an update weigh with w0
  for (std::size_t i = 0; i < sums_a.size(); ++i) EXPECT_NEAR(sums_a[i], sums_b[i], 1e-13 * std::abs(sums_b[i]));

  // One lane has a negative Σw, so its normal matrix is not positive definite in either path;
  // another is all zero, which the stabilised diagonal still solves (to β = 0).
  sums_b[6] = -1.0;
  for (std::size_t p = 0; p < kSums; ++p) sums_b[p * kLanes + 1] = 0.0;
  std::vector<double> beta_a(7 * kLanes), beta_b(7 * kLanes);
  const unsigned ok_a = lane_cholesky_solve(sums_b.data(), beta_a.data());
  const unsigned ok_b = lane_cholesky_solve_portable(sums_b.data(), beta_b.data());
  EXPECT_EQ(ok_a, ok_b);
  EXPECT_EQ(ok_b, 0b10111111u);
  for (std::size_t i = 0; i < beta_a.size(); ++i)
    if ((ok_b >> (i % kLanes)) & 1u) {
      EXPECT_NEAR(beta_a[i], beta_b[i], 1e-9 * std::abs(beta_b[i]) + 1e-15);
    }
  for (int c = 0; c < 7; ++c) EXPECT_EQ(beta_a[c * kLanes + 1], 0.0);

  std::vector<double> prev_a(7 * kLanes), prev_b;
  for (std::size_t i = 0; i < prev_a.size(); ++i) prev_a[i] = beta_b[i] * (1.0 + 1e-3 * static_cast<double>(i % 5));
  prev_b = prev_a;
  double delta_a[kLanes], delta_b[kLanes];
  lane_relative_change(beta_b.data(), prev_a.data(), delta_a);
  lane_relative_change_portable(beta_b.data(), prev_b.data(), delta_b);
  for (std::size_t l = 0; l < kLanes; ++l) {
    if (!((ok_b >> l) & 1u)) continue;
    EXPECT_NEAR(delta_a[l], delta_b[l], 1e-14);
    if (l != 1) {
      EXPECT_GT(delta_b[l], 1e-4);
    }
  }
  EXPECT_EQ(delta_b[1], 0.0);  // no change of a zero tensor: 0 / 1e-12
  EXPECT_EQ(prev_a, beta_b);
  EXPECT_EQ(prev_b, beta_b);

  const double lo[kLanes] = {0.1, 0.5, 0.2, 0, 2, 0.3, -1, 0.25};
  const double hi[kLanes] = {0.4, 0.9, 0.21, 5, 1, 0.31, -1, 0.25};
  // Residuals against a plausible tensor, S0 = e⁶ in every lane.
  for (std::size_t l = 0; l < kLanes; ++l) {
    const double b[7] = {6.0, 1e-3, 5e-4, 4e-4, 1e-4, 0.0, -1e-4};
    for (int c = 0; c < 7; ++c) beta_b[c * kLanes + l] = b[c] * (1.0 + 0.1 * static_cast<double>(l));
  }
  BracketScan sa, sb;
  std::vector<double> res_a(n * kLanes), res_b(n * kLanes);
  lane_residual_scan(X.lane_rows.data(), beta_b.data(), y.data(), lo, hi, n, X.zero_rows, res_a.data(), sa);
  lane_residual_scan_portable(X.lane_rows.data(), beta_b.data(), y.data(), lo, hi, n, X.zero_rows, res_b.data(),
                              sb);
  for (std::size_t i = 0; i < res_a.size(); ++i) EXPECT_NEAR(res_a[i], res_b[i], 1e-12 * (1 + std::abs(res_b[i])));
  for (std::size_t l = 0; l < kLanes; ++l) {
    EXPECT_EQ(sa.below[l], sb.below[l]) << l;
    ASSERT_EQ(sa.inside[l], sb.inside[l]) << l;
    // Each scan's extremes are the sorted values inside the bracket of its own residuals
    // (the paths may round them differently where one has fused multiply-adds).
    for (const auto& [sc, r] : {std::pair{&sa, &res_a}, std::pair{&sb, &res_b}}) {
      std::vector<double> inside;
      for (std::size_t i = 0; i < n; ++i) {
        const double v = std::abs((*r)[i * kLanes + l]);
        if (v >= lo[l] && v <= hi[l]) inside.push_back(v);
      }
      std::sort(inside.begin(), inside.end());
      ASSERT_EQ(inside.size(), sc->inside[l]);
      if (inside.size() >= 2) {
        EXPECT_EQ(sc->min1[l], inside[0]);
        EXPECT_EQ(sc->min2[l], inside[1]);
        EXPECT_EQ(sc->max2[l], inside[inside.size() - 2]);
        EXPECT_EQ(sc->max1[l], inside.back());
      }
    }
  }
  EXPECT_EQ(sb.inside[6], 0u);  // an empty bracket
  for (std::size_t l : {0u, 3u, 6u, 7u}) {
    std::vector<double> ca(n + kLanes), cb(n + kLanes);
    const std::size_t ma = lane_collect(res_b.data(), n, l, lo[l], hi[l], ca.data());
    ASSERT_EQ(ma, lane_collect_portable(res_b.data(), n, l, lo[l], hi[l], cb.data()));
    EXPECT_EQ(ma, sb.inside[l]);
    for (std::size_t j = 0; j < ma; ++j) EXPECT_EQ(ca[j], cb[j]);
  }
  EXPECT_GE(sb.inside[0], 3u);
}
