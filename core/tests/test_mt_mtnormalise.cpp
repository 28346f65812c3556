// mtnormalise: a known polynomial bias recovered, the constant and outlier cases, the
// balance factors with and without `balanced`, and the validation messages in order.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/multitissue/mtnormalise.hpp"

namespace {

using taloqen::MtnormaliseOptions;
using taloqen::MtnormaliseResult;

struct Maps {
  kvf::NdArray<float> wm, gm, csf;
  kvf::NdArray<std::uint8_t> mask;
};

// A (n, n, n) grid; tissue mixtures vary voxel to voxel, their sum is `sum` times `bias`.
template <class Bias>
Maps phantom(std::size_t n, double sum, Bias bias, std::size_t r = 6) {
  Maps m{kvf::NdArray<float>({n, n, n, r}), kvf::NdArray<float>({n, n, n}), kvf::NdArray<float>({n, n, n}),
         kvf::NdArray<std::uint8_t>({n, n, n})};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::size_t x = 0; x < n; ++x)
    for (std::size_t y = 0; y < n; ++y)
      for (std::size_t z = 0; z < n; ++z) {
        const std::size_t v = (x * n + y) * n + z;
        double a = u(rng) + 0.05, b = u(rng) + 0.05, c = u(rng) + 0.05;
        const double s = a + b + c;
        const double k = sum * bias(x, y, z) / s;
        m.wm.data[v * r] = static_cast<float>(a * k);
        for (std::size_t j = 1; j < r; ++j) m.wm.data[v * r + j] = static_cast<float>(0.1 * a * k);
        m.gm.data[v] = static_cast<float>(b * k);
        m.csf.data[v] = static_cast<float>(c * k);
        m.mask.data[v] = 1;
      }
  return m;
}

double out_sum(const MtnormaliseResult& r, std::size_t v, std::size_t R = 6) {
  return static_cast<double>(r.wm.data[v * R]) + r.gm.data[v] + r.csf.data[v];
}

TEST(MtNormalise, RecoversAQuadraticBiasField) {
  const std::size_t n = 12;
  const auto bias = [n](std::size_t x, std::size_t y, std::size_t z) {
    const double u = (x - (n - 1) / 2.0) / n, v = (y - (n - 1) / 2.0) / n, w = (z - (n - 1) / 2.0) / n;
    return std::exp(0.3 * u - 0.2 * v * w + 0.25 * w * w);
  };
  Maps m = phantom(n, 2.0, bias);
  const Maps before = m;
  MtnormaliseOptions o;
  o.target_sum = 2.0;
  const MtnormaliseResult r = taloqen::mtnormalise(m.wm, m.gm, m.csf, m.mask, o);
  EXPECT_EQ(m.wm.data, before.wm.data);  // inputs untouched
  double worst_field = 0, worst_sum = 0;
  for (std::size_t x = 0; x < n; ++x)
    for (std::size_t y = 0; y < n; ++y)
      for (std::size_t z = 0; z < n; ++z) {
        const std::size_t v = (x * n + y) * n + z;
        worst_field = std::max(worst_field, std::abs(std::log(r.diagnostics.bias_field.data[v] / bias(x, y, z))));
        worst_sum = std::max(worst_sum, std::abs(out_sum(r, v) / 2.0 - 1.0));
      }
  EXPECT_LT(worst_field, 1e-4);
  EXPECT_LT(worst_sum, 1e-4);
  EXPECT_EQ(r.diagnostics.poly_coefs.size(), 20u);
  // On exact data the quartiles are rounding noise, so a few voxels fall outside the fences.
  EXPECT_GT(r.diagnostics.n_fit_voxels, n * n * n * 99 / 100);
  EXPECT_EQ(r.diagnostics.iterations, 15u);
  // Every voxel's mixture is different but the balance of a bias-only phantom is neutral.
  for (double a : r.diagnostics.balance_factors) EXPECT_NEAR(a, 1.0, 1e-4);
}

