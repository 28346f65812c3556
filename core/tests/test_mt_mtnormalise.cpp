// mtnormalise: a known polynomial bias recovered, the constant and outlier cases, the
// balance factors with and without `balanced`, and the validation messages in order.
#include <cmath>
#include <random>
#include <string>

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

}  // namespace
