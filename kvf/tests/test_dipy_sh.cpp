// SH derivatives against central differences and against the independent Tournier
// evaluation; basis conversion identities. dipy itself is the oracle in the Python suite.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kvf/sphere/dipy_sh.hpp"
#include "kvf/sphere/legendre.hpp"

namespace {

using namespace kvf;

// Draws n standard-normal floats from a Mersenne Twister seeded with `seed`, so each run sees the
// same coefficients; the callers pass lmax or a small constant as the seed.
std::vector<float> random_coefficients(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<float> c(n);
  for (float& v : c) v = g(rng);
  return c;
}

TEST(DipySh, LegendreTableEqualsTheStandardLibrarysFunctions) {
  // std::assoc_legendre has no Condon–Shortley phase and no normalisation.
  for (double x : {-1.0, -0.73, 0.0, 0.2, 0.999, 1.0}) {
    // The table is read through alf_index(l, m) for every 0 ≤ m ≤ l ≤ 12, at both endpoints x = ±1
    // as well as inside.
    const auto P = normalized_alf(12, x);
    for (std::uint32_t m = 0; m <= 12; ++m) {
      for (std::uint32_t l = m; l <= 12; ++l) {
        // The orthonormal factor sqrt((2l+1)/(4π)·(l−m)!/(l+m)!), with k! taken as tgamma(k+1);
        // for l = 2, m = 1 it is sqrt(5/(4π)/6), and the tolerance grows with the size of the
        // expected value.
        const double norm = std::sqrt((2.0 * l + 1) / (4 * M_PI) * std::tgamma(l - m + 1.0) / std::tgamma(l + m + 1.0));
        const double want = norm * std::assoc_legendre(l, m, x);
        EXPECT_NEAR(P[alf_index(l, m)], want, 1e-13 * (1 + std::abs(want))) << "l=" << l << " m=" << m << " x=" << x;
      }
    }
  }
}

TEST(DipySh, DerivativesEqualCentralDifferences) {
  const double h = 1e-5;
  const ShBasisKind kinds[] = {ShBasisKind::tournier(8), ShBasisKind::tournier(2),
                               {ShBasisKind::Family::Descoteaux, false, true, 6},
                               {ShBasisKind::Family::Descoteaux, true, false, 5}};
  std::mt19937 rng(3);
  // θ stays 0.05 away from both poles because the φ differences below are divided by sin θ.
  std::uniform_real_distribution<double> th(0.05, M_PI - 0.05), ph(-M_PI, M_PI);
  for (const auto& kind : kinds) {
    const auto c = random_coefficients(kind.count(), kind.lmax);
    for (int trial = 0; trial < 20; ++trial) {
      const double t = th(rng), p = ph(rng), s = std::sin(t);
      auto D = [&](double tt, double pp) { return ShBasisKind::derivatives(kind, c, tt, pp); };
      const auto d = D(t, p);
      // Six evaluations per point: the centre and a ±h step in each of θ and φ.
      const auto tp = D(t + h, p), tm = D(t - h, p), pp = D(t, p + h), pm = D(t, p - h);
      // The layout checked here: term 1 is ∂θ of the value, term 2 its φ-derivative over sin θ,
      // terms 3 and 4 the same two derivatives of term 1, and term 5 the φ-derivative of term 2
      // over sin θ.
      const double fd[6] = {d[0],
                            (tp[0] - tm[0]) / (2 * h),
                            (pp[0] - pm[0]) / (2 * h * s),
                            (tp[1] - tm[1]) / (2 * h),
                            (pp[1] - pm[1]) / (2 * h * s),
                            (pp[2] - pm[2]) / (2 * h * s)};
      // k starts at 1 since fd[0] copies the value itself and has nothing to compare.
      for (int k = 1; k < 6; ++k) EXPECT_NEAR(d[k], fd[k], 1e-6 * (1 + std::abs(fd[k]))) << "term " << k;
    }
  }
}

TEST(DipySh, TournierAmplitudeEqualsTheAmplitudeMatrix) {
  // 45 coefficients match the lmax 8 amplitude matrix that sh2amp_cart builds below.
  const auto c = random_coefficients(45, 1);
  std::mt19937 rng(4);
  std::normal_distribution<double> g;
  for (int trial = 0; trial < 30; ++trial) {
    double v[3] = {g(rng), g(rng), g(rng)};
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const Direction dir = {float(v[0] / n), float(v[1] / n), float(v[2] / n)};
    const auto A = sh2amp_cart(std::span<const Direction>(&dir, 1), 8);
    double want = 0;
    for (std::size_t j = 0; j < 45; ++j) want += double(A.values[j]) * c[j];
    // Polar angle from z and azimuth from atan2(y, x); the 2e-5 tolerance absorbs the float
    // direction and float matrix.
    const double theta = std::acos(double(dir[2])), phi = std::atan2(double(dir[1]), double(dir[0]));
    EXPECT_NEAR(ShBasisKind::derivatives(ShBasisKind::tournier(8), c, theta, phi)[0], want, 2e-5);
  }
}

TEST(DipySh, PoleRule) {
  const auto c = random_coefficients(45, 9);
  const auto kind = ShBasisKind::tournier(8);
  // θ exactly 0 exercises the pole branch, where the two highest φ terms must come out as exact
  // zeros.
  const auto at_pole = ShBasisKind::derivatives(kind, c, 0.0, 0.7);
  EXPECT_EQ(at_pole[4], 0.0);
  EXPECT_EQ(at_pole[5], 0.0);
  // The φ term is the limit of the off-pole value.
  const auto near = ShBasisKind::derivatives(kind, c, 2e-4, 0.7);
  EXPECT_NEAR(at_pole[2], near[2], 1e-2 * (1 + std::abs(near[2])));
  EXPECT_NEAR(at_pole[0], near[0], 1e-3);
}

TEST(DipySh, IdentityConversionIsTheIdentity) {
  const Matrix3 I = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (const char* name : {"tournier07", "descoteaux07_legacy"}) {
    // Same source and target basis with the identity rotation must give the 45 × 45 row-major
    // identity for both names.
    const auto T = sh_reorient_matrix(8, name, name, false, I);
    ASSERT_EQ(T.size(), 45u * 45u);
    for (std::size_t i = 0; i < 45; ++i) {
      for (std::size_t j = 0; j < 45; ++j) EXPECT_NEAR(T[i * 45 + j], i == j ? 1.0 : 0.0, 1e-5) << name;
    }
  }
  // A rotation about z by 90° twice equals the 180° one; the matrices compose.
  const Matrix3 R90 = {0, -1, 0, 1, 0, 0, 0, 0, 1}, R180 = {-1, 0, 0, 0, -1, 0, 0, 0, 1};
  const auto A = sh_reorient_matrix(6, "tournier07", "tournier07", false, R90);
  const auto B = sh_reorient_matrix(6, "tournier07", "tournier07", false, R180);
  // 28 coefficients for lmax 6; A·A is formed row-major and compared entry by entry with B.
  const std::size_t n = 28;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < n; ++k) s += A[i * n + k] * A[k * n + j];
      EXPECT_NEAR(s, B[i * n + j], 1e-5);
    }
  }
}

