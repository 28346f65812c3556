// Peak search, SH refinement, integration weights and FMLS on phantoms with known answers:
// hand-placed maxima, band-limited single and crossing fibres (zonal functions built with
// the addition theorem), and integrals of polynomials known in closed form.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <Eigen/QR>
#include <gtest/gtest.h>

#include "kvf/sphere/fmls.hpp"
#include "kvf/sphere/odf8.hpp"
#include "kvf/sphere/peaks.hpp"

namespace {

using namespace kvf;

// Tests peak finding on sphere samples, spherical-harmonic refinement, quadrature weights and FMLS
// lobe segmentation against inputs whose answers are known. fibre_sh fits 45 lmax-8 coefficients
// to (u·p)⁸ over the full sphere. sample_hemisphere evaluates those coefficients on the 321 upper
// vertices, the sample layout the shared finder and the segmenter take. angle_deg is axial, so u
// and −u are 0° apart. loose builds finders with no faces, so neighbour checks drop out and only
// the threshold, separation and count rules act.
double angle_deg(const Direction& a, const Direction& b) {
  double d = 0, na = 0, nb = 0;
  for (int i = 0; i < 3; ++i) {
    d += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  // Clamping the cosine to 1 keeps acos defined when rounding pushes |d| / (|a||b|) just above 1.
  return std::acos(std::min(1.0, std::abs(d) / std::sqrt(na * nb))) * 180.0 / M_PI;
}

Direction unit(double x, double y, double z) {
  const double n = std::sqrt(x * x + y * y + z * z);
  return {float(x / n), float(y / n), float(z / n)};
}

/// Tournier coefficients (lmax 8) of the fibre scale·(u·p)⁸: non-negative, maximal at ±u,
/// zero only on the great circle orthogonal to u, and exactly of degree 8, so the least-
/// squares fit on the 642 ODF8 vertices is exact.
std::vector<float> fibre_sh(const Direction& u, float scale = 1.0f) {
  const auto& all = odf8::VERTICES_RAS();
  // Design matrix of the basis values at every vertex; B.values is row-major, 45 entries per
  // direction.
  const auto B = sh2amp_cart(all, 8);
  Eigen::MatrixXd A(B.rows, 45);
  Eigen::VectorXd f(B.rows);
  for (std::size_t d = 0; d < B.rows; ++d) {
    for (std::size_t k = 0; k < 45; ++k) A(d, k) = B.values[d * 45 + k];
    f(d) = scale * std::pow(double(all[d][0]) * u[0] + double(all[d][1]) * u[1] + double(all[d][2]) * u[2], 8);
  }
  // Column-pivoted QR solves the tall rows × 45 least-squares system.
  const Eigen::VectorXd c = A.colPivHouseholderQr().solve(f);
  std::vector<float> out(45);
  for (std::size_t k = 0; k < 45; ++k) out[k] = static_cast<float>(c(k));
  return out;
}

std::vector<float> sample_hemisphere(const std::vector<float>& c) {
  const auto B = sh2amp_cart(odf8::hemisphere(), 8);
  std::vector<float> a(B.rows, 0.0f);
  for (std::size_t d = 0; d < B.rows; ++d) {
    // The amplitude at hemisphere vertex d is the dot product of its basis row with the
    // coefficients.
    for (std::size_t k = 0; k < 45; ++k) a[d] += B.values[d * 45 + k] * c[k];
  }
  return a;
}

/// A finder over loose directions with no faces: every vertex is its own local maximum.
SpherePeakFinder loose(const std::vector<Direction>& v, PeakParameters p) {
  return SpherePeakFinder(v, v.size(), {}, p);
}

TEST(Peaks, NothingFromZeroOrNegativeOdfs) {
  const auto& f = SpherePeakFinder::shared_dsistudio_odf8();
  // Zero or negative amplitudes everywhere give no peak at all, rather than a peak of height zero
  // or less.
  EXPECT_TRUE(f.find_peaks(std::vector<float>(321, 0.0f)).empty());
  EXPECT_TRUE(f.find_peaks(std::vector<float>(321, -1.0f)).empty());
}

TEST(Peaks, SeparationThresholdCountAndRim) {
  const std::vector<Direction> seven = {unit(1, 0, 0),  unit(0, 1, 0),   unit(0, 0, 1),  unit(1, 1, 1),
                                        unit(1, -1, 1), unit(-1, 1, 1), unit(-1, -1, 1)};
  const std::vector<float> amp = {0.9f, 0.5f, 1.0f, 0.7f, 0.6f, 0.8f, 0.55f};
  // The parameters here are max peaks, relative threshold and minimum separation in degrees. All
  // seven directions are more than 25° apart (the closest pair, x and (1,1,1), is about 54.7°), so
  // only the count limit of 5 cuts the list. The result comes out by descending amplitude.
  auto five = loose(seven, {5, 0.0f, 25.0f}).find_peaks(amp);
  ASSERT_EQ(five.size(), 5u);
  const float expect[] = {1.0f, 0.9f, 0.8f, 0.7f, 0.6f};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(five[i].amplitude, expect[i]);
  EXPECT_EQ(loose(seven, {0, 0.0f, 25.0f}).find_peaks(amp).size(), 1u) << "a limit of 0 still accepts one";

  // Relative threshold 0.5: 0.49 of the largest is dropped, 0.5 kept.
  const std::vector<Direction> two = {unit(1, 0, 0), unit(0, 1, 0)};
  // 0.98 / 2 = 0.49 falls under the 0.5 ratio and is dropped. 1.0 / 2 = 0.5 sits exactly on it and
  // stays, so only a ratio strictly below the threshold is dropped.
  EXPECT_EQ(loose(two, {5, 0.5f, 25.0f}).find_peaks(std::vector<float>{2.0f, 0.98f}).size(), 1u);
  EXPECT_EQ(loose(two, {5, 0.5f, 25.0f}).find_peaks(std::vector<float>{2.0f, 1.0f}).size(), 2u);

  // Rim: a maximum and its antipode are one fibre.
  const std::vector<Direction> rim = {unit(1, 0, 0), unit(-1, 0, 0), unit(0, 0, 1)};
  // The equal maxima at +x and −x are one axis, so only the first listed survives. The weaker z
  // vertex, 90° away, comes second.
  const auto r = loose(rim, {5, 0.0f, 25.0f}).find_peaks(std::vector<float>{1.0f, 1.0f, 0.3f});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].direction, rim[0]);
  EXPECT_EQ(r[1].direction, rim[2]);
}