// A bias that is exactly exp of a polynomial of the fitted order, in the basis's own
// coordinates, on a grid of three different sizes with an irregular mask (partial columns, holes):
// the fit must return the generating coefficients and the field everywhere, inside the mask or
// not. Orders up to 6 and a mask where most voxels hold nothing (so the zero-weight voxels
// outnumber the rest) reach every way the normal equations are assembled.
TEST(MtNormalise, RecoversAnExactPolynomialOfEveryOrder) {
  struct Case {
    std::uint32_t order;
    double empty_share;
  };
  for (const Case c : {Case{1, 0.0}, Case{2, 0.1}, Case{4, 0.0}, Case{6, 0.0}, Case{3, 0.6}}) {
    SCOPED_TRACE(c.order);
    const std::size_t X = 13, Y = 10, Z = 17, R = 3;
    std::mt19937_64 rng(c.order + 100);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double s = (X + Y + Z) / 6.0;
    std::vector<std::array<std::uint32_t, 3>> terms;
    for (std::uint32_t a = 0; a <= c.order; ++a)
      for (std::uint32_t b = 0; a + b <= c.order; ++b)
        for (std::uint32_t k = 0; a + b + k <= c.order; ++k) terms.push_back({a, b, k});
    std::vector<double> coef(terms.size());
    for (std::size_t j = 1; j < terms.size(); ++j) coef[j] = (u(rng) - 0.5) * 0.4 / static_cast<double>(terms.size());
    const auto log_bias = [&](std::size_t x, std::size_t y, std::size_t z) {
      const double uu = (x - (X - 1) / 2.0) / s, vv = (y - (Y - 1) / 2.0) / s, ww = (z - (Z - 1) / 2.0) / s;
      double e = 0.0;
      for (std::size_t j = 0; j < terms.size(); ++j)
        e += coef[j] * std::pow(uu, terms[j][0]) * std::pow(vv, terms[j][1]) * std::pow(ww, terms[j][2]);
      return e;
    };
    Maps m{kvf::NdArray<float>({X, Y, Z, R}), kvf::NdArray<float>({X, Y, Z}), kvf::NdArray<float>({X, Y, Z}),
           kvf::NdArray<std::uint8_t>({X, Y, Z})};
    for (std::size_t x = 0; x < X; ++x)
      for (std::size_t y = 0; y < Y; ++y)
        for (std::size_t z = 0; z < Z; ++z) {
          const std::size_t v = (x * Y + y) * Z + z;
          const double dx = x / (X - 1.0) - 0.5, dy = y / (Y - 1.0) - 0.5, dz = z / (Z - 1.0) - 0.5;
          m.mask.data[v] = dx * dx + dy * dy + dz * dz < 0.3 && u(rng) > 0.1;
          if (u(rng) < c.empty_share) continue;  // nothing in this voxel
          const double a = u(rng) + 0.05, b = u(rng) + 0.05, k = u(rng) + 0.05;
          const double scale = 2.0 * std::exp(log_bias(x, y, z)) / (a + b + k);
          m.wm.data[v * R] = static_cast<float>(a * scale);
          m.gm.data[v] = static_cast<float>(b * scale);
          m.csf.data[v] = static_cast<float>(k * scale);
        }
    MtnormaliseOptions o;
    o.target_sum = 2.0;
    o.poly_order = c.order;
    const MtnormaliseResult r = taloqen::mtnormalise(m.wm, m.gm, m.csf, m.mask, o);
    ASSERT_EQ(r.diagnostics.poly_coefs.size(), terms.size());
    for (std::size_t j = 0; j < terms.size(); ++j) EXPECT_NEAR(r.diagnostics.poly_coefs[j], coef[j], 2e-5) << j;
    double worst = 0.0;
    for (std::size_t x = 0; x < X; ++x)
      for (std::size_t y = 0; y < Y; ++y)
        for (std::size_t z = 0; z < Z; ++z)
          worst = std::max(worst, std::abs(std::log(r.diagnostics.bias_field.data[(x * Y + y) * Z + z]) -
                                           log_bias(x, y, z)));
    EXPECT_LT(worst, 1e-4);
  }
}

