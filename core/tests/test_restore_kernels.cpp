// The RESTORE kernels: every vector variant against its portable twin (one test per kernel),
// and the portable ones against the normal equations formed directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "core/dti/design.hpp"
#include "core/dti/kernels/restore_kernels.hpp"
#include "core/dti/lane_restore.hpp"
#include "core/dti/voxel_result.hpp"
#include "core/tests/tensor_phantom.hpp"

using namespace taloqen;
using namespace taloqen::dti_kernels;
using tensor_phantom::acquisition;
using tensor_phantom::vector_isas;

namespace {

// One voxel's weights and log-signals over a 43-measurement design.
struct VoxelData {
  DtiDesign X = build_design_matrix(acquisition(20).bvals, acquisition(20).bvecs);
  std::size_t n = X.rows();
  Eigen::VectorXd w{Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n))}, y = w;
  VoxelData() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0.1, 2.0);
    for (std::size_t i = 0; i < n; ++i) {
      w[static_cast<Eigen::Index>(i)] = u(rng);
      y[static_cast<Eigen::Index>(i)] = std::log(u(rng));
    }
  }
};

// Eight voxels' residuals, base weights and log-signals over a 33-measurement design whose
// b = 0 rows lead the lane rows; each lane with its own robust scale.
struct LaneData {
  DtiDesign X = build_design_matrix(acquisition(15).bvals, acquisition(15).bvecs);
  std::size_t n = X.rows();
  std::vector<double> res = std::vector<double>(n * kLanes), w0 = res, y = res;
  double s2[kLanes] = {1, 0.5, 0.25, 2, 1e-6, 3, 1, 0.1};
  unsigned update = 0b11011011;
  LaneData() {
    std::mt19937 rng(5);
    std::normal_distribution<double> nd;
    for (auto& v : res) v = 0.3 * nd(rng);
    for (auto& v : w0) v = 1.0 + std::abs(nd(rng));
    for (auto& v : y) v = 6.0 + 0.5 * nd(rng);
  }
  std::vector<double> sums(Isa isa) const {
    std::vector<double> w(n * kLanes), out(kSums * kLanes);
    lane_weighted_sums(isa, X.lane_rows.data(), res.data(), s2, update, w0.data(), y.data(), n, X.zero_rows, w.data(),
                       out.data());
    return out;
  }
};

}  // namespace

TEST(RestoreKernels, NormalSumsGiveTheNormalEquations) {
  // The sums expand to XᵀWX and XᵀWy as formed directly from the design, on every variant.
  const VoxelData d;
  const Eigen::MatrixXd A = d.X.X.transpose() * d.w.asDiagonal() * d.X.X;
  const Eigen::VectorXd r = d.X.X.transpose() * d.w.cwiseProduct(d.y);
  std::vector<Isa> isas = vector_isas();
  isas.insert(isas.begin(), Isa::Portable);
  for (Isa isa : isas) {
    SCOPED_TRACE(simd::isa_name(isa));
    double sums[kSums], lower[kLowerCount], rhs[kDesignCols];
    normal_sums(isa, d.X.packed.data(), d.w.data(), d.y.data(), d.n, sums);
    expand_sums(sums, lower, rhs);
    int p = 0;
    for (int i = 0; i < 7; ++i) {
      EXPECT_NEAR(rhs[i], r[i], 1e-12 * r.cwiseAbs().maxCoeff());
      for (int c = 0; c <= i; ++c, ++p) EXPECT_NEAR(lower[p], A(i, c), 1e-13 * std::abs(A(i, i))) << i << "," << c;
    }
  }
}

TEST(RestoreKernels, ResidualsMatchPortable) {
  const VoxelData d;
  const double beta[7] = {std::log(900.0), 1.5e-3, 4e-4, 3e-4, 1e-4, -5e-5, 2e-5};
  std::vector<double> res_p(d.n), abs_p(d.n);
  residuals(Isa::Portable, d.X.X.data(), beta, d.y.data(), d.n, res_p.data(), abs_p.data());
  const Eigen::VectorXd expected = d.y - d.X.X * Eigen::Map<const Eigen::Matrix<double, 7, 1>>(beta);
  for (std::size_t i = 0; i < d.n; ++i) {
    EXPECT_NEAR(res_p[i], expected[static_cast<Eigen::Index>(i)], 1e-14 * (1 + std::abs(res_p[i])));
    EXPECT_EQ(abs_p[i], std::abs(res_p[i]));
  }
  for (Isa isa : vector_isas()) {
    SCOPED_TRACE(simd::isa_name(isa));
    std::vector<double> res(d.n), abs(d.n);
    residuals(isa, d.X.X.data(), beta, d.y.data(), d.n, res.data(), abs.data());
    for (std::size_t i = 0; i < d.n; ++i) {
      EXPECT_NEAR(res[i], res_p[i], 1e-14 * (1 + std::abs(res_p[i]))) << i;
      EXPECT_EQ(abs[i], std::abs(res[i])) << i;
    }
  }
}