TEST(Peaks, EqualMaximaCloseTogetherGiveTheLowerVertex) {
  const auto hemi = odf8::hemisphere();
  for (double target : {10.0, 30.0}) {
    // The first vertex pair whose angle is within 1° of the target.
    std::size_t a = 0, b = 0;
    // b = 0 doubles as "not found": a found pair has j > i ≥ 0, so its second index is never 0.
    for (std::size_t i = 0; i < hemi.size() && !b; ++i) {
      for (std::size_t j = i + 1; j < hemi.size(); ++j) {
        if (std::abs(angle_deg(hemi[i], hemi[j]) - target) < 1.0) {
          a = i, b = j;
          break;
        }
      }
    }
    ASSERT_GT(b, 0u);
    std::vector<float> odf(321, 0.1f);
    // Two equal maxima on a 0.1 background. At about 10° they are closer than the 25° separation
    // and collapse to one peak; at about 30° both stay. Either way the lower index comes first.
    odf[a] = odf[b] = 1.0f;
    const auto p = SpherePeakFinder::shared_dsistudio_odf8().find_peaks(odf);
    ASSERT_EQ(p.size(), target < 25 ? 1u : 2u) << target;
    EXPECT_EQ(p[0].direction, hemi[a]);
  }
}

TEST(Peaks, RowsGiveTheFixelLayout) {
  const std::vector<Direction> v = {unit(1, 0, 0), unit(0, 1, 0), unit(0, 0, 1)};
  const std::vector<float> rows = {1, 0.8f, 0, /**/ 0, 0, 0, /**/ 0, 0, 2};
  // Three rows of three amplitudes. Offsets mark each row's first peak in the flat outputs, so row
  // 1, all zeros, owns the empty range [2, 2) and row 2 holds only its value 2 at z.
  const auto out = loose(v, {5, 0.5f, 25.0f}).find_peaks_rows(rows, 3);
  EXPECT_EQ(out.offsets, (std::vector<std::uint32_t>{0, 2, 2, 3}));
  EXPECT_EQ(out.amplitudes, (std::vector<float>{1.0f, 0.8f, 2.0f}));
  EXPECT_EQ(out.directions[2], v[2]);
}

