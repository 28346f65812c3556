/*
 * Tests gradient-table construction and the helpers built on it: clustering b-values into shells
 * under a tolerance, NaN b-values, the length check, the δ/Δ timing estimate, q-values and the
 * effective table under a linear transform. table_of builds tables whose vectors all point along
 * x, so only the b-values matter to the shells, and groups reduces shells to their index lists for
 * comparison.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/error.hpp"
#include "core/acquisition/dwi.hpp"
#include "core/acquisition/gradient_table.hpp"

using namespace taloqen;

namespace {
GradientTable table_of(std::vector<double> b) {
  std::vector<Vec3> v(b.size(), Vec3{1, 0, 0});
  return GradientTable::make(std::move(b), std::move(v));
}
std::vector<std::vector<std::uint32_t>> groups(const std::vector<Shell>& s) {
  std::vector<std::vector<std::uint32_t>> g;
  for (const auto& x : s) g.push_back(x.indices);
  return g;
}
}  // namespace

TEST(Shells, ClusteringCases) {
  struct Case {
    std::vector<double> bvals;
    std::vector<std::vector<std::uint32_t>> groups;
    std::vector<double> means;
  };
  // After 1000 and 1010 the shell mean is 1005; adding 995 gives (1005·2 + 995)/3 ≈ 1001.67, the
  // expected mean.
  const std::vector<Case> cases = {
      // b=5 counts as b=0; the 1000-ish shell's mean is tracked incrementally.
      {{0, 5, 1000, 1010, 2000, 995, 3000, 0},
       {{0, 1, 7}, {2, 3, 5}, {4}, {6}},
       {0.0, ((1000.0 + 1010.0) / 2.0 * 2.0 + 995.0) / 3.0, 2000, 3000}},
      // 1040 joins 1000 (mean 1020); 1080 is 60 from that moving mean, so it starts a shell.
      {{1000, 1040, 1080}, {{0, 1}, {2}}, {1020, 1080}},
      // A value within tolerance of two shells joins the one created first.
      {{1000, 1090, 1045}, {{0, 2}, {1}}, {1022.5, 1090}},
      {{0, 10, 50}, {{0, 1, 2}}, {0.0}},
      {{3000, 1000, 2000}, {{1}, {2}, {0}}, {1000, 2000, 3000}},
  };
  for (const auto& c : cases) {
    // With tolerance 50, b ≤ 50 joins the b0 shell; in the third case 1045 is 45 from both 1000
    // and 1090 and joins the 1000 shell; shells come out sorted by mean.
    const auto s = table_of(c.bvals).shells(50.0);
    EXPECT_EQ(groups(s), c.groups);
    ASSERT_EQ(s.size(), c.means.size());
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_DOUBLE_EQ(s[i].bval, c.means[i]);
  }
}

TEST(Shells, NanBvalueFormsItsOwnShellAndIsNotB0) {
  // The NaN volume gets a shell of its own, and the b0 shell holds only index 0.
  const auto s = table_of({0, NAN, 1000}).shells(50.0);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].indices, std::vector<std::uint32_t>{0});
}

TEST(Shells, NanShellsSortLastInCreationOrder) {
  const auto s = table_of({0, 3000, 2000, NAN, 1000, 500, NAN, 100}).shells(50.0);
  // Shells are sorted by ascending mean with the b0 shell first; NaN shells follow in the order
  // their volumes appear.
  EXPECT_EQ(groups(s), (std::vector<std::vector<std::uint32_t>>{{0}, {7}, {5}, {4}, {2}, {1}, {3}, {6}}));
  const std::vector<double> means = {0, 100, 500, 1000, 2000, 3000};
  for (std::size_t i = 0; i < means.size(); ++i) EXPECT_EQ(s[i].bval, means[i]);
  EXPECT_TRUE(std::isnan(s[6].bval) && std::isnan(s[7].bval));
}

TEST(GradientTable, LengthMismatchIsDimensionError) {
  try {
    GradientTable::make({0, 1000, 1000, 1000, 1000}, std::vector<Vec3>(6));
    FAIL();
  } catch (const TaloqenError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Dimension);
    EXPECT_STREQ(e.what(), "dimension mismatch: bvals (5) and bvecs (6) must have the same length");
  }
}

TEST(GradientTable, DeltaEstimation) {
  // Only Δ = 0.03 is given and δ is missing, so both are estimated.
  auto t = GradientTable::make({0, 3000}, std::vector<Vec3>(2), 0.03, std::nullopt);
  EXPECT_EQ(t.delta_source, DeltaSource::EstimatedTortoise);  // a lone delta is ignored
  EXPECT_NEAR(t.small_delta, 0.014850, 1e-6);
  EXPECT_NEAR(t.big_delta, 0.044551, 1e-6);
  EXPECT_DOUBLE_EQ(t.big_delta, 3 * t.small_delta);
  // The estimate solves b_max = 2 γ² G² δ³ (b in s/mm², hence the 1e-6).
  const double g = 267515320.0, G = 0.08, d = t.small_delta;
  EXPECT_NEAR(2 * g * g * G * G * d * d * d * 1e-6, 3000.0, 1e-6);
  auto u = GradientTable::make({0, 1000}, std::vector<Vec3>(2), 0.03, 0.01);
  EXPECT_EQ(u.delta_source, DeltaSource::UserSupplied);
  // τ = Δ − δ/3.
  EXPECT_DOUBLE_EQ(u.tau(), 0.03 - 0.01 / 3);
  // An empty table falls back to Δ = 3 ms and δ = 1 ms.
  auto e = GradientTable::make({}, {});
  EXPECT_DOUBLE_EQ(e.big_delta, 0.003);
  EXPECT_DOUBLE_EQ(e.small_delta, 0.001);
}

TEST(GradientTable, QValues) {
  auto t = GradientTable::make({30, 1000}, std::vector<Vec3>(2), 0.03, 0.01);
  EXPECT_EQ(t.qval(0), 0.0);  // below the b=0 threshold although b > 0
  const double tau = 0.03 - 0.01 / 3;
  // q = √(b / (4π²τ)), with τ = 0.03 − 0.01/3.
  EXPECT_NEAR(t.qval(1), std::sqrt(1000.0 / (4 * M_PI * M_PI * tau)), 1e-12);
  EXPECT_STREQ(to_string(t.delta_source), "user_supplied");
}

TEST(EffectiveTable, IdentityReproducesTableAndScalingScalesB) {
  // (2, 0, 0) has length 2, so normalisation is visible in the result; (0, 0.6, 0.8) is already
  // unit length.
  std::vector<Vec3> v = {{0, 0, 0}, {2, 0, 0}, {0, 0.6, 0.8}};
  auto t = GradientTable::make({0, 1000, 2000}, v, 0.03, 0.01);
  kvf::NdArray<float> data({1, 1, 1, 3});
  kvf::NdArray<std::uint8_t> mask({1, 1, 1});
  auto dwi = DwiData::from_table(std::move(data), std::move(mask), t);
  std::vector<double> b;
  std::vector<Vec3> g;
  const Mat3 I{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  // The identity leaves the b-values unchanged and the zero vector stays zero.
  effective_table_into(I, dwi, b, g);
  EXPECT_EQ(b, t.bvals);
  EXPECT_EQ(g[0], v[0]);
  EXPECT_NEAR(g[1][0], 1.0, 1e-15);  // normalised
  // Scaling x by 1.1 scales b along x by 1.1² = 1.21; the third vector has no x component, so its
  // b stays 2000.
  const Mat3 S{{{1.1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  effective_table_into(S, dwi, b, g);
  EXPECT_NEAR(b[1], 1000 * 1.21, 1e-9);
  EXPECT_NEAR(b[2], 2000.0, 1e-9);
}
