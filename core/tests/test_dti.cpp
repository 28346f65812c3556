#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/dti.hpp"
#include "core/dti_kernels.hpp"
#include "core/dti_lanes.hpp"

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
  for (std::size_t n : {1u, 2u, 5u, 13u, 64u, 101u, 102u, 257u}) {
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
  const Acq a = acquisition(25);
  const auto X = build_design_matrix(a.bvals, a.bvecs);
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
  for (std::uint32_t max_iter : {0u, 3u, 50u}) {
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
    EXPECT_GE(same_iterations, 35) << "max_iter " << max_iter;
  }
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

TEST(RestoreLanes, VectorKernelsMatchTheirPortablePaths) {
  using namespace dti_kernels;
  std::mt19937 rng(5);
  std::normal_distribution<double> nd;
  const std::size_t n = 37;
  std::vector<double> res(n * kLanes), w0(n * kLanes);
  for (auto& v : res) v = nd(rng);
  for (auto& v : w0) v = 1.0 + std::abs(nd(rng));
  res[3 * kLanes + 2] = -0.5;  // a negative value exactly on a bracket edge
  const double s2[kLanes] = {1, 0.5, 0.25, 2, 1e-6, 3, 1, 0.1};
  const unsigned char update[kLanes] = {1, 1, 0, 1, 1, 0, 1, 1};
  std::vector<double> rho_a(n * kLanes, 7.0), w_a(n * kLanes, 7.0), rho_b = rho_a, w_b = w_a;
  lane_robust_weights(res.data(), w0.data(), s2, update, n, rho_a.data(), w_a.data());
  lane_robust_weights_portable(res.data(), w0.data(), s2, update, n, rho_b.data(), w_b.data());
  for (std::size_t i = 0; i < rho_a.size(); ++i) {
    EXPECT_NEAR(rho_a[i], rho_b[i], 1e-15 * std::abs(rho_b[i]));
    EXPECT_NEAR(w_a[i], w_b[i], 1e-15 * std::abs(w_b[i]));
  }
  const double lo[kLanes] = {0.1, 0.5, 0.5, 0, 2, 0.3, 0.9, 10};
  const double hi[kLanes] = {0.4, 0.9, 0.6, 5, 1, 0.31, 1.2, 20};
  std::size_t below_a[kLanes], inside_a[kLanes], below_b[kLanes], inside_b[kLanes];
  std::vector<double> va(n * kLanes), vb(n * kLanes);
  lane_bracket_collect(res.data(), lo, hi, n, below_a, inside_a, va.data());
  lane_bracket_collect_portable(res.data(), lo, hi, n, below_b, inside_b, vb.data());
  for (std::size_t l = 0; l < kLanes; ++l) {
    EXPECT_EQ(below_a[l], below_b[l]);
    ASSERT_EQ(inside_a[l], inside_b[l]);
    for (std::size_t j = 0; j < inside_a[l]; ++j) EXPECT_EQ(va[l * n + j], vb[l * n + j]);
  }
  EXPECT_GT(inside_b[2], 0u);  // the edge value counts as inside
}