TEST(RestoreKernels, RobustWeightsMatchPortable) {
  const VoxelData d;
  std::vector<double> res(d.n), rho_p(d.n), w_p(d.n);
  for (std::size_t i = 0; i < d.n; ++i) res[i] = 0.05 * (static_cast<double>(i % 9) - 4.0);
  const double s2 = 0.03 * 0.03;
  robust_weights(Isa::Portable, res.data(), d.w.data(), s2, d.n, rho_p.data(), w_p.data());
  EXPECT_EQ(rho_p[4], 1.0);  // a zero residual keeps its full weight
  for (Isa isa : vector_isas()) {
    SCOPED_TRACE(simd::isa_name(isa));
    std::vector<double> rho(d.n), w(d.n);
    robust_weights(isa, res.data(), d.w.data(), s2, d.n, rho.data(), w.data());
    for (std::size_t i = 0; i < d.n; ++i) {
      EXPECT_NEAR(rho[i], rho_p[i], 1e-15 * rho_p[i]) << i;
      EXPECT_NEAR(w[i], w_p[i], 1e-15 * w_p[i]) << i;
    }
  }
}

TEST(RestoreKernels, SelectNthMatchesSortedOrder) {
  std::vector<Isa> isas = vector_isas();
  isas.insert(isas.begin(), Isa::Portable);
  std::mt19937 rng(3);
  for (std::size_t n : {1u, 2u, 5u, 8u, 9u, 13u, 16u, 17u, 64u, 101u, 102u, 257u, 700u}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> a(n);
      // Few distinct values in half the trials: ties must not stall the partition.
      std::uniform_int_distribution<int> few(0, 3);
      std::uniform_real_distribution<double> u(0, 1);
      for (auto& v : a) v = trial % 2 ? few(rng) : u(rng);
      std::vector<double> sorted = a;
      std::sort(sorted.begin(), sorted.end());
      for (std::size_t k : {std::size_t{0}, n / 2, n - 1})
        for (Isa isa : isas) {
          EXPECT_EQ(select_nth(isa, a.data(), n, k), sorted[k]) << simd::isa_name(isa);
          // Brackets that hold the answer, miss it below or above, or are empty.
          std::vector<double> buf(n);
          for (auto [lo, hi] : {std::pair{sorted[k] * 0.9, sorted[k] * 1.1}, std::pair{sorted[k] + 1, sorted[k] + 2},
                                std::pair{-2.0, -1.0}, std::pair{sorted[k], sorted[k]}})
            EXPECT_EQ(select_nth_bracketed(isa, a.data(), n, k, lo, hi, buf.data()), sorted[k]) << simd::isa_name(isa);
        }
    }
  }
}

