// SS3T-CSD on synthetic voxels with known fibres and tissue fractions, the non-negativity of
// the FOD on the whole ODF8 sphere, order selection by BIC, thread-count independence and
// the plan's validation messages.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "core/error.hpp"
#include "core/multitissue/ss3t.hpp"
#include "kvf/sphere/odf8.hpp"
#include "mt_phantom.hpp"

namespace {

using taloqen::Ss3tOptions;
using taloqen::Ss3tResponses;
using taloqen::TissueResponse;
using taloqen::Vec3;

constexpr double kB = 3000.0;
constexpr double kSqrt4Pi = 3.5449077018110318;
constexpr double kGmD = 0.8e-3, kCsfD = 3.0e-3, kGmS0 = 1200.0, kCsfS0 = 3000.0;

// Responses of the generating tissues: the fibre's zonal coefficients by quadrature.
Ss3tResponses true_responses(std::uint32_t lmax = 8) {
  Ss3tResponses r;
  r.wm.lmax = lmax;
  r.wm.rows.assign(2, std::vector<double>(lmax / 2 + 1, 0.0));
  r.wm.rows[0][0] = kSqrt4Pi * 1000.0;
  for (unsigned k = 0; k <= lmax / 2; ++k) r.wm.rows[1][k] = mt_test::fibre_zonal(kB, 2 * k);
  r.gm = TissueResponse{{{kSqrt4Pi * kGmS0}, {kSqrt4Pi * kGmS0 * std::exp(-kB * kGmD)}}, 0};
  r.csf = TissueResponse{{{kSqrt4Pi * kCsfS0}, {kSqrt4Pi * kCsfS0 * std::exp(-kB * kCsfD)}}, 0};
  return r;
}

struct Mix {
  std::vector<Vec3> fibres;  // each with WM amount wm / fibres.size()
  double wm, gm, csf;
};

// Rician noise of width sigma, or Gaussian (unbiased) when `rician` is false.
std::vector<double> mix_signal(const taloqen::GradientTable& t, const Mix& m, double sigma, std::mt19937_64& rng,
                               bool rician = true) {
  std::normal_distribution<double> nd(0.0, sigma);
  std::vector<double> s(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    double v = m.gm * kGmS0 * std::exp(-t.bvals[i] * kGmD) + m.csf * kCsfS0 * std::exp(-t.bvals[i] * kCsfD);
    for (const Vec3& u : m.fibres) v += m.wm / m.fibres.size() * mt_test::fibre_signal(1000.0, t.bvals[i], u, t.bvecs[i]);
    if (sigma > 0) v = rician ? std::hypot(v + nd(rng), nd(rng)) : v + nd(rng);
    s[i] = v;
  }
  return s;
}

// Directions on a dense Fibonacci sphere (upper hemisphere), for peak search.
std::vector<kvf::Direction> dense_hemisphere(std::size_t n) {
  std::vector<kvf::Direction> d;
  const double ga = M_PI * (3.0 - std::sqrt(5.0));
  for (std::size_t i = 0; i < n; ++i) {
    const double z = 1.0 - (i + 0.5) / n, r = std::sqrt(1 - z * z);
    d.push_back({static_cast<float>(r * std::cos(ga * i)), static_cast<float>(r * std::sin(ga * i)), static_cast<float>(z)});
  }
  return d;
}

double angle_deg(const kvf::Direction& a, const Vec3& b) {
  const double c = std::abs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
  return std::acos(std::min(1.0, c)) * 180.0 / M_PI;
}

// Up to two peaks: the global maximum, then the largest local maximum at least 25° away.
std::vector<kvf::Direction> peaks(const std::vector<double>& c, std::uint32_t lmax) {
  static const std::vector<kvf::Direction> dirs = dense_hemisphere(6000);
  static const kvf::AmplitudeMatrix a8 = kvf::sh2amp_cart(dirs, 8);
  std::vector<double> amp(dirs.size(), 0.0);
  for (std::size_t d = 0; d < dirs.size(); ++d)
    for (std::size_t j = 0; j < kvf::sh_count(lmax); ++j) amp[d] += a8(d, j) * c[j];
  std::size_t p1 = std::max_element(amp.begin(), amp.end()) - amp.begin();
  std::vector<kvf::Direction> out{dirs[p1]};
  double best = 0.25 * amp[p1];
  std::size_t p2 = dirs.size();
  for (std::size_t d = 0; d < dirs.size(); ++d) {
    const Vec3 dd{dirs[d][0], dirs[d][1], dirs[d][2]};
    if (angle_deg(dirs[p1], dd) < 25.0 || amp[d] <= best) continue;
    bool local = true;  // maximum within 8° around it
    for (std::size_t e = 0; e < dirs.size() && local; ++e)
      if (amp[e] > amp[d] && angle_deg(dirs[e], dd) < 8.0) local = false;
    if (local) {
      best = amp[d];
      p2 = d;
    }
  }
  if (p2 < dirs.size()) out.push_back(dirs[p2]);
  return out;
}

Vec3 unit(double x, double y, double z) {
  const double n = std::sqrt(x * x + y * y + z * z);
  return {x / n, y / n, z / n};
}

struct Fractions {
  double wm, gm, csf;
};
// Every tissue value is an l=0 SH coefficient against its response, so the signal fractions
// compare the WM FOD's l=0 term with GM and CSF directly.
Fractions fractions(const std::vector<double>& wm, double gm, double csf) {
  const double s = wm[0] + gm + csf;
  return {wm[0] / s, gm / s, csf / s};
}

TEST(MtSs3t, RecoversFibresFractionsAndStaysNonNegative) {
  const auto table = mt_test::single_shell(6, 60, kB, 21);
  Ss3tOptions o;
  const auto plan = taloqen::Ss3tVolumePlan::build(table, true_responses(), o);
  std::vector<taloqen::Ss3tVoxelWorkspace> ws{plan.plans[0].workspace()};
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> u(-1, 1);
  const std::vector<kvf::Direction>& sphere = kvf::odf8::VERTICES_RAS();
  const kvf::AmplitudeMatrix a642 = kvf::sh2amp_cart(sphere, 8);
  // Checked where every constrained solve converged; the few voxels whose GM+WM solve runs
  // out of its 200 constraint additions are counted instead.
  int unconverged = 0;
  const auto check_nonneg = [&](const std::vector<double>& c) {
    if (!ws[0].out_gm_wm.converged) {
      ++unconverged;
      return;
    }
    double mx = 0, mn = 1e300;
    for (std::size_t d = 0; d < sphere.size(); ++d) {
      double v = 0;
      for (std::size_t j = 0; j < 45; ++j) v += a642(d, j) * c[j];
      mx = std::max(mx, v);
      mn = std::min(mn, v);
    }
    // Relative to the FOD's maximum, but never below the scale of a fibre's peak (about 3.6
    // for a unit fibre at order 8): an all-but-zero FOD of a pure GM voxel carries the
    // single-precision rounding of its 45 amplitude terms.
    EXPECT_GE(mn, -1e-6 * std::max(mx, 1.0));
  };

  // Single fibres, nearly noiseless (SNR 200): median peak error below 5°.
  std::vector<double> errs;
  std::vector<double> wm(45);
  for (int v = 0; v < 40; ++v) {
    const Vec3 f = unit(u(rng), u(rng), u(rng));
    const auto s = mix_signal(table, {{f}, 1.0, 0.0, 0.0}, 1000.0 / 200, rng);
    taloqen::Ss3tPathFit out;
    taloqen::fit_voxel_path_bic_into(s.data(), plan, ws, out, wm);
    errs.push_back(angle_deg(peaks(wm, 8)[0], f));
    check_nonneg(wm);
    EXPECT_GT(fractions(wm, out.fit.gm, out.fit.csf).wm, 0.9);
  }
  std::nth_element(errs.begin(), errs.begin() + 20, errs.end());
  EXPECT_LT(errs[20], 5.0);

  // 60° crossings at SNR 30: both fibres within 10° in most voxels.
  int found = 0;
  for (int v = 0; v < 40; ++v) {
    const Vec3 a = unit(u(rng), u(rng), u(rng));
    Vec3 b0 = unit(u(rng), u(rng), u(rng));
    const double d = a[0] * b0[0] + a[1] * b0[1] + a[2] * b0[2];
    const Vec3 p = unit(b0[0] - d * a[0], b0[1] - d * a[1], b0[2] - d * a[2]);  // ⊥ a
    const double c60 = 0.5, s60 = std::sqrt(0.75);
    const Vec3 b{c60 * a[0] + s60 * p[0], c60 * a[1] + s60 * p[1], c60 * a[2] + s60 * p[2]};
    const auto s = mix_signal(table, {{a, b}, 1.0, 0.0, 0.0}, 1000.0 / 30, rng);
    taloqen::Ss3tPathFit out;
    taloqen::fit_voxel_path_bic_into(s.data(), plan, ws, out, wm);
    check_nonneg(wm);
    const auto pk = peaks(wm, 8);
    if (pk.size() == 2) {
      const double e1 = std::max(angle_deg(pk[0], a), angle_deg(pk[1], b));
      const double e2 = std::max(angle_deg(pk[0], b), angle_deg(pk[1], a));
      found += std::min(e1, e2) < 10.0;
    }
  }
  EXPECT_GE(found, 28);  // "most": 70% of the voxels

  // Pure voxels, noiseless and at SNR 30 with Gaussian noise (the responses here are the
  // noiseless truth, so a Rician floor would bias the weak GM/CSF DWI signal). Pure GM is the
  // hard case: its DWI signal sits at SNR 3 and the non-negative WM FOD absorbs part of that
  // noise, so only its dominance is asserted there.
  struct Case {
    Mix mix;
    Fractions expect;
    double tol_noisy;
  };
  const Case cases[] = {{{{}, 0.0, 1.0, 0.0}, {0, 1, 0}, 0.3}, {{{}, 0.0, 0.0, 1.0}, {0, 0, 1}, 0.1}};
  for (const Case& c : cases) {
    for (int v = 0; v < 6; ++v) {
      const double sigma = v == 0 ? 0.0 : 1000.0 / 30;
      const double tol = v == 0 ? 1e-6 : c.tol_noisy;
      const auto s = mix_signal(table, c.mix, sigma, rng, false);
      taloqen::Ss3tPathFit out;
      taloqen::fit_voxel_path_bic_into(s.data(), plan, ws, out, wm);
      const Fractions fr = fractions(wm, out.fit.gm, out.fit.csf);
      EXPECT_NEAR(fr.wm, c.expect.wm, tol) << v;
      EXPECT_NEAR(fr.gm, c.expect.gm, tol) << v;
      EXPECT_NEAR(fr.csf, c.expect.csf, tol) << v;
      check_nonneg(wm);
    }
  }
  // Half WM, half GM: both clearly present. A single sharp fibre at b=3000 cannot be matched
  // by any FOD of order 8 that is non-negative (its l=2 power is that of a delta), so the fit
  // makes up the missing anisotropy with more WM: the split is biased towards WM, by design
  // of the hard constraint, not by noise (checked against a dual NNLS reference optimum).
  const auto s = mix_signal(table, {{unit(1, 2, 0.5)}, 0.5, 0.5, 0.0}, 0.0, rng);
  taloqen::Ss3tPathFit out;
  taloqen::fit_voxel_path_bic_into(s.data(), plan, ws, out, wm);
  const Fractions fr = fractions(wm, out.fit.gm, out.fit.csf);
  EXPECT_GT(fr.wm, 0.4);
  EXPECT_LT(fr.wm, 0.8);
  EXPECT_GT(fr.gm, 0.15);
  EXPECT_LE(unconverged, 3);  // of 93 voxels
}

TEST(MtSs3t, ExactSignalHasZeroResidualAndTheFirstOrderWins) {
  // A signal built from the forward model itself: GM + CSF only is exactly representable at
  // every order, so each candidate has residual ~0 / BIC −∞ or tiny; the fit must report it.
  const auto table = mt_test::single_shell(6, 60, kB, 22);
  Ss3tOptions o;
  o.lmax_candidates = {4, 8};
  EXPECT_DOUBLE_EQ(taloqen::Ss3tPlan::build_for_lmax(table, true_responses(), 8, o).weights()[0], 1.0);  // √(10·60/600)
  const auto plan = taloqen::Ss3tVolumePlan::build(table, true_responses(), o);
  EXPECT_EQ(plan.r_max, 45u);
  std::vector<taloqen::Ss3tVoxelWorkspace> ws{plan.plans[0].workspace(), plan.plans[1].workspace()};
  std::mt19937_64 rng(1);
  const auto s = mix_signal(table, {{}, 0.0, 0.3, 0.7}, 0.0, rng);
  std::vector<double> wm(45);
  taloqen::Ss3tPathFit out;
  taloqen::fit_voxel_path_bic_into(s.data(), plan, ws, out, wm);
  // Tissue values are l=0 SH coefficients: a fraction a of a tissue reads a·Y₀₀.
  EXPECT_NEAR(out.fit.gm, 0.3 / kSqrt4Pi, 1e-6);
  EXPECT_NEAR(out.fit.csf, 0.7 / kSqrt4Pi, 1e-6);
  EXPECT_LT(out.fit.residual_l2, 1e-6);
  EXPECT_EQ(out.chosen_lmax, 4u);
  EXPECT_TRUE(out.fit.converged);
  for (std::size_t j = 15; j < 45; ++j) EXPECT_EQ(wm[j], 0.0);

  std::vector<double> bad = s;
  bad[10] = NAN;
  taloqen::fit_voxel_path_bic_into(bad.data(), plan, ws, out, wm);
  EXPECT_EQ(out.fit.gm, 0.0);
  EXPECT_FALSE(out.fit.converged);
  EXPECT_EQ(*std::max_element(wm.begin(), wm.end()), 0.0);
}

TEST(MtSs3t, VolumeFitIsIndependentOfThreadCount) {
  auto ph = mt_test::slabs(6, 5, 4, 2, 4, mt_test::single_shell(6, 40, kB, 23));
  ph.dwi.mask.data[7] = 0;
  ph.dwi.data.data[11 * 46 + 20] = NAN;
  Ss3tOptions o;
  o.lmax_candidates = {6, 8};
  o.diagnostics = true;
  taloqen::Ss3tVolumeResult r1, r2;
  tbb::task_arena(1).execute([&] { r1 = taloqen::fit_volume_ss3t(ph.dwi, true_responses(), o); });
  tbb::task_arena(3).execute([&] { r2 = taloqen::fit_volume_ss3t(ph.dwi, true_responses(), o); });
  EXPECT_EQ(r1.wm.data, r2.wm.data);
  EXPECT_EQ(r1.gm.data, r2.gm.data);
  EXPECT_EQ(r1.bic->data, r2.bic->data);
  EXPECT_EQ(r1.wm.shape, (std::vector<std::size_t>{6, 5, 4, 45}));
  EXPECT_EQ(r1.gm.data[7], 0.0f);       // outside the mask
  EXPECT_EQ(r1.converged->data[11], 0);  // non-finite signal
  EXPECT_EQ(r1.converged->data[12], 1);
  EXPECT_GT(r1.iterations->data[0], 0u);
  EXPECT_EQ(r1.lmax_wm, 8u);
  EXPECT_TRUE(r1.warnings.empty());
  o.lmax_candidates = {8};
  o.diagnostics = false;
  const auto single = taloqen::fit_volume_ss3t(ph.dwi, true_responses(6), o);
  EXPECT_FALSE(single.bic.has_value());
  EXPECT_FALSE(single.converged.has_value());
  EXPECT_EQ(single.lmax_wm, 6u);
  EXPECT_EQ(single.wm.shape[3], 28u);
  EXPECT_EQ(single.warnings, (std::vector<std::string>{"WM response file declares lmax=6, requested lmax_wm=8 — clamping to 6."}));
}

TEST(MtSs3t, PlanValidationMessagesInOrder) {
  const auto table = mt_test::single_shell(6, 60, kB, 24);
  const auto msg = [&](const Ss3tResponses& r, Ss3tOptions o, const taloqen::GradientTable& t) -> std::string {
    try {
      taloqen::Ss3tVolumePlan::build(t, r, o);
    } catch (const taloqen::TaloqenError& e) {
      return e.what();
    }
    return "no error";
  };
  Ss3tOptions o;
  o.niter = 1;
  o.bzero_pct = 0;
  EXPECT_EQ(msg(true_responses(), o, table), "ss3t: niter must be ≥ 2, got 1");
  o.niter = 3;
  EXPECT_EQ(msg(true_responses(), o, table), "ss3t: bzero_pct must be > 0, got 0");
  o.bzero_pct = 10;
  Ss3tResponses r = true_responses();
  r.gm.lmax = 2;
  r.csf.lmax = 2;
  EXPECT_EQ(msg(r, o, table),
            "response file gm response: expected isotropic tissue (lmax=0, 1 column per row), got 2 columns");
  r = true_responses();
  r.wm.rows[0][2] = 0.5;
  EXPECT_EQ(msg(r, o, table),
            "response file wm response: anisotropic WM response on the b=0 row (coefficient 0.5 at index 2 should be 0)");
  auto two_shell = table;
  for (std::size_t i = 6; i < 20; ++i) two_shell.bvals[i] = 1000.0;
  EXPECT_EQ(msg(true_responses(), o, two_shell),
            "ss3t: need exactly one b=0 shell and one DWI shell, got shells with mean b-values [0, 1000, 3000]");
  r = true_responses();
  r.csf.rows.pop_back();
  EXPECT_EQ(msg(r, o, table), "ss3t: each response file must have exactly 2 shells (b=0 and a single DWI shell)");
  r = true_responses();
  r.gm.rows[1][0] = NAN;
  EXPECT_EQ(msg(r, o, table), "ss3t: gm response holds a non-finite coefficient");
  r = true_responses();
  r.wm.lmax = 7;
  EXPECT_EQ(msg(r, o, table), "ss3t: lmax_wm must be even, got 7");
  o.lmax_candidates = {};
  EXPECT_EQ(msg(true_responses(), o, table), "ss3t: lmax_wm strategy must have at least one candidate");
  o.lmax_candidates = {4000000000u};
  r = true_responses();
  r.wm.lmax = 4000000000u;
  EXPECT_EQ(msg(r, o, table), "ss3t: lmax_wm 4000000000 needs 8000000006000000001 WM coefficients, more than the 321 directions that constrain them");
}

}  // namespace
