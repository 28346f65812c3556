// Fixel coherence: metric and threshold resolution, the primary coherence on small lattices
// whose answers follow from geometry, and fixel chains of known length.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvf/container/builder.hpp"
#include "kvf/qc/coherence.hpp"

namespace {

using namespace kvf;

struct Fixel {
  std::array<float, 3> dir;
  float metric;
};
struct Cell {
  std::array<std::uint64_t, 3> at;
  std::vector<Fixel> fixels;
};

/// A dataset on a grid of `dims` with linear part `a` (row-major), the given cells masked and
/// their fixels' metric stored as the per-fixel array `metric_name`.
KvfDataset dataset(std::array<std::uint64_t, 3> dims, std::vector<Cell> cells, std::array<double, 9> a = {1, 0, 0, 0, 1, 0, 0, 0, 1},
                   const std::string& metric_name = "amplitude") {
  const auto linear = [&](const Cell& c) { return (c.at[0] * dims[1] + c.at[1]) * dims[2] + c.at[2]; };
  std::sort(cells.begin(), cells.end(), [&](const Cell& p, const Cell& q) { return linear(p) < linear(q); });
  std::vector<std::uint8_t> mask(dims[0] * dims[1] * dims[2], 0);
  for (const Cell& c : cells) mask[linear(c)] = 1;
  const std::array<double, 16> affine = {a[0], a[1], a[2], 0, a[3], a[4], a[5], 0, a[6], a[7], a[8], 0, 0, 0, 0, 1};
  KvfBuilder b(affine, dims, mask);
  std::vector<float> metric;
  for (const Cell& c : cells) {
    for (const Fixel& f : c.fixels) {
      b.directions.push_back(f.dir);
      metric.push_back(f.metric);
    }
    b.offsets.push_back(static_cast<std::uint32_t>(metric.size()));
  }
  b.set_dpf_data(metric_name, DataArray::from_vector(std::move(metric), 1));
  return std::move(b).finalize();
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const KvfError& e) {
    return e.text();
  }
  return "";
}

FixelQcOptions options(ThresholdSpec t = ThresholdSpec::quantile(0.0f), float angle = 15.0f) {
  return {std::nullopt, t, angle};
}

Fixel along(double degrees_in_xy, float metric = 1.0f) {
  const double r = degrees_in_xy * M_PI / 180.0;
  return {{static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)), 0.0f}, metric};
}

