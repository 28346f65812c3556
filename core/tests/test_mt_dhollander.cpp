// Dhollander response estimation: the selection helpers on hand-made cases, the full staged
// selection and responses on a noiseless three-tissue phantom against the generating fibre's
// zonal coefficients, and the failure messages.
#include <cmath>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/dti/restore.hpp"
#include "core/error.hpp"
#include "core/multitissue/dhollander.hpp"
#include "mt_phantom.hpp"

namespace {

using taloqen::VoxelMask;

// Runs `fn` and returns the message of the `TaloqenError` it throws, or the text "no error" when
// it returns normally, so a missing throw shows up as a string mismatch; any other exception type
// passes through.
std::string error_of(auto&& fn) {
  try {
    fn();
  } catch (const taloqen::TaloqenError& e) {
    return e.what();
  }
  return "no error";
}

// Each case is n·pct/100 rounded half to even: 500·0.5% = 2.5 → 2, 300·0.5% = 1.5 → 2, 150·0.5% =
// 0.75 → 1, 1000·2% = 20, 7·10% = 0.7 → 1.
TEST(MtDhollanderHelpers, PctCountRoundsHalvesToEven) {
  struct Case {
    std::size_t n;
    double pct;
    std::size_t k;
  };
  for (const Case c : {Case{500, 0.5, 2}, Case{300, 0.5, 2}, Case{150, 0.5, 1}, Case{1000, 2.0, 20}, Case{7, 10.0, 1}})
    EXPECT_EQ(taloqen::pct_count(c.n, c.pct, "GM"), c.k) << c.n << " " << c.pct;
  // 99·0.5% = 0.495 rounds to zero, which throws; the label argument is quoted in the message.
  EXPECT_EQ(error_of([] { taloqen::pct_count(99, 0.5, "single-fiber WM"); }),
            "dhollander selection: 0.5% of 99 refined single-fiber WM voxels rounds to zero — raise the percentage");
}

// NaN and 0.0 are not candidates, so the full mask offers five values; a value tied with the k-th
// one is kept as well, so a count of 1 can select two voxels.
TEST(MtDhollanderHelpers, TopAndBottomKeepTiesAndSkipZeros) {
  const std::vector<double> v{0.9, 0.0, 0.7, 0.9, 0.2, NAN, 0.5};
  const VoxelMask all(v.size(), 1);
  EXPECT_EQ(taloqen::select_top(v, all, 1), (VoxelMask{1, 0, 0, 1, 0, 0, 0}));  // the tie at 0.9 doubles it
  // The two smallest candidates are 0.2 and 0.5; the 0.0 at index 1 is selected too, being at or
  // below the cut.
  EXPECT_EQ(taloqen::select_bottom(v, all, 2), (VoxelMask{0, 1, 0, 0, 1, 0, 1}));  // 0 is no candidate yet ≤ 0.5
  VoxelMask some{1, 1, 1, 0, 0, 0, 0};
  // Within indices 0–2 only 0.9 and 0.7 are candidates, which is why asking for 3 fails with "of
  // 2".
  EXPECT_EQ(taloqen::select_top(v, some, 2), (VoxelMask{1, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(error_of([&] { taloqen::select_top(v, some, 3); }),
            "dhollander selection: asked for the top 3 of 2 candidate voxels");
  // A count of zero is an error even though five candidates exist.
  EXPECT_EQ(error_of([&] { taloqen::select_bottom(v, all, 0); }),
            "dhollander selection: asked for the bottom 0 of 5 candidate voxels");
}

TEST(MtDhollanderHelpers, OptimalThresholdSplitsTwoClusters) {
  // Two well separated clusters: the correlation-optimal threshold lies between them, with
  // any offset and on either side.
  std::vector<double> v;
  // Thirty values in [1.0, 1.29] and ten in [6.0, 6.18]: the threshold must fall in the gap.
  for (int i = 0; i < 30; ++i) v.push_back(1.0 + 0.01 * i);
  for (int i = 0; i < 10; ++i) v.push_back(6.0 + 0.02 * i);
  const VoxelMask all(v.size(), 1);
  for (double offset : {0.0, 2.5, -4.0}) {
    // With the flag false the upper cluster is selected, with it true the lower one; the two masks
    // are exact complements.
    const VoxelMask hi = taloqen::threshold_optimal(v, all, false, offset);
    const VoxelMask lo = taloqen::threshold_optimal(v, all, true, offset);
    for (std::size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(hi[i], i >= 30 ? 1 : 0) << offset << " " << i;
      EXPECT_EQ(lo[i], 1 - hi[i]);
    }
  }
  // A constant metric leaves no threshold to choose, and the error names the candidate count.
  EXPECT_EQ(error_of([&] { taloqen::threshold_optimal(std::vector<double>(5, 2.0), VoxelMask(5, 1), true, 0); }),
            "dhollander selection: could not determine an optimal threshold — the signal decay metric is constant "
            "over the 5 candidate voxels");
  // An even count averages the two middle values: sorted 1, 2, 3, 4 gives (2 + 3)/2 = 2.5.
  EXPECT_NEAR(taloqen::masked_median({4, 1, 3, 2}, VoxelMask(4, 1)), 2.5, 0);
  // A mask with no voxels yields NaN, not an error.
  EXPECT_TRUE(std::isnan(taloqen::masked_median({4, 1}, VoxelMask(2, 0))));
}

// Keeps a phantom together with the tensor fit of its own DWI, which the estimators take as
// separate inputs.
struct Fitted {
  mt_test::Phantom ph;
  taloqen::DtiVolumeResult dti;
};

// Builds the 16×16×9 phantom with a single shell at b and fits tensors to it with default RESTORE
// options.
Fitted fitted_phantom(double b = 3000.0) {
  auto ph = mt_test::slabs(16, 16, 9, 7, 11, mt_test::single_shell(6, 60, b, 3));
  auto dti = taloqen::fit_dti_restore_volume(ph.dwi, taloqen::RestoreOptions{}, false);
  return {std::move(ph), std::move(dti)};
}

TEST(MtDhollander, PhantomResponsesMatchTheGeneratingTissues) {
  const Fitted f = fitted_phantom();
  taloqen::ResponseEstimationOptions o;
  o.sfwm_pct = 5.0;  // the phantom's refined WM is small
  const auto r = taloqen::estimate_responses(f.ph.dwi, f.dti, o);
  const double b = 3000.0;
  // WM: l=0 and l=2 of the mean single-fibre profile (S0 jitter averages to about 1000).
  ASSERT_EQ(r.wm.rows.size(), 2u);
  ASSERT_EQ(r.wm.rows[1].size(), 5u);
  double s0 = 0;
  // Volume 0 of each voxel (stride 66) is averaged over the voxels in the WM response mask to get
  // the reference S0.
  for (std::size_t v = 0; v < f.ph.tissue.size(); ++v) s0 += r.wm_mask.data[v] ? f.ph.dwi.data.data[v * 66] : 0.0;
  s0 /= r.diagnostics.n_wm_voxels;
  EXPECT_NEAR(r.wm.rows[1][0] / mt_test::fibre_zonal(b, 0, s0), 1.0, 0.05);
  EXPECT_NEAR(r.wm.rows[1][1] / mt_test::fibre_zonal(b, 2, s0), 1.0, 0.05);
  // At b = 0 the l = 0 coefficient is √(4π)·S0 and the l = 2 one is zero, since that row carries
  // no angular contrast.
  EXPECT_NEAR(r.wm.rows[0][0] / (std::sqrt(4 * M_PI) * s0), 1.0, 1e-6);
  EXPECT_EQ(r.wm.rows[0][1], 0.0);
  // GM / CSF: S0 ≈ 1200 / 3000 with mean diffusivities 0.8e-3 / 3e-3 (±5% jitter per voxel).
  EXPECT_NEAR(r.gm.rows[0][0] / (std::sqrt(4 * M_PI) * 1200.0), 1.0, 0.05);
  EXPECT_NEAR(r.gm.rows[1][0] / (std::sqrt(4 * M_PI) * 1200.0 * std::exp(-b * 0.8e-3)), 1.0, 0.15);
  EXPECT_NEAR(r.csf.rows[0][0] / (std::sqrt(4 * M_PI) * 3000.0), 1.0, 0.05);
  // Each response mask may only contain voxels of its own generating tissue.
  for (std::size_t v = 0; v < f.ph.tissue.size(); ++v) {
    EXPECT_TRUE(!r.wm_mask.data[v] || f.ph.tissue[v] == mt_test::kWm) << v;
    EXPECT_TRUE(!r.gm_mask.data[v] || f.ph.tissue[v] == mt_test::kGm) << v;
    EXPECT_TRUE(!r.csf_mask.data[v] || f.ph.tissue[v] == mt_test::kCsf) << v;
  }
  const auto& st = *r.diagnostics.stages;
  // 16·16·9 = 2304 voxels; erosion leaves 10·10·3 = 300, three voxels off each side along every
  // axis.
  EXPECT_EQ(st.mask, 16u * 16 * 9);
  EXPECT_EQ(st.eroded, 10u * 10 * 3);
  EXPECT_EQ(st.safe, st.eroded);
  EXPECT_EQ(st.crude_wm + st.crude_gm + st.crude_csf, st.safe);
  EXPECT_EQ(st.sfwm, r.diagnostics.n_wm_voxels);
  // The staged selection uses no MD threshold, so it stays NaN and serialises as JSON null.
  EXPECT_TRUE(std::isnan(r.diagnostics.md_csf_threshold));
  EXPECT_TRUE(r.diagnostics.to_json()["md_csf_threshold"].is_null());
  EXPECT_EQ(r.diagnostics.to_json()["stages"]["refined_gm"], st.refined_gm);
}

TEST(MtDhollander, LegacyRuleClassifiesByFaAndMd) {
  const Fitted f = fitted_phantom();
  taloqen::ResponseEstimationOptions o;
  o.legacy_selection = true;
  o.md_csf_pct = 20.0;  // the CSF slab is 5/16 of the voxels; the top 20% by MD are all CSF
  const auto r = taloqen::estimate_responses(f.ph.dwi, f.dti, o);
  // The legacy rule records no stage counts.
  EXPECT_FALSE(r.diagnostics.stages.has_value());
  EXPECT_GT(r.diagnostics.md_csf_threshold, 1.5e-3);
  std::size_t wm = 0;
  for (std::size_t v = 0; v < f.ph.tissue.size(); ++v) {
    wm += f.ph.tissue[v] == mt_test::kWm;
    EXPECT_TRUE(!r.wm_mask.data[v] || f.ph.tissue[v] == mt_test::kWm) << v;
    EXPECT_TRUE(!r.csf_mask.data[v] || f.ph.tissue[v] == mt_test::kCsf) << v;
  }
  EXPECT_EQ(r.diagnostics.n_wm_voxels, wm);  // FA ≈ 0.8, λ1/λ⊥ ≈ 5.7: every WM voxel
  EXPECT_NEAR(r.wm.rows[1][1] / mt_test::fibre_zonal(3000.0, 2), 1.0, 0.05);
  // Zero percent puts the threshold at the largest MD, so no voxel exceeds it and the CSF class is
  // empty.
  o.md_csf_pct = 0.0;  // threshold = the largest MD: no CSF
  EXPECT_EQ(error_of([&] { taloqen::estimate_responses(f.ph.dwi, f.dti, o); }),
            "response estimation: GM or CSF tissue class empty — check thresholds and brain mask");
  // The message reports the current FA threshold and dominance ratio.
  o.fa_wm_threshold = 0.99;
  EXPECT_EQ(error_of([&] { taloqen::estimate_responses(f.ph.dwi, f.dti, o); }),
            "response estimation: no WM single-fiber voxels — lower --fa-wm-threshold (0.99) or "
            "--fiber-dominance-ratio (2)");
}

TEST(MtDhollander, FailureMessages) {
  Fitted f = fitted_phantom();
  taloqen::ResponseEstimationOptions o;
  o.sfwm_pct = 5.0;
  taloqen::ResponseEstimationOptions big = o;
  // 120·0.3% = 0.36 rounds to zero.
  big.sfwm_pct = 0.3;  // 0.3% of this phantom's 120 refined WM voxels
  EXPECT_EQ(error_of([&] { taloqen::estimate_responses(f.ph.dwi, f.dti, big); }),
            "dhollander selection: 0.3% of 120 refined single-fiber WM voxels rounds to zero — raise the percentage");
  big = o;
  // Five erosion passes consume the whole 2304-voxel mask.
  big.erode = 5;
  EXPECT_EQ(error_of([&] { taloqen::estimate_responses(f.ph.dwi, f.dti, big); }),
            "dhollander selection: eroding the brain mask 5 pass(es) left no voxels (2304 before) — lower the erosion "
            "count");
  big = o;
  big.fa = 0.95;
  EXPECT_EQ(error_of([&] { taloqen::estimate_responses(f.ph.dwi, f.dti, big); }),
            "dhollander selection: no voxel exceeds the crude WM FA threshold (0.95) — check the tensor fit");
  // An enormous lmax makes the zonal design matrix not positive definite; FA is set back to 0.2 so
  // the selection gets past the crude WM stage first.
  big.lmax_wm = 4000000000u;
  big.fa = 0.2;
  EXPECT_EQ(error_of([&] { taloqen::estimate_responses(f.ph.dwi, f.dti, big); }),
            "zonal SH design matrix must be PD — check that cos_angles span enough range");

  taloqen::DtiVolumeResult wrong = f.dti;
  // The md map is one slice short of the 16×16×9 data grid.
  wrong.md = kvf::NdArray<float>({16, 16, 8});
  EXPECT_EQ(error_of([&] { taloqen::estimate_responses(f.ph.dwi, wrong, o); }),
            "response estimation: tensor fit \"md\" has shape [16, 16, 8], expected [16, 16, 9] (the data grid)");

  // Three shells: 1000 and 3000 are 2000 apart.
  taloqen::DwiData three = f.ph.dwi;
  // Volumes 6–19 are moved to b = 1000, so three b-value groups remain.
  for (std::size_t i = 6; i < 20; ++i) three.table.bvals[i] = 1000.0;
  EXPECT_EQ(error_of([&] { taloqen::estimate_responses(three, f.dti, o); }),
            "response estimation: need exactly one b=0 + one DWI shell, got bvals [0, 1000, 3000]");
  taloqen::DwiData empty = f.ph.dwi;
  // Clearing the mask leaves no brain voxels at all.
  empty.mask.data.assign(empty.mask.size(), 0);
  EXPECT_EQ(error_of([&] { taloqen::estimate_responses(empty, f.dti, o); }), "response estimation: no valid brain voxels");
  taloqen::DwiData nan_data = f.ph.dwi;
  // A NaN in volume 3 of every voxel, a b = 0 volume, makes the decay metric invalid everywhere.
  for (std::size_t v = 0; v < nan_data.mask.size(); ++v) nan_data.data.data[v * 66 + 3] = NAN;  // a b=0 volume
  EXPECT_EQ(error_of([&] { taloqen::estimate_responses(nan_data, f.dti, o); }),
            "dhollander selection: no voxels survived the signal-decay-metric validity check — check that the DWI has "
            "a usable b=0 and that the mask is inside the brain");
}

TEST(MtDhollander, SmallShellsMergeAndTheB0GroupStaysApart) {
  // 3 b=0, 56 near b=1000 and 4 near b=2000: the small b=2000 shell joins b=1000, the small
  // b=0 group is kept as the reference, so the selection runs.
  auto table = mt_test::single_shell(3, 60, 1000.0, 4);
  // Volumes 59–62 become b = 2000, a four-volume group too small to stand as a shell.
  for (std::size_t i = 59; i < 63; ++i) table.bvals[i] = 2000.0;
  auto ph = mt_test::slabs(16, 16, 9, 7, 11, table);
  auto dti = taloqen::fit_dti_restore_volume(ph.dwi, taloqen::RestoreOptions{}, false);
  taloqen::ResponseEstimationOptions o;
  const auto sel = taloqen::select_voxels(ph.dwi, dti, o);
  EXPECT_EQ(sel.counts.safe, sel.counts.eroded);
  // mask, eroded and safe are fixed at 2304, 300 and 300; the other counts only need to be present
  // in this format.
  EXPECT_TRUE(std::regex_match(
      sel.counts.display(),
      std::regex(R"(DhollanderStageCounts \{ mask: 2304, eroded: 300, safe: 300, crude_wm: \d+, crude_gm: \d+, )"
                 R"(crude_csf: \d+, refined_wm: \d+, refined_gm: \d+, refined_csf: \d+, sfwm: \d+, gm: \d+, csf: \d+ \})")))
      << sel.counts.display();
  // Without b=0 volumes the lowest shell cannot serve as the reference.
  taloqen::DwiData no_b0 = ph.dwi;
  // With the three b = 0 volumes moved to 3000, the lowest group is b = 1000, above the b = 0
  // threshold of 50.
  for (std::size_t i = 0; i < 3; ++i) no_b0.table.bvals[i] = 3000.0;
  EXPECT_EQ(error_of([&] { taloqen::select_voxels(no_b0, dti, o); }),
            "dhollander selection: lowest shell is b=1000, above the b=0 threshold 50 — the signal decay metric needs "
            "a b=0 reference");
}

}  // namespace