TEST(MtNormalise, ConstantMapsAtTheTargetComeBackUnchanged) {
  // Mixtures differ voxel to voxel (so the balance is identifiable) but every sum is 3.
  Maps m = phantom(6, 3.0, [](auto...) { return 1.0; });
  MtnormaliseOptions o;
  o.target_sum = 3.0;
  o.balanced = true;
  const MtnormaliseResult r = taloqen::mtnormalise(m.wm, m.gm, m.csf, m.mask, o);
  for (float f : r.diagnostics.bias_field.data) EXPECT_NEAR(f, 1.0f, 1e-6f);
  for (std::size_t v = 0; v < m.gm.size(); ++v) {
    EXPECT_NEAR(r.gm.data[v], m.gm.data[v], 1e-5f);
    EXPECT_NEAR(r.wm.data[6 * v + 3], m.wm.data[6 * v + 3], 1e-5f);
  }
  for (double a : r.diagnostics.balance_factors) EXPECT_NEAR(a, 1.0, 1e-6);
  EXPECT_NEAR(r.diagnostics.mean_abs_log_residual, 0.0, 1e-6);
  EXPECT_NEAR(r.diagnostics.lognorm_scale, 1.0, 1e-6);
}

TEST(MtNormalise, OrderZeroPutsTheMedianOnTargetAndOutliersDoNotMoveIt) {
  const std::size_t n = 8;
  Maps m = phantom(n, 5.0, [](std::size_t x, std::size_t, std::size_t) { return 1.0 + 0.01 * x; });
  Maps spiked = m;
  for (std::size_t v : {3u, 77u, 200u, 411u}) {
    spiked.gm.data[v] *= 10.0f;
    spiked.csf.data[v] *= 10.0f;
    spiked.wm.data[v * 6] *= 10.0f;
  }
  MtnormaliseOptions o;
  o.poly_order = 0;
  o.target_sum = 4.0;
  o.balanced = true;
  const MtnormaliseResult a = taloqen::mtnormalise(m.wm, m.gm, m.csf, m.mask, o);
  const MtnormaliseResult b = taloqen::mtnormalise(spiked.wm, spiked.gm, spiked.csf, spiked.mask, o);
  // Counted in, the four spikes would move the log-mean by about 4·ln(10)/512 ≈ 0.018.
  EXPECT_NEAR(b.diagnostics.bias_field.data[0] / a.diagnostics.bias_field.data[0], 1.0, 1e-3);
  EXPECT_EQ(b.diagnostics.n_fit_voxels, a.diagnostics.n_fit_voxels - 4);
  std::vector<double> s;
  for (std::size_t v = 0; v < m.gm.size(); ++v) s.push_back(out_sum(a, v));
  std::nth_element(s.begin(), s.begin() + s.size() / 2, s.end());
  EXPECT_NEAR(s[s.size() / 2], 4.0, 0.01);  // one constant field: the sums spread over ±3.5%
}

TEST(MtNormalise, BalanceFactorsReportedButAppliedOnlyWhenBalanced) {
  // GM reads twice too high everywhere: the balance finds it; unbalanced output keeps ratios.
  Maps m = phantom(8, 2.0, [](auto...) { return 1.0; });
  for (float& g : m.gm.data) g *= 2.0f;
  MtnormaliseOptions o;
  o.poly_order = 1;
  const MtnormaliseResult plain = taloqen::mtnormalise(m.wm, m.gm, m.csf, m.mask, o);
  const auto& a = plain.diagnostics.balance_factors;
  EXPECT_NEAR(a[0] / a[1], 2.0, 1e-3);
  EXPECT_NEAR(a[2] / a[1], 2.0, 1e-3);
  EXPECT_NEAR(a[0] * a[1] * a[2], 1.0, 1e-9);
  for (std::size_t v = 0; v < m.gm.size(); v += 37) {
    EXPECT_NEAR(plain.gm.data[v] / plain.csf.data[v], m.gm.data[v] / m.csf.data[v], 1e-4);
  }
  o.balanced = true;
  const MtnormaliseResult bal = taloqen::mtnormalise(m.wm, m.gm, m.csf, m.mask, o);
  for (std::size_t v = 0; v < m.gm.size(); v += 37) {
    EXPECT_NEAR(bal.gm.data[v] / bal.csf.data[v], 0.5 * m.gm.data[v] / m.csf.data[v], 1e-3);
  }
}