TEST(RestoreKernels, LaneLoadMatchesPortable) {
  // Taking a voxel into a lane: clamped (NaN, zero, negative), logged, squared; 13 values,
  // so a vector variant has a partial block.
  const std::vector<double> sig = {900, NAN, 0, -5, 1e-9, 1, 2.5, 1e6, 3, 4, 5, 6, 2.7};
  std::vector<std::size_t> order(sig.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = (i + 1) % order.size();
  std::vector<double> yp(sig.size() * kLanes, 9.0), wp = yp;
  lane_load(Isa::Portable, sig.data(), order.data(), sig.size(), 1e-6, 5, yp.data(), wp.data());
  EXPECT_EQ(yp[0 * kLanes + 5], std::log(1e-6));  // row 0 is measurement 1
  EXPECT_EQ(yp[1 * kLanes + 4], 9.0);             // other lanes untouched
  // Single-precision signals load as their exact double values, on every variant; 2.7
  // (row 11) is not a float, so its float rounding is what that lane gets.
  const std::vector<float> sig32(sig.begin(), sig.end());
  const std::vector<double> widened(sig32.begin(), sig32.end());
  std::vector<Isa> isas = vector_isas();
  isas.insert(isas.begin(), Isa::Portable);
  for (Isa isa : isas) {
    SCOPED_TRACE(simd::isa_name(isa));
    std::vector<double> y(sig.size() * kLanes, 9.0), w = y, y32 = y, w32 = y, yw = y, ww = y;
    lane_load(isa, sig.data(), order.data(), sig.size(), 1e-6, 5, y.data(), w.data());
    for (std::size_t i = 0; i < y.size(); ++i) {
      EXPECT_NEAR(y[i], yp[i], 4e-16 * std::abs(yp[i])) << i;
      EXPECT_EQ(w[i], wp[i]) << i;
    }
    lane_load(isa, sig32.data(), order.data(), sig.size(), 1e-6, 5, y32.data(), w32.data());
    lane_load(isa, widened.data(), order.data(), sig.size(), 1e-6, 5, yw.data(), ww.data());
    EXPECT_EQ(y32, yw);
    EXPECT_EQ(w32, ww);
    EXPECT_NE(w32[11 * kLanes + 5], wp[11 * kLanes + 5]);
  }
}

TEST(RestoreKernels, LaneWeightedSumsMatchPortable) {
  const LaneData d;
  ASSERT_EQ(d.X.zero_rows, 3u);  // the b = 0 measurements lead the lane rows
  std::vector<double> wp(d.n * kLanes), sums_p(kSums * kLanes);
  lane_weighted_sums(Isa::Portable, d.X.lane_rows.data(), d.res.data(), d.s2, d.update, d.w0.data(), d.y.data(), d.n,
                     d.X.zero_rows, wp.data(), sums_p.data());
  EXPECT_EQ(wp[2], d.w0[2]);  // lanes without an update weigh with w0
  for (Isa isa : vector_isas()) {
    SCOPED_TRACE(simd::isa_name(isa));
    std::vector<double> w(d.n * kLanes), sums(kSums * kLanes);
    lane_weighted_sums(isa, d.X.lane_rows.data(), d.res.data(), d.s2, d.update, d.w0.data(), d.y.data(), d.n,
                       d.X.zero_rows, w.data(), sums.data());
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], wp[i], 1e-15 * std::abs(wp[i]));
    for (std::size_t i = 0; i < sums.size(); ++i) EXPECT_NEAR(sums[i], sums_p[i], 1e-13 * std::abs(sums_p[i]));
  }
}

TEST(RestoreKernels, LaneCholeskySolveMatchesPortable) {
  // One lane has a negative Σw, so its normal matrix is not positive definite in either path;
  // another is all zero, which the stabilised diagonal still solves (to β = 0).
  std::vector<double> sums = LaneData().sums(Isa::Portable);
  sums[6] = -1.0;
  for (std::size_t p = 0; p < kSums; ++p) sums[p * kLanes + 1] = 0.0;
  std::vector<double> beta_p(7 * kLanes);
  const unsigned ok_p = lane_cholesky_solve(Isa::Portable, sums.data(), beta_p.data());
  EXPECT_EQ(ok_p, 0b10111111u);
  for (int c = 0; c < 7; ++c) EXPECT_EQ(beta_p[c * kLanes + 1], 0.0);
  for (Isa isa : vector_isas()) {
    SCOPED_TRACE(simd::isa_name(isa));
    std::vector<double> beta(7 * kLanes);
    EXPECT_EQ(lane_cholesky_solve(isa, sums.data(), beta.data()), ok_p);
    for (std::size_t i = 0; i < beta.size(); ++i)
      if ((ok_p >> (i % kLanes)) & 1u) {
        EXPECT_NEAR(beta[i], beta_p[i], 1e-9 * std::abs(beta_p[i]) + 1e-15);
      }
    for (int c = 0; c < 7; ++c) EXPECT_EQ(beta[c * kLanes + 1], 0.0);
  }
}

TEST(RestoreKernels, LaneRelativeChangeMatchesPortable) {
  std::vector<double> beta(7 * kLanes), prev0(7 * kLanes);
  for (std::size_t i = 0; i < beta.size(); ++i) {
    beta[i] = (i / kLanes == 0 ? 6.0 : 1e-3) * (1.0 + 0.1 * static_cast<double>(i % 7));
    prev0[i] = beta[i] * (1.0 + 1e-3 * static_cast<double>(i % 5));
  }
  for (std::size_t c = 0; c < 7; ++c) beta[c * kLanes + 1] = prev0[c * kLanes + 1] = 0.0;  // a zero tensor
  std::vector<double> prev_p = prev0;
  double delta_p[kLanes];
  lane_relative_change(Isa::Portable, beta.data(), prev_p.data(), delta_p);
  EXPECT_EQ(prev_p, beta);
  EXPECT_EQ(delta_p[1], 0.0);  // no change of a zero tensor: 0 / 1e-12
  for (std::size_t l : {0u, 2u, 5u}) EXPECT_GT(delta_p[l], 1e-4);
  for (Isa isa : vector_isas()) {
    SCOPED_TRACE(simd::isa_name(isa));
    std::vector<double> prev = prev0;
    double delta[kLanes];
    lane_relative_change(isa, beta.data(), prev.data(), delta);
    EXPECT_EQ(prev, beta);
    for (std::size_t l = 0; l < kLanes; ++l) EXPECT_NEAR(delta[l], delta_p[l], 1e-14) << l;
  }
}

