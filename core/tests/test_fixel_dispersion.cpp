#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/output/fixel_dispersion.hpp"
#include "kvf/sphere/odf8.hpp"

using namespace taloqen;

namespace {

/// exp(κ(d·v)²) − 1 on the hemisphere: an axial lobe about `d`, narrower for larger κ.
std::vector<float> lobe(const kvf::Direction& d, double kappa) {
  std::vector<float> a;
  for (const auto& v : kvf::odf8::hemisphere()) {
    const double c = d[0] * v[0] + d[1] * v[1] + d[2] * v[2];
    a.push_back(static_cast<float>(std::exp(kappa * c * c) - 1.0));
  }
  return a;
}

}  // namespace

TEST(FixelDispersion, BroaderLobesGiveLargerSolidAngles) {
  const FixelDispersion tables = FixelDispersion::for_odf8_sphere();
  DispersionSegmenter seg = tables.segmenter();
  const kvf::Direction z{0, 0, 1};
  std::vector<float> out;
  for (double kappa : {40.0, 10.0, 3.0}) seg.push_voxel(lobe(z, kappa), std::vector<kvf::Peak>{{1.0f, z}}, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_LT(out[0], out[1]);
  EXPECT_LT(out[1], out[2]);
  // Watson-like lobe exp(κc²) − 1 ≈ exp(−κθ²)·e^κ near the pole: solid angle ≈ 2·π/κ (both ends).
  EXPECT_NEAR(out[0], 2.0 * std::numbers::pi / 40.0, 0.25 * 2.0 * std::numbers::pi / 40.0);
}

TEST(FixelDispersion, PeaksWithoutLobesAndVoxelsWithoutPeaks) {
  const FixelDispersion tables = FixelDispersion::for_odf8_sphere();
  DispersionSegmenter seg = tables.segmenter();
  std::vector<float> out;
  seg.push_voxel(lobe({1, 0, 0}, 10.0), {}, out);
  EXPECT_TRUE(out.empty());  // no peaks: nothing appended
  const std::vector<float> zero(kvf::odf8::kHemisphereCount, 0.0f);
  seg.push_voxel(zero, std::vector<kvf::Peak>{{1.0f, {1, 0, 0}}, {1.0f, {0, 1, 0}}}, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
}

TEST(FixelDispersion, APeakOutsideEveryLobeTakesTheClosestLobe) {
  const FixelDispersion tables = FixelDispersion::for_odf8_sphere();
  DispersionSegmenter seg = tables.segmenter();
  // Two lobes cut off at amplitude 5: about x (narrow) and y (broader); every vertex more than
  // ~72° from both axes has amplitude 0 and lies in no lobe.
  auto a = lobe({1, 0, 0}, 60.0);
  const auto b = lobe({0, 1, 0}, 20.0);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::max(std::max(a[i], b[i]) - 5.0f, 0.0f);
  const kvf::Direction y{0, 1, 0};
  const float c = std::cos(75.0f * std::numbers::pi_v<float> / 180.0f);
  const kvf::Direction off_lobe{0, c, std::sqrt(1.0f - c * c)};  // 75° from y, 90° from x
  std::vector<float> out;
  seg.push_voxel(a, std::vector<kvf::Peak>{{1.0f, y}, {1.0f, off_lobe}}, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::isfinite(out[0]) && out[0] > 0.0f);
  EXPECT_EQ(out[1], out[0]);  // the y lobe's value: its peak is the nearest in direction
}