TEST(MtNormalise, ValidationMessagesInOrder) {
  Maps m = phantom(4, 1.0, [](auto...) { return 1.0; });
  const auto msg = [](const Maps& x, MtnormaliseOptions o) -> std::string {
    try {
      taloqen::mtnormalise(x.wm, x.gm, x.csf, x.mask, o);
    } catch (const taloqen::TaloqenError& e) {
      return e.what();
    }
    return "no error";
  };
  MtnormaliseOptions o;
  Maps bad = m;
  bad.wm = kvf::NdArray<float>({4, 4, 5, 6});
  bad.gm = kvf::NdArray<float>({4, 4, 5});
  EXPECT_EQ(msg(bad, o), "mtnormalise: WM spatial dims [4, 4, 5] ≠ mask [4, 4, 4]");
  bad = m;
  bad.csf = kvf::NdArray<float>({4, 4, 5});
  bad.mask.data.assign(bad.mask.size(), 0);
  EXPECT_EQ(msg(bad, o), "mtnormalise: GM / CSF spatial dims must match mask");
  o.niter = 0;
  bad = m;
  bad.mask.data.assign(bad.mask.size(), 0);
  EXPECT_EQ(msg(bad, o), "mtnormalise: niter and balance_maxiter must be ≥ 1");
  o.niter = 1;
  EXPECT_EQ(msg(bad, o), "mtnormalise: mask contains no voxels");
  o.target_sum = 0.0;
  EXPECT_EQ(msg(m, o), "mtnormalise: target_sum must be positive, got 0");
  o.target_sum.reset();
  Maps zero = m;
  zero.wm.data.assign(zero.wm.size(), 0.0f);
  zero.gm.data.assign(zero.gm.size(), -1.0f);
  zero.csf.data.assign(zero.csf.size(), NAN);
  EXPECT_EQ(msg(zero, o), "mtnormalise: no masked voxels with positive l=0 sum");
  o.poly_order = 4000000000u;
  EXPECT_EQ(msg(m, o), "mtnormalise: poly_order 4000000000 needs more polynomial terms than the 64 masked voxels");
}

// The interquartile rule written out plainly: every r = ln(α·t / f) computed, all of them
// sorted with NaN first, the quartiles read off and every r tested against the bounds.
std::vector<std::uint8_t> rule_by_sorting(const std::vector<taloqen::Triplet>& t, const std::vector<double>& f,
                                          const std::array<double, 3>& a, double k) {
  const std::size_t n = t.size();
  std::vector<double> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = std::log((a[0] * t[i][0] + a[1] * t[i][1] + a[2] * t[i][2]) / f[i]);
  std::vector<double> sorted = r;
  std::sort(sorted.begin(), sorted.end(), [](double x, double y) {
    if (std::isnan(x)) return !std::isnan(y);
    return !std::isnan(y) && x < y;
  });
  const double nd = static_cast<double>(n);
  const double q1 = sorted[std::min(n - 1, static_cast<std::size_t>(std::floor(0.25 * nd + 0.5)))];
  const double q3 = sorted[std::min(n - 1, static_cast<std::size_t>(std::floor(0.75 * nd + 0.5)))];
  const double lo = q1 - k * (q3 - q1), hi = q3 + k * (q3 - q1);
  std::vector<std::uint8_t> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = std::isfinite(r[i]) && lo <= r[i] && r[i] <= hi ? 1 : 0;
  return w;
}

