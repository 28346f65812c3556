// SHORE → Tournier ODF projection: υ(n, l) against dipy's analytical ODF, the matrix
// structure, the SH translation checked by evaluating both bases, zonal factors, argument
// checks, and the two volume loops.
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "core/shore/basis.hpp"
#include "core/error.hpp"
#include "core/shore/odf.hpp"
#include "core/shore/predict.hpp"
#include "kvf/sphere/mrtrix_sh.hpp"

namespace {

using taloqen::ShoreBasis;
using taloqen::ShoreIndex;
constexpr double kPi = std::numbers::pi;

// One reference value: dipy's only non-zero ODF SH coefficient, at (l, 0), for the unit SHORE
// coefficient (n, l, 0).
struct DipyOdf {
  std::uint32_t n, l;
  double value;
};
// Peer: dipy 1.12 ShoreFit(ShoreModel(gtab, radial_order=16, zeta=700), c).odf_sh() with c
// the unit coefficient of (n, l, m = 0); `value` is its only non-zero SH coefficient, (l, 0).
const DipyOdf kDipyOdf[] = {
    {0, 0, 0.00087843399302902801},
    {1, 0, 0.0010758575278183372},
    {2, 0, 0.0012028452831533362},
    {3, 0, 0.0012992213967366255},
    {4, 0, 0.0013780323898426885},
    {5, 0, 0.0014452925635320714},
    {6, 0, 0.0015043081943929791},
    {7, 0, 0.001557106913380617},
    {8, 0, 0.0016050290685619437},
    {2, 2, -0.0013608640902975629},
    {3, 2, -0.0010911186805408453},
    {4, 2, -0.0013942072029133022},
    {5, 2, -0.0013206896813612163},
    {6, 2, -0.0014991766420794743},
    {7, 2, -0.0014669157029535422},
    {8, 2, -0.0015936472915456985},
    {9, 2, -0.0015777723863873124},
    {4, 4, 0.0017145275957549998},
    {5, 4, 0.0010966155348792852},
    {6, 4, 0.0015714232019846993},
    {7, 4, 0.0013304837043981862},
    {8, 4, 0.0016205999391644354},
    {9, 4, 0.0014783590176177942},
    {10, 4, 0.0016865723238336794},
    {6, 6, -0.0020072640040414997},
    {7, 6, -0.0010994237738816701},
    {8, 6, -0.0017332213091582691},
    {9, 6, -0.0013361094004176067},
    {10, 6, -0.0017369980373350593},
    {11, 6, -0.001485515054009081},
    {8, 8, 0.0022625954603129272},
    {9, 8, 0.0011011243530479255},
    {10, 8, 0.0018822327601417913},
    {11, 8, 0.0013397645346492645},
    {12, 8, 0.0018477069323891153},
    {10, 10, -0.0024919719205353285},
    {11, 10, -0.0011022636439404132},
    {12, 10, -0.0020208166805574281},
    {13, 10, -0.0013423311675475262},
    {12, 12, 0.0027019827372569576},
    {13, 12, 0.0011030798333480226},
    {14, 12, 0.0021507862182433882},
    {14, 14, -0.0028968295615285208},
    {15, 14, -0.001103693166636084},
    {16, 16, 0.0030793853825385677},
};

// Every reference entry, n up to 16 and l up to 16, must give the same ratio of υ to dipy's value,
// to a relative 1e-11.
TEST(ShoreOdf, UpsilonIsDipysAnalyticalOdfTimesAConstant) {
  // dipy normalises its ODF differently; the ratio is 2·(4π²)^(3/4) for every (n, l).
  const double ratio = 2 * std::pow(4 * kPi * kPi, 0.75);
  for (const DipyOdf& d : kDipyOdf) {
    // The same ζ = 700 that produced the reference table.
    const double ours = taloqen::shore_odf_upsilon(d.n, d.l, 700.0);
    EXPECT_NEAR(ours / d.value, ratio, 1e-11 * ratio) << "n=" << d.n << " l=" << d.l;
  }
}

// For three ζ values, υ(0, 0) must match the closed form, and the order-0 projection must be the
// 1×1 matrix holding that value.
TEST(ShoreOdf, UpsilonClosedFormAtOrigin) {
  for (double zeta : {1.0, 700.0, 1234.5}) {
    // υ(0,0) = 2^(3/2)·sqrt(2Γ(3/2))/ζ^(3/4), Γ(3/2) = √π/2.
    const double expect = std::pow(2.0, 1.5) * std::sqrt(std::sqrt(kPi)) / std::pow(zeta, 0.75);
    EXPECT_NEAR(taloqen::shore_odf_upsilon(0, 0, zeta), expect, 1e-14 * expect);
    // A radial-order-0 basis has one column, and lmax 0 has one SH row.
    const Eigen::MatrixXd M = taloqen::shore_to_tournier_sh_matrix(ShoreBasis(0, zeta), 0);
    ASSERT_EQ(M.rows(), 1);
    ASSERT_EQ(M.cols(), 1);
    EXPECT_NEAR(M(0, 0), expect, 1e-14 * expect);
  }
  // Terminating series: ₂F₁(0, ·; ·; 2) = 1 and ₂F₁(−1, 3/2; 3/2; 2) = 1 − 2.
  EXPECT_EQ(taloqen::shore_odf_hyp2f1(4, 4), 1.0);
  EXPECT_EQ(taloqen::shore_odf_hyp2f1(1, 0), -1.0);
}

// Each column of the projection has exactly one non-zero entry, placed at Tournier row l(l+1)/2 −
// m with magnitude υ(n, l); lower lmax gives the top rows of the lmax 8 matrix.
TEST(ShoreOdf, MatrixHasOneEntryPerColumnAtLMinusM) {
  const ShoreBasis basis(8, 700.0);
  const Eigen::MatrixXd M8 = taloqen::shore_to_tournier_sh_matrix(basis, 8);
  // 45 = (8 + 1)(8 + 2)/2 SH coefficients for lmax 8, and 145 SHORE columns at order 8.
  ASSERT_EQ(M8.rows(), 45);
  ASSERT_EQ(M8.cols(), 145);
  for (std::uint32_t lmax : {0u, 2u, 4u, 6u, 8u}) {
    const Eigen::MatrixXd M = taloqen::shore_to_tournier_sh_matrix(basis, lmax);
    const Eigen::Index n_sh = static_cast<Eigen::Index>(kvf::sh_count(lmax));
    ASSERT_EQ(M.rows(), n_sh);
    // Exact equality: truncating lmax only drops rows and never changes an entry.
    EXPECT_EQ(M, M8.topRows(n_sh)) << "lmax " << lmax;
    for (std::size_t k = 0; k < basis.size(); ++k) {
      const ShoreIndex& ix = basis.indices()[k];
      const auto col = M.col(static_cast<Eigen::Index>(k));
      // Columns whose degree exceeds lmax have no row to land in and must be entirely zero.
      if (ix.l > lmax) {
        EXPECT_EQ(col.cwiseAbs().maxCoeff(), 0.0);
        continue;
      }
      // Row index for (l, −m): l = 2, m = 1 gives 3 − 1 = 2, and l = 2, m = −2 gives row 5.
      const Eigen::Index row = static_cast<Eigen::Index>(ix.l * (ix.l + 1) / 2) - ix.m;
      // Only the magnitude is pinned here; the sign is checked by evaluation in the next test.
      EXPECT_EQ(std::abs(col[row]), std::abs(taloqen::shore_odf_upsilon(ix.n, ix.l, 700.0)));
      EXPECT_EQ((col.array() != 0.0).count(), 1) << "k=" << k;
    }
  }
}

TEST(ShoreOdf, EachColumnIsUpsilonTimesItsShoreAngularFunction) {
  // Evaluated on directions, the Tournier SH expansion of column (n, l, m) must equal
  // υ(n, l)·Y_l^m of the SHORE basis: this pins the m → −m flip and the sign s(m).
  const ShoreBasis basis(6, 700.0);
  const Eigen::MatrixXd M = taloqen::shore_to_tournier_sh_matrix(basis, 6);
  // A fixed seed keeps the five random directions the same on every run.
  std::mt19937 rng(5);
  std::normal_distribution<double> g;
  for (int t = 0; t < 5; ++t) {
    // Normalising three Gaussian samples gives a direction uniform on the sphere.
    double v[3] = {g(rng), g(rng), g(rng)};
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // The direction is stored as floats, which is why the comparison below uses a 1e-6 relative
    // tolerance.
    const kvf::Direction dir = {float(v[0] / len), float(v[1] / len), float(v[2] / len)};
    const kvf::AmplitudeMatrix T = kvf::sh2amp_cart(std::vector<kvf::Direction>{dir}, 6);
    // Azimuth φ and polar angle θ of the same direction, for the SHORE angular function.
    const double phi = std::atan2(double(dir[1]), double(dir[0]));
    const double theta = std::acos(double(dir[2]));
    for (std::size_t k = 0; k < basis.size(); ++k) {
      const ShoreIndex& ix = basis.indices()[k];
      double sh = 0;
      // Evaluates the Tournier expansion of column k at the direction: the dot product of the
      // column with that direction's SH values.
      for (Eigen::Index r = 0; r < M.rows(); ++r) sh += M(r, static_cast<Eigen::Index>(k)) * T(0, static_cast<std::size_t>(r));
      // The block is ordered m = −l … l, so entry l + m selects Y_l^m.
      const double y = taloqen::brainsuite_sh_block(ix.l, phi, theta)[ix.l + ix.m];
      const double u = taloqen::shore_odf_upsilon(ix.n, ix.l, 700.0);
      EXPECT_NEAR(sh, u * y, 1e-6 * std::abs(u)) << "k=" << k << " dir " << t;
    }
  }
}

// Per-coefficient factors: the l = 0 coefficient gets r[0]·√(4π), each of the five l = 2
// coefficients gets r[1]·√(4π/5), and degrees beyond the response's length get zero.
TEST(ShoreOdf, ZonalFactors) {
  const std::vector<double> r1 = {1.0};
  const std::vector<double> f2 = taloqen::zonal_factors_per_coeff(r1, 2);
  // lmax 2 has six SH coefficients; the one-entry response covers only l = 0.
  ASSERT_EQ(f2.size(), 6u);
  EXPECT_NEAR(f2[0], std::sqrt(4 * kPi), 1e-15);
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(f2[i], 0.0);
  const std::vector<double> r2 = {2.0, 0.5};
  const std::vector<double> f4 = taloqen::zonal_factors_per_coeff(r2, 4);
  // lmax 4 has 15 coefficients: one at l = 0, five at l = 2 (indices 1 to 5), nine at l = 4
  // (indices 6 to 14).
  ASSERT_EQ(f4.size(), 15u);
  EXPECT_NEAR(f4[0], 2 * std::sqrt(4 * kPi), 1e-15);
  for (std::size_t i = 1; i <= 5; ++i) EXPECT_NEAR(f4[i], 0.5 * std::sqrt(4 * kPi / 5), 1e-15);
  for (std::size_t i = 6; i < 15; ++i) EXPECT_EQ(f4[i], 0.0);
}

// Each case either passes or throws an error of kind Other with the exact text; when both lmax and
// channel count are wrong, the lmax message wins.
TEST(ShoreOdf, ArgumentChecks) {
  struct Case {
    std::uint32_t N, lmax;
    std::size_t channels;
    const char* message;  // nullptr: accepted
  };
  // lmax must be even and at most the radial order; the channel count must equal the basis size
  // (72 at order 6, 29 at order 4).
  const Case cases[] = {
      {6, 3, 72, "lmax must be even and ≤ radial_order (6), got 3"},
      {6, 8, 72, "lmax must be even and ≤ radial_order (6), got 8"},
      {6, 8, 73, "lmax must be even and ≤ radial_order (6), got 8"},  // lmax is checked first
      {6, 6, 73, "coefficients have 73 channels but a radial-order-6 SHORE basis has 72"},
      {4, 0, 28, "coefficients have 28 channels but a radial-order-4 SHORE basis has 29"},
      {6, 6, 72, nullptr},
      {6, 0, 72, nullptr},
  };
  for (const Case& c : cases) {
    if (c.message == nullptr) {
      EXPECT_NO_THROW(taloqen::check_odf_args(c.N, c.lmax, c.channels));
      continue;
    }
    try {
      taloqen::check_odf_args(c.N, c.lmax, c.channels);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const taloqen::TaloqenError& e) {
      EXPECT_EQ(e.kind(), taloqen::ErrorKind::Other);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A (3, 2, 2, K) coefficient volume with two all-zero voxels.
kvf::NdArray<float> small_volume(std::size_t K) {
  // Coefficients are stored with the channel index fastest, so voxel v's channel k lives at v·K +
  // k.
  kvf::NdArray<float> c({3, 2, 2, K});
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  for (float& x : c.data) x = u(rng);
  // Voxels 1 and 9 of the 12 are zeroed so the volume loops' zero-voxel handling is exercised.
  for (std::size_t voxel : {1u, 9u})
    for (std::size_t k = 0; k < K; ++k) c.data[voxel * K + k] = 0.0f;
  return c;
}

// Each voxel's output must equal the design matrix times its coefficient vector, converted to
// float and compared exactly.
TEST(ShorePredict, PredictionIsDesignTimesCoefficientsAndSkipsZeroVoxels) {
  const ShoreBasis basis(4, 700.0);
  // Four volumes: one b = 0 and three weighted, including the unit direction (0, 0.6, 0.8).
  const auto table = taloqen::GradientTable::make({0, 1000, 2000, 2000}, {{0, 0, 0}, {1, 0, 0}, {0, 0.6, 0.8}, {0, 1, 0}}, 0.04, 0.01);
  Eigen::MatrixXd phi = basis.design_matrix(table);
  const kvf::NdArray<float> coef = small_volume(basis.size());
  const kvf::NdArray<float> out = taloqen::synthesize_volume(phi, coef);
  ASSERT_EQ(out.shape, (std::vector<std::size_t>{3, 2, 2, 4}));
  for (std::size_t voxel = 0; voxel < 12; ++voxel) {
    Eigen::VectorXd c(static_cast<Eigen::Index>(basis.size()));
    // Rebuilds the voxel's coefficient vector in double from the flattened channel-fastest layout.
    for (std::size_t k = 0; k < basis.size(); ++k) c[static_cast<Eigen::Index>(k)] = coef.data[voxel * basis.size() + k];
    const Eigen::VectorXd s = phi * c;
    for (std::size_t v = 0; v < 4; ++v) EXPECT_EQ(out.data[voxel * 4 + v], static_cast<float>(s[static_cast<Eigen::Index>(v)]));
  }
  // Zero voxels are skipped, not computed: a NaN in the design reaches only the others.
  phi(2, 3) = std::nan("");
  const kvf::NdArray<float> nan_out = taloqen::synthesize_volume(phi, coef);
  for (std::size_t voxel = 0; voxel < 12; ++voxel) {
    const float v = nan_out.data[voxel * 4 + 2];
    // Only the two zeroed voxels stay at exactly 0, which shows they were not multiplied at all.
    if (voxel == 1 || voxel == 9) {
      EXPECT_EQ(v, 0.0f);
    } else {
      EXPECT_TRUE(std::isnan(v)) << voxel;
    }
  }
}

// The same coefficients are projected in arenas of one and two threads, and the outputs must be
// bit-identical.
TEST(ShoreOdfVolume, ResultsDoNotDependOnThreadCount) {
  const ShoreBasis basis(6, 700.0);
  const Eigen::MatrixXd M = taloqen::shore_to_tournier_sh_matrix(basis, 6);
  // 102 voxels of random coefficients, with the channel count equal to the order-6 basis size.
  kvf::NdArray<float> coef({17, 3, 2, basis.size()});
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  for (float& x : coef.data) x = u(rng);
  kvf::NdArray<float> one, two;
  tbb::task_arena(1).execute([&] { one = taloqen::odf_sh_volume(M, coef); });
  tbb::task_arena(2).execute([&] { two = taloqen::odf_sh_volume(M, coef); });
  EXPECT_EQ(one.data, two.data);
}

// Voxels with mask value 0 must be zero, and the rest must equal the unmasked run exactly.
TEST(ShoreOdfVolume, HonoursMask) {
  const ShoreBasis basis(4, 700.0);
  const Eigen::MatrixXd M = taloqen::shore_to_tournier_sh_matrix(basis, 4);
  const kvf::NdArray<float> coef = small_volume(basis.size());
  kvf::NdArray<std::uint8_t> mask({3, 2, 2});
  // i % 3 != 0 masks out voxels 0, 3, 6 and 9 and keeps the other eight.
  for (std::size_t i = 0; i < 12; ++i) mask.data[i] = (i % 3 != 0);
  const kvf::NdArray<float> all = taloqen::odf_sh_volume(M, coef);
  const kvf::NdArray<float> masked = taloqen::odf_sh_volume(M, coef, &mask);
  // lmax 4 gives 15 SH channels per voxel; the spatial shape is carried over from the
  // coefficients.
  ASSERT_EQ(masked.shape, (std::vector<std::size_t>{3, 2, 2, 15}));
  for (std::size_t voxel = 0; voxel < 12; ++voxel) {
    for (std::size_t j = 0; j < 15; ++j) {
      const float expect = mask.data[voxel] ? all.data[voxel * 15 + j] : 0.0f;
      EXPECT_EQ(masked.data[voxel * 15 + j], expect);
    }
  }
  // The isotropic SH term of a voxel is υ-weighted sum of its l = 0 coefficients.
  double iso = 0;
  for (std::size_t k = 0; k < basis.size(); ++k)
    if (basis.indices()[k].l == 0) iso += taloqen::shore_odf_upsilon(basis.indices()[k].n, 0, 700.0) * coef.data[4 * basis.size() + k];
  EXPECT_NEAR(all.data[4 * 15], iso, 1e-6 * std::abs(iso));

  // A mask whose spatial shape differs from the coefficients' must be rejected with both shapes in
  // the message.
  kvf::NdArray<std::uint8_t> wrong({3, 2, 3});
  try {
    taloqen::odf_sh_volume(M, coef, &wrong);
    FAIL();
  } catch (const taloqen::TaloqenError& e) {
    EXPECT_EQ(e.text(), "mask shape [3, 2, 3] does not match coefficients spatial shape [3, 2, 2]");
  }
}

}  // namespace
