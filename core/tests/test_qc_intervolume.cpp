/*
 * Tests the inter-volume quality metrics: shape checks, selection of diffusion-weighted volumes
 * and voxels, pairwise correlation of volumes, the choice of q-space neighbour and contrast
 * partners, and the two metrics built on them. neighboring_dwi_correlation is checked against the
 * mean of corr_and_means over neighbour pairs, and dwi_contrast_ratio against mean neighbour
 * correlation over mean contrast correlation on the volumes that have a contrast partner. Both
 * must match bit for bit across thread counts, and the SIMD gather and sum kernels must equal the
 * portable loop to the bit however a sweep is cut into pieces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include <tbb/task_arena.h>

#include "core/error.hpp"
#include "core/qc/intervolume.hpp"
#include "core/qc/kernels/correlation_kernel.hpp"
#include "core/qc/kernels/layout_kernel.hpp"
#include "core/qc/pair_metrics.hpp"
#include "qc_series.hpp"

using namespace taloqen;
using namespace taloqen::qc;
using qc_test::table;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs f and returns the message of the TaloqenError it throws, or "no error", so messages compare
// as plain strings.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const TaloqenError& e) {
    return e.what();
  }
  return "no error";
}
}  // namespace

TEST(QcShapes, MessagesNameBothSides) {
  const auto data = qc_test::noise(3, 4, 5, 6, 1);
  // The volume count is checked against the table length, and a null mask is accepted.
  EXPECT_EQ(error_text([&] { check_shapes(data, 7, nullptr); }),
            "dimension mismatch: data has 6 volumes but the gradient table has 7");
  // Reversed spatial axes give the right voxel count but the wrong shape, and the message prints
  // both shapes.
  kvf::NdArray<std::uint8_t> transposed({5, 4, 3});
  EXPECT_EQ(error_text([&] { check_shapes(data, 6, &transposed); }),
            "dimension mismatch: mask shape [5, 4, 3] does not match data spatial shape [3, 4, 5]");
  kvf::NdArray<std::uint8_t> mask({3, 4, 5});
  EXPECT_NO_THROW(check_shapes(data, 6, &mask));
}

TEST(QcLists, DwiIndicesAndVoxelOrder) {
  // At the threshold counts as b=0; NaN is never diffusion-weighted.
  EXPECT_EQ(dwi_indices({0, 50, 50.0000001, kNaN, 1000, -5}, 50.0), (std::vector<std::size_t>{2, 4}));
  kvf::NdArray<std::uint8_t> mask({2, 2, 2});
  // Flat mask index is (x·2 + y)·2 + z, so the set entries 1, 4 and 7 are voxels (0,0,1), (1,0,0)
  // and (1,1,1).
  mask.data = {0, 1, 0, 0, 1, 0, 0, 1};
  EXPECT_EQ(voxel_list({2, 2, 2}, &mask), (std::vector<Voxel>{{0, 0, 1}, {1, 0, 0}, {1, 1, 1}}));
  // Without a mask every voxel is listed in the same order, z varying fastest.
  const auto all = voxel_list({2, 1, 3}, nullptr);
  EXPECT_EQ(all, (std::vector<Voxel>{{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {1, 0, 0}, {1, 0, 1}, {1, 0, 2}}));
}

TEST(QcCorrelation, KnownValuesAndDegenerateCases) {
  // Volume 0: 1 2 3 4; 1: 2 1 4 3 (r = 0.6 by hand); 2: 2·v0 + 3; 3: constant.
  const float v[4][4] = {{1, 2, 3, 4}, {2, 1, 4, 3}, {5, 7, 9, 11}, {6, 6, 6, 6}};
  // Each voxel x of volume n takes v[n][x] over a 4×1×1 grid.
  const auto data = qc_test::series(4, 1, 1, 4, [&](auto x, auto, auto, auto n) { return v[n][x]; });
  const auto voxels = voxel_list({4, 1, 1}, nullptr);
  const auto c = corr_and_means(data, voxels, 0, 1);
  // Centred, volume 0 is −1.5, −0.5, 0.5, 1.5 and volume 1 is −0.5, −1.5, 1.5, 0.5; the cross sum
  // is 3 and each square sum 5, so r = 3/5.
  EXPECT_NEAR(c.r, 0.6, 1e-15);
  EXPECT_DOUBLE_EQ(c.mean_a, 2.5);
  EXPECT_NEAR(corr_and_means(data, voxels, 0, 2).r, 1.0, 1e-15);
  // A constant volume has zero variance, so r is NaN.
  EXPECT_TRUE(std::isnan(corr_and_means(data, voxels, 0, 3).r));
  const auto empty = corr_and_means(data, {}, 0, 1);
  EXPECT_TRUE(std::isnan(empty.r) && std::isnan(empty.mean_a) && std::isnan(empty.mean_b));
  // x = 4 lies outside the four-voxel grid.
  EXPECT_THROW(corr_and_means(data, {{4, 0, 0}}, 0, 1), InternalError);
}

TEST(QcQspace, PartnersOfSmallTables) {
  struct Case {
    const char* what;
    std::vector<double> bvals;
    std::vector<Vec3> bvecs;
    PairList neighbors, contrast;
  };
  // e tilts two directions equally to either side of x, so both are the same distance from volume
  // 0.
  const double e = 0.05;
  // Each case lists (volume, partner) pairs; volumes at or below the threshold of 50 get no entry,
  // and in these cases the contrast partner is the direction at the widest angle, ties going to
  // the lower index.
  const std::vector<Case> cases = {
      {"antipodal neighbour, perpendicular contrast",
       {1000, 1000, 1000}, {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}},
       {{0, 1}, {1, 0}, {2, 0}}, {{0, 2}, {1, 2}, {2, 0}}},
      // Same direction on b = 1000 and 3000 is √1000·(√3 − 1) ≈ 23.15 apart; a nearby
      // direction on the same shell is nearer.
      {"shells far apart",
       {1000, 3000, 1000, 0}, {{1, 0, 0}, {1, 0, 0}, {std::cos(0.3), std::sin(0.3), 0}, {0, 0, 0}},
       {{0, 2}, {1, 0}, {2, 0}}, {{0, 2}, {1, 2}, {2, 0}}},
      {"mirrored candidates tie to the lower index",
       {1000, 1000, 1000}, {{1, 0, 0}, {1, e, 0}, {1, -e, 0}},
       {{0, 1}, {1, 0}, {2, 0}}, {{0, 1}, {1, 2}, {2, 1}}},
      {"collinear table has no contrast partners",
       {1000, 2000, 3000}, {{0, 0, 1}, {0, 0, -1}, {0, 0, 1}},
       {{0, 1}, {1, 2}, {2, 1}}, {}},
      {"a b-value at the threshold is b=0; one DWI has no partner",
       {50, 1000, 40}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto t = table(c.bvals, c.bvecs);
    EXPECT_EQ(find_qspace_neighbors(t, 50.0), c.neighbors) << c.what;
    EXPECT_EQ(find_qspace_contrast(t, 50.0), c.contrast) << c.what;
  }
}

TEST(QcQspace, BrokenDirectionsAreNeverPreferred) {
  // Volume 1's NaN direction ranks behind every measurable candidate, even though it comes first.
  const auto t = table({1000, 1000, 1000, 1000}, {{1, 0, 0}, {kNaN, 0, 0}, {0.9, 0.1, 0}, {0, 1, 0}});
  // Volume 2 is nearer than the perpendicular volume 3 and beats the unmeasurable volume 1.
  EXPECT_EQ(find_qspace_neighbors(t, 50.0)[0], (std::pair<std::size_t, std::size_t>{0, 2}));
  EXPECT_EQ(find_qspace_contrast(t, 50.0)[0], (std::pair<std::size_t, std::size_t>{0, 3}));
  // A zero direction on a DWI volume has no plane with anything: no contrast partner.
  const auto z = table({1000, 1000, 1000}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  // Volume 0 gets no contrast entry, so the list starts at volume 1.
  EXPECT_EQ(find_qspace_contrast(z, 50.0).front().first, 1u);
}

TEST(QcMetrics, EqualThePairwiseCorrelationsForAnyPool) {
  // Volumes 0 and 7 are b=0, leaving six DWIs on two shells.
  const auto bvals = std::vector<double>{0, 1000, 1000, 1000, 1000, 2000, 2000, 0};
  const auto t = table(bvals, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.7, 0.7, 0}, {1, 0, 0}, {0, 0.6, 0.8},
                               {0, 0, 0}});
  // Smooth shared structure plus noise, so correlations differ from pair to pair.
  auto noise = qc_test::noise(7, 6, 5, 8, 3);
  const auto data = qc_test::series(7, 6, 5, 8, [&](auto x, auto y, auto z, auto n) {
    // The n % 3 factor changes the pattern between volumes; noise is indexed with x slowest and
    // the volume fastest.
    return 200.0 + 30.0 * std::sin(0.7 * x + 0.3 * y * (n % 3) + 0.2 * z) + noise.data[((x * 6 + y) * 5 + z) * 8 + n];
  });
  kvf::NdArray<std::uint8_t> mask({7, 6, 5});
  // 37 ≡ 2 (mod 5) cycles through every residue, so three of every five consecutive voxels are
  // kept.
  for (std::size_t i = 0; i < mask.size(); ++i) mask.data[i] = (i * 37) % 5 < 3;

  const kvf::NdArray<std::uint8_t>* masks[] = {nullptr, &mask};
  for (const kvf::NdArray<std::uint8_t>* m : masks) {
    const auto voxels = voxel_list({7, 6, 5}, m);
    const auto nb = find_qspace_neighbors(t, 50.0);
    double s = 0;
    // The reference correlation is the plain mean of r over all neighbour pairs.
    for (auto [i, j] : nb) s += corr_and_means(data, voxels, i, j).r;
    const double ndc = s / nb.size();
    // at() throws if a volume with a contrast partner had no neighbour.
    std::map<std::size_t, std::size_t> nb_of(nb.begin(), nb.end());
    double snb = 0, sct = 0;
    std::size_t n = 0;
    for (auto [i, k] : find_qspace_contrast(t, 50.0)) {
      snb += corr_and_means(data, voxels, i, nb_of.at(i)).r;
      sct += corr_and_means(data, voxels, i, k).r;
      ++n;
    }
    // Guards the ratio below against 0/0.
    ASSERT_GT(n, 0u);

    double first_ndc = kNaN, first_cr = kNaN;
    for (int threads : {1, 2, 5}) {
      tbb::task_arena arena(threads);
      const auto got_ndc = arena.execute([&] { return neighboring_dwi_correlation(data, t, m, 50.0); });
      const auto got_cr = arena.execute([&] { return dwi_contrast_ratio(data, t, m, 50.0); });
      ASSERT_TRUE(got_ndc && got_cr);
      EXPECT_NEAR(*got_ndc, ndc, 1e-13);
      // The shared count n cancels; it is kept to read as a ratio of means.
      EXPECT_NEAR(*got_cr, (snb / n) / (sct / n), 1e-12);
      if (threads == 1) {
        first_ndc = *got_ndc;
        first_cr = *got_cr;
      }
      // memcmp demands identical bits, not just closeness; the loop starts at one thread, so first
      // is set before any comparison.
      EXPECT_EQ(std::memcmp(&first_ndc, &*got_ndc, sizeof(double)), 0) << threads;
      EXPECT_EQ(std::memcmp(&first_cr, &*got_cr, sizeof(double)), 0) << threads;
    }
  }
}

TEST(QcMetrics, EmptyMaskIsNaNAndMissingPairsAreAbsent) {
  const auto data = qc_test::noise(3, 3, 3, 4, 9);
  const auto t = table({0, 1000, 1000, 1000}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  kvf::NdArray<std::uint8_t> none({3, 3, 3});
  // An empty mask still returns a value, but it is NaN.
  const auto ndc = neighboring_dwi_correlation(data, t, &none, 50.0);
  const auto cr = dwi_contrast_ratio(data, t, &none, 50.0);
  ASSERT_TRUE(ndc && cr);
  EXPECT_TRUE(std::isnan(*ndc) && std::isnan(*cr));

  const auto one_dwi = table({0, 1000, 0, 0}, {{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}});
  // A single DWI has no neighbour pair, so both metrics return nothing.
  EXPECT_FALSE(neighboring_dwi_correlation(data, one_dwi, nullptr, 50.0));
  EXPECT_FALSE(dwi_contrast_ratio(data, one_dwi, nullptr, 50.0));
  // Collinear DWIs have neighbours but no contrast partner.
  const auto collinear = table({0, 1000, 2000, 3000}, {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {-1, 0, 0}});
  EXPECT_TRUE(neighboring_dwi_correlation(data, collinear, nullptr, 50.0));
  EXPECT_FALSE(dwi_contrast_ratio(data, collinear, nullptr, 50.0));
  // Two table entries against four volumes fails the shape check.
  EXPECT_THROW(neighboring_dwi_correlation(data, table({0, 1000}, {{0, 0, 0}, {1, 0, 0}}), nullptr, 50.0),
               TaloqenError);
}

TEST(QcMetrics, ManyTilesAndWorkersSumAsOneSweep) {
  // More voxels than one tile of the streamed sweeps (1024), a ragged last tile, and as many
  // parts as workers: the pairs' sums must still be those of one sweep over each volume.
  const std::size_t X = 13, Y = 11, Z = 9, N = 6;
  const auto noise = qc_test::noise(X, Y, Z, N, 4);
  const auto data = qc_test::series(X, Y, Z, N, [&](auto x, auto y, auto z, auto n) {
    return 500.0 + 80.0 * std::cos(0.5 * x + 0.4 * y * (n % 2 + 1) - 0.3 * z) +
           noise.data[((x * Y + y) * Z + z) * N + n];
  });
  const auto t = table({0, 1000, 1000, 1000, 2000, 2000},
                       {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.6, 0.8, 0}, {0, 0, 1}, {0.8, 0, 0.6}});
  kvf::NdArray<std::uint8_t> mask({X, Y, Z});
  for (std::size_t i = 0; i < mask.size(); ++i) mask.data[i] = (i * 13) % 7 < 5;
  const kvf::NdArray<std::uint8_t>* masks[] = {nullptr, &mask};
  for (const kvf::NdArray<std::uint8_t>* m : masks) {
    const auto voxels = voxel_list({X, Y, Z}, m);
    double s = 0;
    const auto nb = find_qspace_neighbors(t, 50.0);
    for (auto [i, j] : nb) s += corr_and_means(data, voxels, i, j).r;
    double first = kNaN;
    for (int threads : {1, 2, 3}) {
      // execute returns the lambda's result from inside an arena of that many threads.
      const auto got = tbb::task_arena(threads).execute([&] { return neighboring_dwi_correlation(data, t, m, 50.0); });
      ASSERT_TRUE(got);
      EXPECT_NEAR(*got, s / nb.size(), 1e-13);
      if (threads == 1) first = *got;
      EXPECT_EQ(std::memcmp(&first, &*got, sizeof(double)), 0) << threads;
    }
  }
}

TEST(QcLayout, GatheredColumnsEqualTheTable) {
  // Runs of eight consecutive columns take the register transposes, the others and the last
  // few voxels the portable loop; every variant must copy exactly.
  const std::size_t stride = 37, n = 203;
  const auto table = qc_test::noise(n, 1, 1, stride, 5);
  // An aligned run of eight, a run of ten plus scattered columns and a run ending at the last
  // column 36, an unordered set, and no columns at all.
  const std::vector<std::vector<std::size_t>> col_sets = {
      {0, 1, 2, 3, 4, 5, 6, 7}, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 20, 29, 30, 31, 32, 33, 34, 35, 36}, {36, 2, 17}, {}};
  for (const auto& cols : col_sets)
    for (simd::Isa isa : {simd::Isa::Portable, simd::Isa::Avx2, simd::Isa::Avx512}) {
      // ISAs the running CPU lacks are skipped.
      if (!simd::supports(isa)) continue;
      // Rows are addressed by ld, not n; only the first n entries of each row are checked.
      const std::size_t ld = n + 5;
      std::vector<float> rows(cols.size() * ld, -1.0f);
      gather_columns(isa, table.ptr(), stride, n, cols.data(), cols.size(), rows.data(), ld);
      for (std::size_t k = 0; k < cols.size(); ++k)
        for (std::size_t v = 0; v < n; ++v)
          ASSERT_EQ(rows[k * ld + v], table.data[v * stride + cols[k]]) << simd::isa_name(isa) << " " << k << " " << v;
    }
}

TEST(QcLayout, VectorCorrelationKernelEqualsPortable) {
  // Voxel-major noise of shape 2×1×1×1003 gives two consecutive rows of 1003 values.
  const auto rows = qc_test::noise(2, 1, 1, 1003, 8);  // two rows of 1003 voxels: a ragged tail
  const float* a = rows.ptr();
  const float* b = rows.ptr() + 1003;
  std::vector<std::uint8_t> keep(1003);
  // 7 ≡ 2 (mod 5), so three of every five voxels are kept.
  for (std::size_t f = 0; f < keep.size(); ++f) keep[f] = (f * 7) % 5 < 3;
  // Two centred sums match only if all three products' totals are exactly equal.
  auto same = [](const CenteredLanes& x, const CenteredLanes& y) {
    return x.ab.total() == y.ab.total() && x.aa.total() == y.aa.total() && x.bb.total() == y.bb.total();
  };
  const PairCentres centres{50.0, 49.5, 48.0, 51.0};
  // Each SweepSets holds a voxel count, the flag for the all-voxels set and an optional keep mask;
  // three voxels is shorter than one block of four.
  const SweepSets cases[] = {{1003, true, keep.data()}, {1003, true, nullptr}, {1003, false, keep.data()},
                             {3, true, keep.data()}};
  for (const SweepSets& sets : cases) {
    RowLanes gs;
    PairLanes g;
    add_row_sums(simd::Isa::Portable, a, sets, gs);
    add_centered_sums(simd::Isa::Portable, a, b, centres, sets, g);
    // A non-zero reference keeps the equality checks below from passing on empty sums.
    EXPECT_GT(sets.keep ? g.kept.aa.total() : g.all.aa.total(), 0.0);
    // One sweep, or pieces of it (all but the last a multiple of four voxels long), or row sums
    // started at any voxel with its lane: the same sums, to the bit, in every variant.
    for (simd::Isa isa : {simd::Isa::Portable, simd::Isa::Avx2}) {
      if (!simd::supports(isa)) continue;
      // All pieces but the last are multiples of four, so lanes stay aligned from piece to piece.
      for (std::size_t piece : {std::size_t{1003}, std::size_t{8}, std::size_t{1000}, std::size_t{4}}) {
        RowLanes vs;
        PairLanes v;
        for (std::size_t t0 = 0; t0 < sets.n; t0 += piece) {
          // The keep mask is shifted with the data so each piece sees its own voxels' flags.
          const SweepSets part{std::min(piece, sets.n - t0), sets.all, sets.keep ? sets.keep + t0 : nullptr};
          add_row_sums(isa, a + t0, part, vs);
          add_centered_sums(isa, a + t0, b + t0, centres, part, v);
        }
        EXPECT_EQ(vs.all.total(), gs.all.total()) << simd::isa_name(isa) << " " << piece;
        EXPECT_EQ(vs.kept.total(), gs.kept.total()) << simd::isa_name(isa) << " " << piece;
        EXPECT_TRUE(same(v.all, g.all) && same(v.kept, g.kept)) << simd::isa_name(isa) << " " << sets.n << " " << piece;
      }
      for (std::size_t piece : {std::size_t{3}, std::size_t{5}, std::size_t{1001}}) {
        RowLanes vs;
        for (std::size_t t0 = 0; t0 < sets.n; t0 += piece) {
          const SweepSets part{std::min(piece, sets.n - t0), sets.all, sets.keep ? sets.keep + t0 : nullptr};
          // Pieces of 3, 5 and 1001 break the four-voxel alignment, so each piece passes t0 % 4 as
          // the lane its first voxel falls in, which keeps the sums bit-identical.
          add_row_sums(isa, a + t0, part, vs, t0 % 4);
        }
        EXPECT_EQ(vs.all.total(), gs.all.total()) << simd::isa_name(isa) << " " << piece;
        EXPECT_EQ(vs.kept.total(), gs.kept.total()) << simd::isa_name(isa) << " " << piece;
      }
    }
  }
}