namespace {

// Each scan against its own residuals (the variants may round residuals differently where one
// has fused multiply-adds): the count below lo and the two smallest values not below it.
void expect_scan_of(const std::vector<double>& res, std::size_t n, const double* lo, const BracketScan& scan) {
  for (std::size_t l = 0; l < kLanes; ++l) {
    std::vector<double> from_lo;
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = std::abs(res[i * kLanes + l]);
      below += v < lo[l];
      if (v >= lo[l]) from_lo.push_back(v);
    }
    std::sort(from_lo.begin(), from_lo.end());
    from_lo.resize(std::max<std::size_t>(from_lo.size(), 2), INFINITY);
    EXPECT_EQ(scan.below[l], below) << l;
    EXPECT_EQ(scan.min1[l], from_lo[0]) << l;
    EXPECT_EQ(scan.min2[l], from_lo[1]) << l;
  }
}

constexpr double kLo[kLanes] = {0.1, 0.5, 0.2, 0, 1e3, 0.3, -1, 0.25};
constexpr double kHi[kLanes] = {0.4, 0.9, 0.21, 5, 1e3, 0.31, -1, 0.25};

// Residuals against a plausible tensor, S0 = e⁶ in every lane.
std::vector<double> lane_beta() {
  std::vector<double> beta(7 * kLanes);
  for (std::size_t l = 0; l < kLanes; ++l) {
    const double b[7] = {6.0, 1e-3, 5e-4, 4e-4, 1e-4, 0.0, -1e-4};
    for (int c = 0; c < 7; ++c) beta[c * kLanes + l] = b[c] * (1.0 + 0.1 * static_cast<double>(l));
  }
  return beta;
}

}  // namespace

TEST(RestoreKernels, LaneResidualScanMatchesPortable) {
  const LaneData d;
  const std::vector<double> beta = lane_beta();
  BracketScan sp;
  std::vector<double> res_p(d.n * kLanes);
  lane_residual_scan(Isa::Portable, d.X.lane_rows.data(), beta.data(), d.y.data(), kLo, d.n, d.X.zero_rows,
                     res_p.data(), sp);
  expect_scan_of(res_p, d.n, kLo, sp);
  EXPECT_EQ(sp.below[4], d.n);  // a bound above every value
  EXPECT_EQ(sp.below[6], 0u);   // one below every value
  EXPECT_GT(sp.below[0], 0u);
  EXPECT_LT(sp.below[0], d.n - 2);
  for (Isa isa : vector_isas()) {
    SCOPED_TRACE(simd::isa_name(isa));
    BracketScan s;
    std::vector<double> res(d.n * kLanes);
    lane_residual_scan(isa, d.X.lane_rows.data(), beta.data(), d.y.data(), kLo, d.n, d.X.zero_rows, res.data(), s);
    for (std::size_t i = 0; i < res.size(); ++i) EXPECT_NEAR(res[i], res_p[i], 1e-12 * (1 + std::abs(res_p[i])));
    expect_scan_of(res, d.n, kLo, s);
  }
}

TEST(RestoreKernels, LaneCollectMatchesPortable) {
  const LaneData d;
  const std::vector<double> beta = lane_beta();
  BracketScan scan;
  std::vector<double> res(d.n * kLanes);
  lane_residual_scan(Isa::Portable, d.X.lane_rows.data(), beta.data(), d.y.data(), kLo, d.n, d.X.zero_rows, res.data(),
                     scan);
  for (std::size_t l : {0u, 3u, 6u, 7u}) {
    std::vector<double> expected;
    for (std::size_t i = 0; i < d.n; ++i) {
      const double v = std::abs(res[i * kLanes + l]);
      if (v >= kLo[l] && v <= kHi[l]) expected.push_back(v);
    }
    std::vector<double> cp(d.n + kLanes);
    const std::size_t mp = lane_collect(Isa::Portable, res.data(), d.n, l, kLo[l], kHi[l], cp.data());
    cp.resize(mp);
    EXPECT_EQ(cp, expected);
    for (Isa isa : vector_isas()) {
      std::vector<double> c(d.n + kLanes);
      ASSERT_EQ(lane_collect(isa, res.data(), d.n, l, kLo[l], kHi[l], c.data()), mp) << simd::isa_name(isa);
      for (std::size_t j = 0; j < mp; ++j) EXPECT_EQ(c[j], cp[j]) << simd::isa_name(isa);
    }
  }
}

