/*
 * Tests the RESTORE diffusion-tensor fit in three forms that share the design built by
 * build_design_matrix. The single-voxel fit_voxel_restore is checked on noiseless, corrupted,
 * degenerate and singular signals. The lane fit fit_restore_lanes is checked against it for every
 * kernel variant and iteration limit, with results collected through a RestoreSink. The volume fit
 * fit_dti_restore_volume is checked on voxels that each carry their own gradient-deviation tensor.
 * Signals come from the tensor_phantom helpers, so the true tensor is known and every result can
 * be compared with it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <algorithm>

#include "core/dti/lane_restore.hpp"
#include "core/dti/restore.hpp"
#include "core/dti/voxel_restore.hpp"
#include "core/tests/tensor_phantom.hpp"

using namespace taloqen;

using tensor_phantom::acquisition;
using tensor_phantom::Acq;
using tensor_phantom::signal;

namespace {

// The lane fit of every signal, collected by voxel.
std::vector<DtiVoxelResult> fit_lanes(const std::vector<const double*>& signals, const DtiDesign& X,
                                      const RestoreOptions& opt, simd::Isa isa = simd::best_isa()) {
  // The sink receives each voxel's result by its index j; out.at(j) throws on an index past the
  // resized vector, so a stray delivery fails the test instead of writing out of bounds.
  struct Collect final : RestoreSink {
    std::vector<DtiVoxelResult> out;
    void take(std::size_t j, const DtiVoxelResult& r) override { out.at(j) = r; }
  } sink;
  // One slot per input signal, filled by index, so the order in which lanes finish does not
  // matter.
  sink.out.resize(signals.size());
  RestoreLaneScratch scratch;
  fit_restore_lanes(signals, X, opt, scratch, sink, isa);
  return sink.out;
}

}  // namespace

// With no noise, the first reweighting finds no outliers and stops at iteration 1; s0 must match
// to a relative 1e-9, which for 800 is 8e-7.
TEST(Restore, NoiselessVoxelConvergesAtFirstReweighting) {
  const Acq a = acquisition(20);
  const double D[3][3] = {{1.5e-3, 2e-4, 1e-4}, {2e-4, 4e-4, -5e-5}, {1e-4, -5e-5, 3e-4}};
  const auto s = signal(a, D, 800.0);
  RestoreScratch scratch;
  const auto X = build_design_matrix(a.bvals, a.bvecs);
  const auto r = fit_voxel_restore(s.data(), X, RestoreOptions{}, scratch);
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.n_outliers, 0u);
  EXPECT_NEAR(r.s0, 800.0, 800 * 1e-9);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(r.tensor[i][j], D[i][j], 1e-12);
  EXPECT_GE(r.eigenvalues[0], r.eigenvalues[1]);
  EXPECT_GE(r.eigenvalues[1], r.eigenvalues[2]);

  RestoreOptions plain;
  // max_iter 0 skips reweighting entirely: iterations is 0 and converged false, yet the plain fit
  // of a noiseless signal still recovers the tensor.
  plain.max_iter = 0;
  const auto p = fit_voxel_restore(s.data(), X, plain, scratch);
  EXPECT_EQ(p.iterations, 0u);
  EXPECT_FALSE(p.converged);
  EXPECT_EQ(p.n_outliers, 0u);
  EXPECT_NEAR(p.tensor[0][0], D[0][0], 1e-12);
}

TEST(Restore, CorruptedMeasurementIsAnOutlier) {
  const Acq a = acquisition(20);
  const double D[3][3] = {{1.7e-3, 0, 0}, {0, 3e-4, 0}, {0, 0, 3e-4}};
  auto s = signal(a, D, 1000.0);
  // Only this one measurement is corrupted, so exactly one outlier is expected.
  s[10] *= 3.0;  // one measurement three times too bright
  RestoreScratch scratch;
  const auto r = fit_voxel_restore(s.data(), build_design_matrix(a.bvals, a.bvecs), RestoreOptions{}, scratch);
  EXPECT_EQ(r.n_outliers, 1u);
  EXPECT_NEAR(r.tensor[0][0], 1.7e-3, 1e-8);  // the outlier no longer biases the fit
}

TEST(Restore, DegenerateSignalsAndFaLimits) {
  const Acq a = acquisition(10);
  const auto X = build_design_matrix(a.bvals, a.bvecs);
  RestoreScratch scratch;
  std::vector<double> zeros(a.bvals.size(), 0.0), negative(a.bvals.size(), -5.0);
  // All-zero and all-negative signals both clamp to the minimum signal, so FA and MD stay finite
  // instead of coming from logs of non-positive values.
  for (const auto* sig : {&zeros, &negative}) {
    const auto r = fit_voxel_restore(sig->data(), X, RestoreOptions{}, scratch);
    EXPECT_TRUE(std::isfinite(r.fa) && std::isfinite(r.md));
    EXPECT_NEAR(r.s0, 1e-6, 1e-12);  // clamped to min_signal everywhere
  }
  const double iso[3][3] = {{1e-3, 0, 0}, {0, 1e-3, 0}, {0, 0, 1e-3}};
  // An isotropic tensor gives FA 0; the stick tensor, with one non-zero eigenvalue along y, gives
  // FA 1 and a principal direction of ±y.
  EXPECT_NEAR(fit_voxel_restore(signal(a, iso, 1.0).data(), X, RestoreOptions{}, scratch).fa, 0.0, 1e-9);
  const double stick[3][3] = {{0, 0, 0}, {0, 2e-3, 0}, {0, 0, 0}};
  const auto st = fit_voxel_restore(signal(a, stick, 1.0).data(), X, RestoreOptions{}, scratch);
  EXPECT_NEAR(st.fa, 1.0, 1e-9);
  EXPECT_LE(st.fa, 1.0);
  EXPECT_NEAR(std::abs(st.principal_dir[1]), 1.0, 1e-9);
}

TEST(Restore, SingularDesignGivesTheZeroResult) {
  // All measurements at b = 0 leave the tensor undetermined... but the diagonal
  // stabilisation keeps the matrix definite; a NaN b-value makes it fail.
  std::vector<double> b = {0, NAN, 1000};
  std::vector<Vec3> g = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const auto X = build_design_matrix(b, g);
  RestoreScratch scratch;
  std::vector<double> s = {1, 1, 1};
  const auto r = fit_voxel_restore(s.data(), X, RestoreOptions{}, scratch);
  // The zero result still reports all 3 measurements while iterations, convergence and s0 are left
  // at zero.
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.s0, 0.0);
  EXPECT_EQ(r.n_measurements, 3u);
}

TEST(RestoreLanes, AgreesWithTheSingleVoxelFit) {
  // b = 0 measurements at both ends: the lane fit takes them in its own row order.
  Acq a = acquisition(25);
  // Rotating by two moves the first two measurements to the end; the assert shows three b = 0
  // rows, the third of which in lane order is the last measurement.
  std::rotate(a.bvals.begin(), a.bvals.begin() + 2, a.bvals.end());
  std::rotate(a.bvecs.begin(), a.bvecs.begin() + 2, a.bvecs.end());
  const auto X = build_design_matrix(a.bvals, a.bvecs);
  ASSERT_EQ(X.zero_rows, 3u);
  EXPECT_EQ(X.lane_order[2], a.bvals.size() - 1);
  // A fixed seed makes the noise, and so the iteration counts, repeatable.
  std::mt19937 rng(11);
  std::normal_distribution<double> nd;
  // 37 voxels: more than the lanes, so finished lanes are refilled; noise makes the
  // iteration counts differ from voxel to voxel; one voxel is all zero.
  std::vector<std::vector<double>> sig;
  for (int v = 0; v < 37; ++v) {
    const double l1 = 1.2e-3 + 1e-5 * v, l2 = 3e-4 + 2e-6 * v;
    const double D[3][3] = {{l1, 1e-5 * (v % 5), 0}, {1e-5 * (v % 5), l2, 0}, {0, 0, l2}};
    auto s = signal(a, D, 900.0);
    for (double& x : s) x *= 1.0 + 0.02 * nd(rng);
    // Voxel 7 gets a fourfold outlier at measurement 12; voxel 20 is all zero.
    if (v == 7) s[12] *= 4.0;
    if (v == 20) std::fill(s.begin(), s.end(), 0.0);
    sig.push_back(s);
  }
  // Every kernel variant: this processor's, and the plain C++ of processors without them.
  std::vector<simd::Isa> isas = tensor_phantom::vector_isas();
  isas.push_back(simd::Isa::Portable);
  for (simd::Isa isa : isas)
  for (std::uint32_t max_iter : {0u, 3u, 50u}) {
    RestoreOptions opt;
    opt.max_iter = max_iter;
    std::vector<const double*> ptrs;
    for (const auto& s : sig) ptrs.push_back(s.data());
    const std::vector<DtiVoxelResult> lanes = fit_lanes(ptrs, X, opt, isa);
    RestoreScratch one;
    int same_iterations = 0;
    for (std::size_t v = 0; v < sig.size(); ++v) {
      const auto ref = fit_voxel_restore(sig[v].data(), X, opt, one, isa);
      same_iterations += ref.iterations == lanes[v].iterations;
      // Lane and single fits may stop one iteration apart when rounding decides the stopping test;
      // such voxels are counted but not compared further.
      EXPECT_LE(std::abs(static_cast<int>(ref.iterations) - static_cast<int>(lanes[v].iterations)), 1);
      if (ref.iterations != lanes[v].iterations) continue;  // a stopping test decided by rounding
      EXPECT_EQ(ref.converged, lanes[v].converged);
      EXPECT_EQ(ref.n_outliers, lanes[v].n_outliers);
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(lanes[v].tensor[r][c], ref.tensor[r][c], 1e-9 * 2e-3);
      EXPECT_NEAR(lanes[v].s0, ref.s0, 1e-9 * ref.s0);
      // The all-zero voxel's tensor is rounding noise around 0, so its FA is not comparable.
      if (v != 20) {
        EXPECT_NEAR(lanes[v].fa, ref.fa, 1e-8);
      }
    }
    // At most two of the 37 voxels may stop at a different iteration.
    EXPECT_GE(same_iterations, 35) << "max_iter " << max_iter << ", " << simd::isa_name(isa);
  }
}

TEST(RestoreLanes, SingularVoxelsGiveTheZeroResult) {
  // The NaN b-value makes the design fail, as in the single-voxel test; all 10 lanes share one
  // signal, so every one must give the zero result.
  std::vector<double> b = {0, NAN, 1000, 1000, 2000, 2000, 3000, 3000};
  std::vector<Vec3> g(b.size(), Vec3{0.6, 0.8, 0});
  const auto X = build_design_matrix(b, g);
  std::vector<double> s(b.size(), 1.0);
  std::vector<const double*> ptrs(10, s.data());
  for (const auto& r : fit_lanes(ptrs, X, RestoreOptions{})) {
    EXPECT_EQ(r.iterations, 0u);
    EXPECT_EQ(r.s0, 0.0);
    EXPECT_EQ(r.n_measurements, 8u);
  }
}

TEST(RestoreVolume, GradientDeviationVoxelsFitTheirOwnTable) {
  // Each voxel's signal follows a known tensor under its own coil tensor M = I + L: the
  // effective b-value b·|M·g|² and direction M·g/|M·g|, built here by hand. L is zero, below
  // the 1e-6 threshold (the shared design then serves), or a few percent.
  const Acq a = acquisition(20);
  const std::size_t n = a.bvals.size(), nx = 3, ny = 2, nz = 2, nvox = nx * ny * nz;
  const double D[3][3] = {{1.5e-3, 2e-4, 1e-4}, {2e-4, 5e-4, -5e-5}, {1e-4, -5e-5, 3e-4}};
  std::mt19937 rng(17);
  std::normal_distribution<double> nd;
  // Nine floats per voxel, one 3×3 matrix L each.
  auto field = std::make_shared<kvf::GradDevField>();
  field->nx = nx;
  field->ny = ny;
  field->nz = nz;
  field->values.assign(nvox * 9, 0.0f);
  kvf::NdArray<float> data({nx, ny, nz, n});
  kvf::NdArray<std::uint8_t> mask({nx, ny, nz});
  std::vector<Acq> tables(nvox);
  for (std::size_t v = 0; v < nvox; ++v) {
    // Voxel 5 is outside the mask and is expected to get FA 0 and no iterations.
    mask.data[v] = v != 5;
    double L[3][3] = {};
    // Voxels with v % 4 == 1 get an L of 5e-7, below the threshold, so the fit must use the shared
    // design; v % 4 == 0 keeps L zero; v % 4 ≥ 2 draws every entry with standard deviation 0.03.
    if (v % 4 == 1) L[0][1] = 5e-7;
    if (v % 4 >= 2)
      for (auto& row : L)
        for (double& e : row) e = 0.03 * nd(rng);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        field->values[v * 9 + 3 * c + r] = static_cast<float>(L[r][c]);  // stored column-major
        // Reading back the float makes the hand-built table use exactly the values the fit reads.
        L[r][c] = field->values[v * 9 + 3 * c + r];                     // as the fit reads it
      }
    Acq& t = tables[v];
    for (std::size_t i = 0; i < n; ++i) {
      const Vec3& g = a.bvecs[i];
      // Measurements at b ≤ 50 are copied unchanged; the others use w = (I + L)·g, so with |w| =
      // 1.01 a b of 1000 becomes 1020.1 along w/|w|.
      if (a.bvals[i] <= 50.0) {
        t.bvals.push_back(a.bvals[i]);
        t.bvecs.push_back(g);
        continue;
      }
      Vec3 w{};
      for (int r = 0; r < 3; ++r) w[r] = g[r] + L[r][0] * g[0] + L[r][1] * g[1] + L[r][2] * g[2];
      const double len = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
      t.bvals.push_back(a.bvals[i] * len * len);
      t.bvecs.push_back({w[0] / len, w[1] / len, w[2] / len});
    }
    // A distinct s0 of 1000 + v per voxel lets the s0 check tell voxels apart.
    const std::vector<double> s = signal(t, D, 1000.0 + static_cast<double>(v));
    for (std::size_t i = 0; i < n; ++i) data.data[v * n + i] = static_cast<float>(s[i]);
  }
  DwiData dwi = DwiData::from_table(data, mask, GradientTable::make(a.bvals, a.bvecs));
  dwi.graddev = field;
  const DtiVolumeResult out = fit_dti_restore_volume(dwi, RestoreOptions{}, true);

  const DtiDesign shared = build_design_matrix(a.bvals, a.bvecs);
  RestoreScratch scratch;
  for (std::size_t v = 0; v < nvox; ++v) {
    SCOPED_TRACE(testing::Message() << "voxel " << v);
    if (!mask.data[v]) {
      EXPECT_EQ(out.fa.data[v], 0.0f);
      EXPECT_EQ(out.iterations->data[v], 0u);
      continue;
    }
    std::vector<double> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = data.data[v * n + i];
    const DtiDesign own = build_design_matrix(tables[v].bvals, tables[v].bvecs);
    // The reference uses the shared design for the below-threshold voxels and each voxel's own
    // table otherwise, matching the choice the volume fit is expected to make.
    const DtiVoxelResult ref = fit_voxel_restore(s.data(), v % 4 == 1 ? shared : own, RestoreOptions{}, scratch);
    const double t6[6] = {D[0][0], D[0][1], D[0][2], D[1][1], D[1][2], D[2][2]};
    const double r6[6] = {ref.tensor[0][0], ref.tensor[0][1], ref.tensor[0][2],
                          ref.tensor[1][1], ref.tensor[1][2], ref.tensor[2][2]};
    for (int c = 0; c < 6; ++c) {
      // Each tensor component is checked twice: against the true tensor in absolute terms, and
      // against the reference fit relatively.
      EXPECT_NEAR(out.tensor.data[v * 6 + c], t6[c], 1e-8) << c;  // the truth
      EXPECT_NEAR(out.tensor.data[v * 6 + c], r6[c], 1e-6 * std::abs(r6[c]) + 1e-12) << c;
    }
    EXPECT_NEAR(out.fa.data[v], ref.fa, 1e-6);
    EXPECT_NEAR(out.s0.data[v], 1000.0 + static_cast<double>(v), 1e-3);
    // Iteration counts must match exactly, so the volume fit follows the same reweighting as the
    // single-voxel fit.
    EXPECT_EQ(out.iterations->data[v], ref.iterations);
    if (v % 4 >= 2) {
      // The shared design misreads these voxels by far more than the tolerance above.
      const DtiVoxelResult wrong = fit_voxel_restore(s.data(), shared, RestoreOptions{}, scratch);
      double miss = 0;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) miss = std::max(miss, std::abs(wrong.tensor[r][c] - D[r][c]));
      EXPECT_GT(miss, 1e-6);
    }
  }
}