TEST(Peaks, ShRefinementFindsTheFibreAxis) {
  const auto basis = ShBasisKind::tournier(8);
  const auto& f = SpherePeakFinder::shared_dsistudio_odf8();
  const Direction axes[] = {unit(0.31, -0.52, 0.79), unit(1, 0.2, 0.05), unit(0.01, 0.02, 1), unit(-0.6, 0.7, 0.3)};
  for (const auto& u : axes) {
    const auto c = fibre_sh(u);
    // Peaks are seeded from the hemisphere samples and then refined on the coefficients. The 0.1°
    // bound is finer than the spacing of the vertices, so it exercises the refinement.
    const auto peaks = f.find_peaks_with_sh(sample_hemisphere(c), c, basis);
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_LT(angle_deg(peaks[0].direction, u), 0.1);
    // Starting at the exact maximum stays there.
    const auto [d, amp] = SpherePeakFinder::refine_with_sh(u, c, basis);
    // Converted to radians, the drift away from an exact maximum must stay under 1e-4.
    EXPECT_LT(angle_deg(d, u) * M_PI / 180.0, 1e-4);
    EXPECT_GT(amp, 0.0f);
  }
  // A refined amplitude of zero removes the peak.
  const auto odf = sample_hemisphere(fibre_sh(axes[0]));
  // The samples still show a peak, but refining on all-zero coefficients gives amplitude zero, and
  // such a peak is dropped.
  EXPECT_TRUE(f.find_peaks_with_sh(odf, std::vector<float>(45, 0.0f), basis).empty());
}

TEST(IntegrationWeightsTest, OdfHemisphereIntegratesPolynomialsExactly) {
  // The 321 upper-vertex weights integrate even functions over the whole sphere: they sum to 4π
  // and reproduce the full-sphere moments below.
  const auto W = IntegrationWeights::dsistudio_odf8_hemisphere();
  const auto w = W.weights();
  const auto hemi = odf8::hemisphere();
  ASSERT_EQ(w.size(), 321u);
  double sum = 0, z2 = 0, x2y2 = 0;
  for (std::size_t i = 0; i < 321; ++i) {
    sum += w[i];
    z2 += w[i] * double(hemi[i][2]) * hemi[i][2];
    x2y2 += w[i] * double(hemi[i][0]) * hemi[i][0] * hemi[i][1] * hemi[i][1];
  }
  EXPECT_NEAR(sum, 4 * M_PI, 1e-4);
  EXPECT_NEAR(z2, 4 * M_PI / 3, 1e-4);       // ∫ z² dΩ
  EXPECT_NEAR(x2y2, 4 * M_PI / 15, 1e-4);    // ∫ x²y² dΩ
  // Y00 integrates to √(4π).
  EXPECT_NEAR(sum * 0.28209479177387814, std::sqrt(4 * M_PI), 1e-4);

  const auto uniform = IntegrationWeights::uniform(321);
  const auto u = uniform.weights();
  EXPECT_EQ(u.size(), 321u);
  // uniform(n) gives each of n points 4π/n, computed in float; 4π/321 ≈ 0.0391476.
  EXPECT_EQ(u[0], 12.566371f / 321.0f);
  EXPECT_NEAR(u[7], 0.039147574f, 1e-9f);
  EXPECT_TRUE(IntegrationWeights::uniform(0).weights().empty());
  // With no points, uniform yields no weights and solve's result converts to false.
  EXPECT_FALSE(IntegrationWeights::solve(0, 1, {}));
}