TEST(RestoreOutliers, CountMatchesTheWeightsFormed) {
  // Residuals strided as in the lanes, many of them within a few ulps of the weight's
  // threshold crossing, where only forming the weight decides; thresholds at and beyond the
  // ends of the weights' range [0, 1] too.
  const double s2 = 0.0123;
  std::vector<double> res;
  for (double t : {0.04, 0.5, 0.9}) {
    const double edge = std::sqrt(s2 * (1.0 / std::sqrt(t) - 1.0));
    for (int u = -40; u <= 40; ++u) res.push_back((u % 2 ? -1 : 1) * edge * (1.0 + u * 1e-16));
  }
  for (double r : {0.0, 1e-3, 0.3, 3.0, 1e200, -1e200}) res.push_back(r);
  constexpr std::size_t kStride = 3;
  std::vector<double> strided(res.size() * kStride, NAN);
  for (std::size_t i = 0; i < res.size(); ++i) strided[i * kStride] = res[i];
  for (double t : {0.04, 0.5, 0.9, 0.0, 1.0, 1.5}) {
    std::uint32_t expected = 0;
    for (double r : res) {
      const double q = s2 / (s2 + r * r);
      expected += q * q < t;
    }
    EXPECT_EQ(count_outliers(strided.data(), kStride, res.size(), s2, t), expected) << t;
    if (t == 0.04) {
      EXPECT_GT(expected, 40u);
    }
  }
}

TEST(RestoreLanes, SinglePrecisionSignalsFitAsTheirDoubleValues) {
  // The volume fit hands the lanes its float32 series; they must fit exactly as the same
  // values widened to double. 21 noisy voxels (lanes refilled), one with a NaN and a zero.
  const auto a = tensor_phantom::acquisition(20);
  const DtiDesign X = build_design_matrix(a.bvals, a.bvecs);
  std::mt19937 rng(9);
  std::normal_distribution<double> nd;
  std::vector<std::vector<float>> sig32;
  std::vector<std::vector<double>> widened;
  for (int v = 0; v < 21; ++v) {
    const double D[3][3] = {{1.2e-3 + 2e-5 * v, 1e-4, 0}, {1e-4, 4e-4, 0}, {0, 0, 3e-4}};
    std::vector<float> s;
    for (double x : tensor_phantom::signal(a, D, 800.0)) s.push_back(static_cast<float>(x * (1.0 + 0.03 * nd(rng))));
    if (v == 4) {
      s[7] = NAN;
      s[9] = 0.0f;
    }
    sig32.push_back(s);
    widened.emplace_back(s.begin(), s.end());
  }
  struct Collect final : RestoreSink {
    std::vector<DtiVoxelResult> out = std::vector<DtiVoxelResult>(21);
    void take(std::size_t j, const DtiVoxelResult& r) override { out.at(j) = r; }
  };
  std::vector<Isa> isas = vector_isas();
  isas.push_back(Isa::Portable);
  for (Isa isa : isas) {
    SCOPED_TRACE(simd::isa_name(isa));
    std::vector<const float*> p32;
    std::vector<const double*> p64;
    for (int v = 0; v < 21; ++v) {
      p32.push_back(sig32[v].data());
      p64.push_back(widened[v].data());
    }
    Collect from32, from64;
    RestoreLaneScratch scratch;
    fit_restore_lanes(p32, X, RestoreOptions{}, scratch, from32, isa);
    fit_restore_lanes(p64, X, RestoreOptions{}, scratch, from64, isa);
    int iterated = 0;
    for (int v = 0; v < 21; ++v) {
      const DtiVoxelResult &r32 = from32.out[v], &r64 = from64.out[v];
      EXPECT_EQ(r32.tensor, r64.tensor) << v;
      EXPECT_EQ(r32.s0, r64.s0) << v;
      EXPECT_EQ(r32.n_outliers, r64.n_outliers) << v;
      EXPECT_EQ(r32.iterations, r64.iterations) << v;
      iterated += r32.iterations > 1;
    }
    EXPECT_GT(iterated, 10);
  }
}