TEST(FixelCoherence, MetricResolutionMessages) {
  const auto one = [](const std::string& name, std::vector<float> values, std::uint64_t ncols = 1) {
    KvfBuilder b({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, 1, 2}, {1, 1});
    b.directions = {{1, 0, 0}, {1, 0, 0}};
    b.offsets = {0, 1, 2};
    if (ncols == 1) b.set_dpf_data(name, DataArray::from_vector(std::move(values), 1));
    else b.set_dpf_data(name, DataArray::from_vector(std::move(values), ncols));
    return std::move(b).finalize();
  };
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    KvfDataset ds;
    std::optional<std::string> request;
    std::string expected;
  } cases[] = {
      {one("amplitude", {1, 2}), "qc_class",
       "invalid argument: 'qc_class' is a reserved QC classification DPF and cannot be used as the primary metric"},
      {one("amplitude", {1, 2}), "afd", "invalid argument: requested primary DPF 'afd' does not exist"},
      {one("afd", {1, 2, 3, 4}, 2), "afd", "invalid argument: primary DPF 'afd' has 2 columns; expected a scalar field"},
      {one("afd", {1, nan}), "afd", "invalid argument: primary DPF 'afd' contains a non-finite value at row 1"},
      {one("afd", {-1, nan}), "afd", "invalid argument: primary DPF 'afd' contains a negative value at row 0"},
      {one("fa", {1, 2}), std::nullopt, "invalid argument: no usable primary DPF metric found; tried amplitude, afd, qa; "},
      {one("qa", {1, -2}), std::nullopt,
       "invalid argument: no usable primary DPF metric found; tried amplitude, afd, qa; qa: invalid argument: "
       "primary DPF 'qa' contains a negative value at row 1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { resolve_primary_metric(c.ds, c.request); }), c.expected);

  // A 64-bit integer array cannot be read as float32.
  KvfBuilder b({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, 1, 1}, {1});
  b.directions = {{1, 0, 0}};
  b.offsets = {0, 1};
  b.set_dpf_data("amplitude", DataArray::from_vector(std::vector<std::int64_t>{3}, 1));
  const KvfDataset ds = std::move(b).finalize();
  EXPECT_EQ(error_of([&] { resolve_primary_metric(ds, "amplitude"); }),
            "invalid argument: primary DPF 'amplitude' uses unsupported scalar dtype int64");

  // Automatic choice: the first of amplitude, afd, qa that loads, an unusable one skipped.
  const auto afd = resolve_primary_metric(one("afd", {0.5f, 2}), std::nullopt);
  EXPECT_EQ(afd.name, "afd");
  EXPECT_EQ(afd.values, (std::vector<float>{0.5f, 2}));
}

TEST(FixelCoherence, ThresholdIsASelectionInTotalOrder) {
  const std::vector<float> sample = {5, 1, 4, 2, 3};
  EXPECT_EQ(resolve_threshold_value(sample, ThresholdSpec::quantile(0.0f)), 1.0f);
  EXPECT_EQ(resolve_threshold_value(sample, ThresholdSpec::quantile(0.5f)), 3.0f);  // rank floor(2.5)
  EXPECT_EQ(resolve_threshold_value(sample, ThresholdSpec::quantile(0.99f)), 5.0f);
  EXPECT_EQ(resolve_threshold_value({}, ThresholdSpec::quantile(0.5f)), std::nullopt);
  EXPECT_EQ(resolve_threshold_value({}, ThresholdSpec::fixed(-2.5f)), -2.5f);
  const float signed_zero[] = {0.0f, -0.0f};
  EXPECT_TRUE(std::signbit(*resolve_threshold_value(signed_zero, ThresholdSpec::quantile(0.0f))));
  for (float q : {1.0f, -0.5f, std::numeric_limits<float>::quiet_NaN()})
    EXPECT_NE(error_of([&] { resolve_threshold_value(sample, ThresholdSpec::quantile(q)); })
                  .find("invalid argument: threshold quantile must be within [0, 1), found "),
              std::string::npos);
  EXPECT_EQ(error_of([&] { resolve_threshold_value(sample, ThresholdSpec::quantile(1.0f)); }),
            "invalid argument: threshold quantile must be within [0, 1), found 1");
  EXPECT_EQ(error_of([&] { resolve_threshold_value(sample, ThresholdSpec::fixed(INFINITY)); }),
            "invalid argument: numeric threshold override must be finite");
}

TEST(FixelCoherence, PrimaryCoherenceOnSmallLattices) {
  std::vector<Cell> bundle;
  for (std::uint64_t x = 0; x < 10; ++x)
    for (std::uint64_t y = 0; y < 3; ++y)
      for (std::uint64_t z = 0; z < 3; ++z) bundle.push_back({{x, y, z}, {along(0)}});
  const auto pair = [](double second, float w0 = 1, float w1 = 1) {
    return std::vector<Cell>{{{0, 0, 0}, {along(0, w0)}}, {{1, 0, 0}, {along(second, w1)}}};
  };
  struct Case {
    const char* what;
    std::array<std::uint64_t, 3> dims;
    std::vector<Cell> cells;
    float angle;
    std::optional<double> coherence;
    std::uint64_t evaluated, connected;
  } cases[] = {
      // Ends of the bundle have no forward neighbour and pass through the backward one.
      {"straight bundle", {10, 3, 3}, bundle, 15, 1.0, 90, 90},
      {"20 degrees, tolerance 15", {2, 1, 1}, pair(20), 15, 0.0, 2, 0},
      {"20 degrees, tolerance 25", {2, 1, 1}, pair(20), 25, 1.0, 2, 2},
      {"antiparallel is aligned", {2, 1, 1}, pair(180), 15, 1.0, 2, 2},
      // The edge voxel's forward step leaves the grid; its backward neighbour is misaligned.
      {"edge judged by its backward neighbour", {3, 1, 1},
       {{{0, 0, 0}, {along(0)}}, {{1, 0, 0}, {along(0)}}, {{2, 0, 0}, {along(20)}}}, 15, 2.0 / 3.0, 3, 2},
      // Weighted: the aligned pair (1 + 3) against an isolated voxel of weight 4.
      {"weighted", {4, 1, 1}, {{{0, 0, 0}, {along(0, 1)}}, {{1, 0, 0}, {along(0, 3)}}, {{3, 0, 0}, {along(0, 4)}}}, 15,
       0.5, 3, 2},
      // The dominant fixel decides; on a tie the first one does (here the aligned one).
      {"dominant fixel", {2, 1, 1}, {{{0, 0, 0}, {along(0, 1)}}, {{1, 0, 0}, {along(90, 1), along(0, 2)}}}, 15, 1.0, 2, 2},
      {"tie keeps the first", {2, 1, 1}, {{{0, 0, 0}, {along(0, 1)}}, {{1, 0, 0}, {along(90, 2), along(0, 2)}}}, 15, 0.0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = compute_primary_coherence(dataset(c.dims, c.cells), options(ThresholdSpec::quantile(0.0f), c.angle));
    ASSERT_EQ(r.coherence.has_value(), c.coherence.has_value());
    if (c.coherence) {
      EXPECT_NEAR(*r.coherence, *c.coherence, 1e-12);
    }
    EXPECT_EQ(r.evaluated_voxels, c.evaluated);
    EXPECT_EQ(r.connected_voxels, c.connected);
    EXPECT_EQ(r.metric, "amplitude");
  }
}

TEST(FixelCoherence, StepFollowsTheVoxelGrid) {
  // World direction (1, 1, 0) on voxels of 1 × 3 mm steps one voxel along x only (the lattice
  // step of A⁻¹d), so its neighbour sits at x + 1, not on the diagonal.
  const std::vector<Cell> cells = {{{0, 0, 0}, {along(45)}}, {{1, 0, 0}, {along(45)}}};
  const auto r = compute_primary_coherence(dataset({2, 2, 1}, cells, {1, 0, 0, 0, 3, 0, 0, 0, 1}), options());
  EXPECT_EQ(r.coherence, 1.0);
  const auto iso = compute_primary_coherence(dataset({2, 2, 1}, cells), options());
  EXPECT_EQ(iso.coherence, 0.0);
}

TEST(FixelCoherence, ThresholdsSelectVoxels) {
  // Weights 1 … 4 along a line, all aligned except the weight-4 voxel, which is isolated.
  const std::vector<Cell> cells = {{{0, 0, 0}, {along(0, 1)}}, {{1, 0, 0}, {along(0, 2)}},
                                   {{2, 0, 0}, {along(0, 3)}}, {{4, 0, 0}, {along(0, 4)}}};
  const KvfDataset ds = dataset({5, 1, 1}, cells);
  const auto all = compute_primary_coherence(ds, options(ThresholdSpec::quantile(0.0f)));
  EXPECT_EQ(all.threshold, 1.0f);
  EXPECT_EQ(all.evaluated_voxels, 4u);
  EXPECT_NEAR(*all.coherence, 6.0 / 10.0, 1e-12);
  const auto top = compute_primary_coherence(ds, options(ThresholdSpec::quantile(0.5f)));  // rank 2 → 3, ≥ 3
  EXPECT_EQ(top.threshold, 3.0f);
  EXPECT_EQ(top.evaluated_voxels, 2u);
  EXPECT_NEAR(*top.coherence, 3.0 / 7.0, 1e-12);
  const auto value = compute_primary_coherence(ds, options(ThresholdSpec::fixed(3.0f)));  // strictly above
  EXPECT_EQ(value.evaluated_voxels, 1u);
  EXPECT_EQ(value.coherence, 0.0);
  const auto none = compute_primary_coherence(ds, options(ThresholdSpec::fixed(4.0f)));
  EXPECT_EQ(none.evaluated_voxels, 0u);
  EXPECT_EQ(none.coherence, std::nullopt);

  // Elasticity: at 0.8·c (c = 2) voxels 2 … 4 give 5/9, at 1.25·c voxels 3, 4 give 3/7.
  const auto e = coherence_threshold_elasticity(ds, options(ThresholdSpec::quantile(0.25f)), CoherenceMode::Coherence);
  ASSERT_TRUE(e.has_value());
  EXPECT_NEAR(*e, std::log((3.0 / 7.0) / (5.0 / 9.0)) / std::log(1.25 / 0.8), 1e-12);
  // A threshold resolved to 0 has no elasticity.
  const KvfDataset zero = dataset({2, 1, 1}, {{{0, 0, 0}, {along(0, 0)}}, {{1, 0, 0}, {along(0, 1)}}});
  EXPECT_EQ(coherence_threshold_elasticity(zero, options(), CoherenceMode::Coherence), std::nullopt);
}

TEST(FixelCoherence, OptionAndFrameMessages) {
  const KvfDataset ds = dataset({2, 1, 1}, {{{0, 0, 0}, {along(0)}}});
  for (float angle : {-1.0f, 95.0f, std::numeric_limits<float>::quiet_NaN()}) {
    const std::string text = error_of([&] { compute_primary_coherence(ds, options(ThresholdSpec::quantile(0), angle)); });
    EXPECT_EQ(text.rfind("invalid argument: angle_degrees must be finite and within [0, 90], found ", 0), 0u) << text;
    EXPECT_EQ(error_of([&] { compute_fixel_chains(ds, options(ThresholdSpec::quantile(0), angle)); }), text);
  }
  EXPECT_EQ(error_of([&] { compute_primary_coherence(ds, options(ThresholdSpec::quantile(0), 95)); }),
            "invalid argument: angle_degrees must be finite and within [0, 90], found 95");
  EXPECT_EQ(error_of([&] { compute_primary_coherence(ds, options(ThresholdSpec::quantile(1.0f))); }),
            "invalid argument: threshold quantile must be within [0, 1), found 1");

  const KvfDataset flat = dataset({2, 1, 1}, {{{0, 0, 0}, {along(0)}}}, {1, 0, 0, 0, 1, 0, 0, 0, 0});
  EXPECT_EQ(error_of([&] { GridFrame::from_header(flat); }), "format error: VOXEL_TO_RASMM has a singular linear part");
  KvfDataset miscounted = dataset({2, 1, 1}, {{{0, 0, 0}, {along(0)}}});
  miscounted.header.nb_voxels = 2;
  EXPECT_EQ(error_of([&] { build_voxel_lookup(miscounted); }), "format error: mask contains 1 voxels but NB_VOXELS is 2");
}

TEST(FixelCoherence, ChainLengths) {
  const auto chains = [&](std::vector<Cell> cells, std::array<std::uint64_t, 3> dims, float angle = 15.0f,
                          std::array<double, 9> a = {2, 0, 0, 0, 2, 0, 0, 0, 2}) {
    return compute_fixel_chains(dataset(dims, std::move(cells), a), options(ThresholdSpec::quantile(0.0f), angle));
  };
  // Two fixels along x 2 mm apart: one chain of 2 mm; a third in line makes it 4 mm.
  auto r = chains({{{0, 0, 0}, {along(0)}}, {{1, 0, 0}, {along(0)}}}, {3, 3, 1});
  EXPECT_EQ(r.mean_length_mm, 2.0);
  r = chains({{{0, 0, 0}, {along(0)}}, {{1, 0, 0}, {along(0)}}, {{2, 0, 0}, {along(180)}}}, {3, 3, 1});
  EXPECT_EQ(r.mean_length_mm, 4.0);
  // An isolated fixel is a chain of 0 mm: weights 1, 1, 1 at 4 mm and 3 at 0 mm.
  r = chains({{{0, 0, 0}, {along(0)}}, {{1, 0, 0}, {along(0)}}, {{2, 0, 0}, {along(0)}}, {{0, 2, 0}, {along(0, 3)}}},
             {3, 3, 1});
  EXPECT_DOUBLE_EQ(*r.mean_length_mm, 12.0 / 6.0);
  EXPECT_EQ(r.weight_over_20mm, 0.0);
  // Eleven voxels in line at 2 mm: a 20 mm chain counts as "at least 20 mm".
  std::vector<Cell> line;
  for (std::uint64_t x = 0; x < 11; ++x) line.push_back({{x, 0, 0}, {along(0)}});
  line.push_back({{0, 2, 0}, {along(90, 11)}});  // isolated, as heavy as the line
  r = chains(line, {11, 3, 1});
  EXPECT_DOUBLE_EQ(*r.mean_length_mm, 10.0);
  EXPECT_DOUBLE_EQ(*r.weight_over_20mm, 0.5);
  // A turn beyond the tolerance breaks the link.
  r = chains({{{0, 0, 0}, {along(0)}}, {{1, 0, 0}, {along(20)}}}, {3, 3, 1});
  EXPECT_EQ(r.mean_length_mm, 0.0);

  // An octagon of eight fixels turning 45° at each step (tolerance 50°): one ring whose length
  // is the sum of its four axial (1 mm) and four diagonal (√2 mm) links, each counted once.
  const std::vector<Cell> ring = {
      {{1, 0, 0}, {along(-22.5)}}, {{2, 0, 0}, {along(22.5)}},  {{3, 1, 0}, {along(67.5)}},  {{3, 2, 0}, {along(112.5)}},
      {{2, 3, 0}, {along(157.5)}}, {{1, 3, 0}, {along(202.5)}}, {{0, 2, 0}, {along(247.5)}}, {{0, 1, 0}, {along(292.5)}}};
  r = chains(ring, {4, 4, 1}, 50.0f, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  EXPECT_NEAR(*r.mean_length_mm, 4.0 + 4.0 * std::sqrt(2.0), 1e-9);

  // Nothing eligible: absent statistics.
  r = compute_fixel_chains(dataset({2, 1, 1}, {{{0, 0, 0}, {along(0)}}}), options(ThresholdSpec::fixed(5.0f)));
  EXPECT_EQ(r.mean_length_mm, std::nullopt);
  EXPECT_EQ(r.weight_over_20mm, std::nullopt);
}

TEST(FixelCoherence, LinksMustBeMutual) {
  // In mask order: fixel 0 at (0,1) along x, fixel 1 at (1,0) at -20°, fixel 2 at (1,1) along
  // x. Fixels 0 and 2 link both ways; fixel 1's backward end reaches fixel 0 diagonally, but
  // fixel 0 prefers fixel 2, so that link is one-sided and fixel 1 stays a chain of 0 mm.
  const std::vector<Cell> cells = {{{0, 1, 0}, {along(0)}}, {{1, 0, 0}, {along(-20)}}, {{1, 1, 0}, {along(0)}}};
  const auto r = compute_fixel_chains(dataset({2, 2, 1}, cells), options(ThresholdSpec::quantile(0.0f), 25.0f));
  EXPECT_NEAR(*r.mean_length_mm, 2.0 / 3.0, 1e-12);
}

}  // namespace