class FmlsTest : public ::testing::Test {
 protected:
  static const IntegrationWeights& weights() {
    // Built once on first use and reused by every test in the fixture.
    static const IntegrationWeights w = IntegrationWeights::dsistudio_odf8_hemisphere();
    return w;
  }
  static Fmls segmenter(float merge_ratio = 1.0f) {
    // The adjacency folds the full triangulation onto the 321 upper vertices. The options leave
    // the first two values at 0 and set only the merge ratio, whose default 1.0 is the strict
    // setting below.
    return Fmls(odf8::hemisphere(), hemisphere_adjacency(odf8::VERTICES_RAS(), odf8::FACES()), weights(),
                {0.0f, 0.0f, merge_ratio});
  }
};

TEST_F(FmlsTest, NothingFromZeroNegativeOrMissizedOdfs) {
  Fmls f = segmenter();
  EXPECT_TRUE(f.segment(std::vector<float>(321, 0.0f)).empty());
  EXPECT_TRUE(f.segment(std::vector<float>(321, -1.0f)).empty());
  // A sample count other than 321 gives no lobes.
  EXPECT_TRUE(f.segment(std::vector<float>(320, 1.0f)).empty());
}

TEST_F(FmlsTest, SingleLobeIntegralAndAxialMean) {
  Fmls f = segmenter();
  const Direction u = unit(0.2, 0.4, 0.9);
  auto odf = sample_hemisphere(fibre_sh(u));
  // Negative samples are clipped to zero, so only the one positive lobe remains.
  for (float& a : odf) a = std::max(a, 0.0f);
  const auto lobes = f.segment(odf);
  ASSERT_EQ(lobes.size(), 1u);
  const Lobe& l = lobes[0];
  double integral = 0;
  // The lobe integral is the sum of |amplitude × weight| over the lobe's vertices.
  for (std::uint32_t v : l.vertices) integral += std::abs(double(odf[v]) * weights().weights()[v]);
  EXPECT_NEAR(l.integral, integral, 1e-5 * integral);
  EXPECT_LT(angle_deg(l.mean_direction, u), 1.0);
  EXPECT_EQ(l.peak_value, *std::max_element(odf.begin(), odf.end()));
  EXPECT_EQ(odf[l.peak_vertex], l.peak_value);
  // Every positive sample belongs to the lobe exactly once.
  auto sorted = l.vertices;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
  // With nothing merged away, the lobe's vertices are exactly the positive samples.
  EXPECT_EQ(sorted.size(), std::count_if(odf.begin(), odf.end(), [](float a) { return a > 0; }));
}