TEST(DipySh, ApplyRowsInPlace) {
  // T is the row-major 2 × 2 matrix [[0, 1], [2, 0]] applied to each 2-value row: (1, 2) becomes
  // (0·1 + 1·2, 2·1 + 0·2) = (2, 2), then (3, 4) → (4, 6) and (5, 6) → (6, 10).
  const std::vector<double> T = {0, 1, 2, 0};
  std::vector<float> rows = {1, 2, 3, 4, 5, 6};
  apply_sh_matrix_rows(T, rows);
  EXPECT_EQ(rows, (std::vector<float>{2, 2, 4, 6, 6, 10}));
}

TEST(DipySh, LegacyAndCurrentDifferOnlyInOddNegativeOrders) {
  const auto cur = sh_row(6, true, false, 0.9, 2.1);
  const auto leg = sh_row(6, true, true, 0.9, 2.1);
  std::size_t j = 0;
  // The flat index j runs over every (l, m) with −l ≤ m ≤ l, by l and then m, so odd l are
  // included.
  for (int l = 0; l <= 6; ++l) {
    for (int m = -l; m <= l; ++m, ++j) {
      // Only odd negative orders flip sign; every other entry must be bit-identical.
      if (m < 0 && (-m) % 2 == 1) {
        EXPECT_EQ(leg[j], -cur[j]) << l << "," << m;
      } else {
        EXPECT_EQ(leg[j], cur[j]) << l << "," << m;
      }
    }
  }
}

}  // namespace