// The rule decides most voxels without a logarithm and selects the quartiles from a sampled
// bracket; every weight must still be the plain rule's, on large and small volumes, with ties,
// zero sums, NaN and infinite ratios, values lying exactly on a bound, and quartiles that are
// themselves NaN or −∞.
TEST(Mtnormalise, OutlierRuleMatchesSortingEveryResidual) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  struct Case {
    const char* name;
    std::size_t n;
    double zero_share, nan_share, tie_share;
    bool on_bound, steps;
  };
  const Case cases[] = {{"large, smooth", 40000, 0.0, 0.0, 0.0, false, false},
                        {"small, below the sample size", 37, 0.0, 0.0, 0.0, false, false},
                        {"many ties", 5000, 0.0, 0.0, 0.6, false, false},
                        {"a few zero sums and NaN", 20000, 0.01, 0.01, 0.0, false, false},
                        {"lower quartile -inf", 3000, 0.3, 0.0, 0.0, false, false},
                        {"lower quartile NaN", 3000, 0.0, 0.3, 0.0, false, false},
                        {"every quartile NaN", 400, 0.0, 0.9, 0.0, false, false},
                        {"values on the bounds", 9000, 0.0, 0.0, 0.0, true, false},
                        {"quartiles at steps between levels", 4000, 0.0, 0.0, 0.0, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<taloqen::Triplet> t(c.n);
    std::vector<double> f(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      const double s = std::exp(0.3 * (u(rng) + u(rng) + u(rng) - 1.5)) * (u(rng) < 0.02 ? 8.0 : 1.0);
      t[i] = {0.5 * s, 0.3 * s, 0.2 * s};
      f[i] = std::exp(0.1 * (u(rng) - 0.5));
      const double p = u(rng);
      if (p < c.zero_share) t[i] = {0.0, 0.0, 0.0};
      else if (p < c.zero_share + c.nan_share) f[i] = u(rng) < 0.5 ? nan : 0.0;  // 0/0 or s/0 = inf
      else if (p < c.zero_share + c.nan_share + c.tie_share) t[i] = {0.5, 0.25, 0.25}, f[i] = 1.0;
    }
    const std::array<double, 3> a{1.1, 0.9, 1.0 / (1.1 * 0.9)};
    if (c.steps) {
      // Levels placed so that the lower quartile's index is the last voxel of level 1, the upper
      // quartile's the only voxel of level 1.6: a rank off by one moves a bound by a whole step,
      // past the voxels put at r = −0.3 (inside) and r = 1.4 (outside).
      const std::size_t i1 = c.n / 4, i3 = 3 * c.n / 4;
      for (std::size_t i = 0; i < c.n; ++i) {
        double level = i <= i1 ? 1.0 : i < i3 ? 1.3 : i == i3 ? 1.6 : 2.0;
        if (i % 50 == 0 && i < i1) level = std::exp(-0.3);
        if (i % 50 == 0 && i > i3) level = std::exp(1.4);
        t[i] = {0.5 * level, 0.3 * level, 0.2 * level};
        f[i] = 1.0;
      }
      std::shuffle(t.begin(), t.end(), rng);
    }
    if (c.on_bound) {
      // Voxels taken from below the lower and above the upper quartile are put on each bound
      // and up to a dozen units in the last place either side; placed again until the bounds (which
      // they move a little) are the ones they sit on.
      constexpr std::size_t kEach = 24;  // from below q1 for lo, then as many from above q3 for hi
      std::vector<std::size_t> chosen;
      for (int pass = 0; pass < 4; ++pass) {
        std::vector<double> r;
        for (std::size_t i = 0; i < c.n; ++i)
          r.push_back(std::log((a[0] * t[i][0] + a[1] * t[i][1] + a[2] * t[i][2]) / f[i]));
        std::vector<double> sorted = r;
        std::sort(sorted.begin(), sorted.end());
        const double q1 = sorted[c.n / 4], q3 = sorted[3 * c.n / 4];
        const double lo = q1 - 1.5 * (q3 - q1), hi = q3 + 1.5 * (q3 - q1);
        for (std::size_t i = 0; pass == 0 && chosen.size() < 2 * kEach; ++i)
          if (chosen.size() < kEach ? r[i] < q1 : r[i] > q3) chosen.push_back(i);
        for (std::size_t j = 0; j < chosen.size(); ++j) {
          const std::size_t i = chosen[j], step = j % kEach;
          const double s = a[0] * t[i][0] + a[1] * t[i][1] + a[2] * t[i][2];
          f[i] = s / std::exp(j < kEach ? lo : hi);
          for (std::size_t k = 0; k < step / 2; ++k) f[i] = std::nextafter(f[i], step % 2 ? inf : 0.0);
        }
      }
    }
    const std::vector<std::uint8_t> expected = rule_by_sorting(t, f, a, 1.5);
    std::vector<std::uint8_t> w(c.n, 7);  // every weight counts as changed
    EXPECT_EQ(taloqen::detect_outliers(t, f, a, w, 1.5), c.n);
    EXPECT_EQ(w, expected);
    const std::size_t inliers = static_cast<std::size_t>(std::count(w.begin(), w.end(), 1));
    EXPECT_EQ(taloqen::detect_outliers(t, f, a, w, 1.5), 0u);  // same input: nothing changes
    if (c.nan_share < 0.5) {
      EXPECT_GT(inliers, c.n / 3);
    }
  }
}

}  // namespace