TEST_F(FmlsTest, TwoFibresGiveTwoLobesAlongThem) {
  Fmls f = segmenter();
  for (double sep : {60.0, 75.0, 90.0}) {
    const double s = sep * M_PI / 180;
    const Direction u1 = unit(0.3, 0.1, 0.95);
    // u2: u1 rotated by `sep` about an axis perpendicular to it.
    const double p[3] = {0.1 * 0.95 - 0.95 * 0.0, 0.95 * 0.3 - 0.3 * 0.95 + 0.5, -0.1 * 0.3};
    // Gram–Schmidt subtracts p's component along u1 and normalises, giving a unit vector
    // perpendicular to u1 to rotate towards.
    const Direction perp = unit(p[0] - (p[0] * u1[0] + p[1] * u1[1] + p[2] * u1[2]) * u1[0],
                                p[1] - (p[0] * u1[0] + p[1] * u1[1] + p[2] * u1[2]) * u1[1],
                                p[2] - (p[0] * u1[0] + p[1] * u1[1] + p[2] * u1[2]) * u1[2]);
    const Direction u2 = unit(std::cos(s) * u1[0] + std::sin(s) * perp[0], std::cos(s) * u1[1] + std::sin(s) * perp[1],
                              std::cos(s) * u1[2] + std::sin(s) * perp[2]);
    ASSERT_NEAR(angle_deg(u1, u2), sep, 0.01);
    // The second fibre is scaled by 0.7, so lobe 0 should follow u1 and carry the larger integral.
    auto c1 = fibre_sh(u1, 1.0f), c2 = fibre_sh(u2, 0.7f);
    for (std::size_t k = 0; k < 45; ++k) c1[k] += c2[k];
    auto odf = sample_hemisphere(c1);
    const auto lobes = f.segment(odf);
    ASSERT_GE(lobes.size(), 2u) << sep;
    EXPECT_LT(angle_deg(lobes[0].mean_direction, u1), 5.0) << sep;
    EXPECT_LT(angle_deg(lobes[1].mean_direction, u2), 5.0) << sep;
    EXPECT_GT(lobes[0].integral, lobes[1].integral);
    // A third lobe is allowed only if its integral is under 5% of the second's.
    if (lobes.size() > 2) {
      EXPECT_LT(lobes[2].integral, 0.05f * lobes[1].integral) << sep;
    }
  }
}

TEST_F(FmlsTest, HighSaddleMergesBelowTheRatio) {
  // Two fibres 50° apart: the saddle between them is well above half the smaller peak.
  const double s = 50 * M_PI / 180;
  const Direction u1 = unit(0, 0, 1), u2 = unit(std::sin(s), 0, std::cos(s));
  auto c1 = fibre_sh(u1), c2 = fibre_sh(u2, 0.9f);
  for (std::size_t k = 0; k < 45; ++k) c1[k] += c2[k];
  auto odf = sample_hemisphere(c1);
  for (float& a : odf) a = std::max(a, 0.0f);
  // Ratio 1.0 keeps both peaks apart. Ratio 0.5 merges them, since the saddle exceeds half the
  // smaller peak.
  Fmls strict = segmenter(1.0f), loose_merge = segmenter(0.5f);
  const auto kept_apart = strict.segment(odf);
  const auto merged = loose_merge.segment(odf);
  ASSERT_EQ(merged.size(), 1u);
  ASSERT_EQ(kept_apart.size(), 2u);
  // Merging joins the two vertex sets without changing any sample, so the merged integral is the
  // sum of the two.
  EXPECT_NEAR(merged[0].integral, kept_apart[0].integral + kept_apart[1].integral, 1e-4 * merged[0].integral);
  // Scratch reuse: the same segmenter gives the same answer twice.
  const auto again = loose_merge.segment(odf);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].vertices, merged[0].vertices);
}

TEST(HemisphereAdjacency, FoldsOntoTheFirstHalf) {
  const auto adj = hemisphere_adjacency(odf8::VERTICES_RAS(), odf8::FACES());
  ASSERT_EQ(adj.size(), 321u);
  for (std::size_t i = 0; i < adj.size(); ++i) {
    EXPECT_GE(adj[i].size(), 5u) << i;  // rim vertices too keep a full ring once folded
    for (std::uint32_t j : adj[i]) {
      ASSERT_LT(j, 321u);
      // No vertex lists itself. Each neighbour is an upper vertex within 12°, which bounds the
      // edge length after folding.
      EXPECT_NE(j, i);
      EXPECT_LT(angle_deg(odf8::hemisphere()[i], odf8::hemisphere()[j]), 12.0);
    }
  }
  // A single vertex with no faces yields an empty adjacency, not one empty list.
  EXPECT_TRUE(hemisphere_adjacency(std::vector<Direction>{{0, 0, 1}}, {}).empty());
}

}  // namespace
