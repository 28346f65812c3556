/*
 * Tests the slice-dropout judgement and the smoothing pieces it is built from. gaussian_kernel and
 * mirror_index are checked directly, smooth_axis is checked against reference values from scipy's
 * reflect-mode filter, and the vector variants of the smoothing, row and slice-sum kernels must
 * match the portable ones bit for bit. outlier_slices is then compared with a direct recomputation
 * from whole-volume smoothing under several thread pools, checked on a planted dropout and on the
 * min_voxels, threshold and flat-neighbour edge cases, and checked for the order in which it
 * reports option errors. error_text turns a thrown TaloqenError into its message, so that messages
 * can be compared as strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>

#include <tbb/task_arena.h>

#include "core/error.hpp"
#include "core/qc/kernels/smooth_kernel.hpp"
#include "core/qc/slice_outliers.hpp"
#include "qc_series.hpp"

using namespace taloqen;
using namespace taloqen::qc;

namespace {
// Fill value for the ratios of slices that are not judged.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Returns the message of the TaloqenError that f throws, or "no error" if f returns normally; any
// other exception propagates.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const TaloqenError& e) {
    return e.what();
  }
  return "no error";
}

// A smooth series whose slices change slowly along z; volume scale differs per volume.
kvf::NdArray<float> smooth_series(std::size_t X, std::size_t Y, std::size_t Z, std::size_t N) {
  return qc_test::series(X, Y, Z, N, [](auto x, auto y, auto z, auto n) {
    // The last term adds a ripple of amplitude 3 that varies with x, y, z and the volume, so
    // neighbouring slices differ by more than the smooth trend along z.
    return (100.0 + 10.0 * n) * (1.5 + std::sin(0.4 * x) * std::cos(0.3 * y)) * (1.0 + 0.05 * z) +
           3.0 * std::sin(1.7 * x + 2.3 * y + 0.9 * z + n);
  });
}
}  // namespace

TEST(QcSmoothing, KernelAndMirror) {
  // The radius is trunc(4σ + 0.5): σ = 2 gives 8, so 2·8 + 1 = 17 taps, symmetric and summing to
  // 1.
  const auto k = gaussian_kernel(2.0);
  ASSERT_EQ(k.size(), 17u);
  EXPECT_NEAR(std::accumulate(k.begin(), k.end(), 0.0), 1.0, 1e-15);
  EXPECT_EQ(k[0], k[16]);
  // σ = 0 yields the identity kernel {1}.
  EXPECT_EQ(gaussian_kernel(0.0), std::vector<double>{1.0});
  EXPECT_EQ(gaussian_kernel(0.12), std::vector<double>{1.0});  // radius trunc(0.98) = 0
  // With σ = 0.125, 4σ + 0.5 reaches exactly 1, giving radius 1 and three taps.
  EXPECT_EQ(gaussian_kernel(0.125).size(), 3u);
  // The index is reflected about the half-sample edges with period 2L: for L = 5, −1 → 0, −2 → 1,
  // 5 → 4, 6 → 3, 9 → 0, and 23 ≡ 3 (mod 10) → 3.
  const std::pair<std::ptrdiff_t, std::size_t> cases[] = {{-1, 0}, {-2, 1}, {5, 4}, {6, 3}, {9, 0}, {10, 0},
                                                          {-6, 4}, {-10, 0}, {-11, 0}, {23, 3}};
  for (auto [j, want] : cases) EXPECT_EQ(mirror_index(j, 5), want) << j;
  // A line of length 1 maps every index to 0.
  EXPECT_EQ(mirror_index(-7, 1), 0u);
}

TEST(QcSmoothing, MatchesScipyReflectOnEveryAxis) {
  // scipy.ndimage.gaussian_filter1d(x, sigma, mode="reflect", truncate=4.0); σ = 3 on five
  // samples reaches three times past each end, σ = 5 on two samples is folded onto the line.
  struct Case {
    double sigma;
    std::vector<float> in;
    std::vector<double> want;
  };
  // The σ = 1e4 kernel is far longer than its three samples, so each output comes out within about
  // 3e-8 of the mean, 2.
  const std::vector<Case> cases = {
      {1.0, {1, 4, 2, 8, 5}, {1.978805876483632, 2.8484319301331174, 4.0536881883311953, 5.4115562676854525, 5.7075177373666044}},
      {3.0, {1, 4, 2, 8, 5}, {3.6034629039955264, 3.7551629671642113, 4.0002941580425428, 4.2449993731193363, 4.3960805976783837}},
      {5.0, {3, 7}, {4.9999828304705254, 5.0000171695294764}},
      {1e4, {1, 2, 3}, {2.000000026762391, 1.9999999999999973, 1.9999999732376248}},
  };
  for (const auto& c : cases) {
    const std::size_t L = c.in.size();
    for (std::size_t axis = 0; axis < 3; ++axis) {
      // Two copies of the line side by side across another axis, so strided passes are covered.
      std::array<std::size_t, 3> dims{1, 1, 1};
      // The line runs along the tested axis and two copies sit along the next axis: for axis 2
      // with L = 5, dims is {2, 1, 5}.
      dims[axis] = L;
      dims[(axis + 1) % 3] = 2;
      // out starts at −1, so any output the filter fails to write shows up as a mismatch.
      std::vector<float> in(2 * L), out(2 * L, -1.0f);
      const std::size_t other = (axis + 1) % 3;
      // Gives the C-order flat index of sample p in the given copy.
      auto flat = [&](std::size_t p, std::size_t copy) {
        std::array<std::size_t, 3> i{0, 0, 0};
        i[axis] = p;
        i[other] = copy;
        return (i[0] * dims[1] + i[1]) * dims[2] + i[2];
      };
      // The second copy holds the first doubled, so its expected output is the reference doubled;
      // this also catches a pass that mixes the two copies.
      for (std::size_t p = 0; p < L; ++p)
        for (std::size_t copy = 0; copy < 2; ++copy) in[flat(p, copy)] = c.in[p] * (copy + 1.0f);
      smooth_axis(in.data(), out.data(), dims, axis, gaussian_kernel(c.sigma));
      for (std::size_t p = 0; p < L; ++p)
        for (std::size_t copy = 0; copy < 2; ++copy)
          EXPECT_FLOAT_EQ(out[flat(p, copy)], static_cast<float>(c.want[p] * (copy + 1.0)))
              << "sigma " << c.sigma << " axis " << axis << " p " << p;
    }
  }
}

TEST(QcSmoothing, VectorKernelEqualsPortable) {
  const std::array<std::size_t, 3> dims{9, 5, 37};  // column blocks with ragged tails
  const auto in = qc_test::noise(9, 5, 37, 1, 6);
  std::vector<float> generic(in.size()), vec(in.size());
  // Instruction sets this CPU lacks are skipped, so on such a machine the loop checks nothing.
  for (simd::Isa isa : {simd::Isa::Avx2, simd::Isa::Avx512}) {
    if (!simd::supports(isa)) continue;
    for (std::size_t axis = 0; axis < 3; ++axis)
      for (double sigma : {0.7, 2.0, 40.0}) {  // σ = 40 folds the kernel onto these short lines
        const auto k = gaussian_kernel(sigma);
        // The portable output is the reference; the vector output must match it byte for byte, not
        // merely within a tolerance.
        smooth_axis(in.ptr(), generic.data(), dims, axis, k, simd::Isa::Portable);
        smooth_axis(in.ptr(), vec.data(), dims, axis, k, isa);
        EXPECT_EQ(std::memcmp(generic.data(), vec.data(), in.size() * sizeof(float)), 0)
            << simd::isa_name(isa) << " " << axis << " " << sigma;
      }
  }
}

TEST(QcSmoothing, RowKernelsEqualPortable) {
  // Float and double sources, runs of outputs around the vector kernels' block of outputs,
  // row lengths around their vector widths; and the slice sums with and without a mask.
  const auto noise = qc_test::noise(40, 1, 1, 37, 9);
  std::vector<double> dsrc(noise.data.begin(), noise.data.end());
  // σ = 1.3 gives radius trunc(5.7) = 5.
  const auto k = gaussian_kernel(1.3);  // 11 taps
  std::vector<std::uint8_t> keep(noise.size());
  // Keeps index i when (5i) mod 7 < 4, so about four in seven entries are kept, in an irregular
  // pattern.
  for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = (i * 5) % 7 < 4;
  for (simd::Isa isa : {simd::Isa::Avx2, simd::Isa::Avx512}) {
    if (!simd::supports(isa)) continue;
    for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{37}})
      for (std::size_t n_out : {std::size_t{1}, std::size_t{5}, std::size_t{8}, std::size_t{19}}) {
        std::vector<const float*> fs;
        std::vector<const double*> ds;
        // Each output row reads k.size() consecutive input rows, so n_out outputs need n_out + 10
        // rows; with n_out = 19 that is 29 of the 40 rows.
        for (std::size_t q = 0; q < n_out + k.size() - 1; ++q) {
          fs.push_back(noise.ptr() + q * 37);
          ds.push_back(dsrc.data() + q * 37);
        }
        // Output rows are 3 entries longer than n, and these extra entries must keep their
        // starting zeros in every variant.
        const std::size_t stride = n + 3;
        std::vector<double> want(n_out * stride, 0.0), got_f(want), got_d(want), one(want);
        sliding_rows(simd::Isa::Portable, fs.data(), k.data(), k.size(), n_out, n, want.data(), stride);
        sliding_rows(isa, fs.data(), k.data(), k.size(), n_out, n, got_f.data(), stride);
        // The double rows hold the same values as the float rows, so both source types must give
        // identical sums.
        sliding_rows(isa, ds.data(), k.data(), k.size(), n_out, n, got_d.data(), stride);
        // weighted_rows forms one output from rows o … o + 10; stepping it over every o must
        // reproduce sliding_rows.
        for (std::size_t o = 0; o < n_out; ++o)
          weighted_rows(isa, fs.data() + o, k.data(), k.size(), n, one.data() + o * stride);
        EXPECT_EQ(got_f, want) << simd::isa_name(isa) << " " << n << " " << n_out;
        EXPECT_EQ(got_d, want) << simd::isa_name(isa) << " " << n << " " << n_out;
        EXPECT_EQ(one, want) << simd::isa_name(isa) << " " << n << " " << n_out;
      }
    for (std::size_t S : {std::size_t{2}, std::size_t{3}, std::size_t{10}, std::size_t{18}, std::size_t{37}})
      for (const std::uint8_t* kp : std::array<const std::uint8_t*, 2>{nullptr, keep.data()}) {
        // rows·S values are read: S = 37 gives all 40 rows, while S = 18 gives 82 rows and leaves
        // 4 of the 1480 values unread.
        const std::size_t rows = dsrc.size() / S;
        // The accumulators start at 1 and 2 rather than 0, so both variants must add into them in
        // the same way.
        std::vector<double> dev0(S, 1.0), diff0(S, 2.0), dev1(dev0), diff1(diff0);
        add_slice_sums(simd::Isa::Portable, dsrc.data(), kp, rows, S, dev0.data(), diff0.data());
        add_slice_sums(isa, dsrc.data(), kp, rows, S, dev1.data(), diff1.data());
        EXPECT_EQ(dev1, dev0) << simd::isa_name(isa) << " " << S;
        EXPECT_EQ(diff1, diff0) << simd::isa_name(isa) << " " << S;
      }
  }
}

TEST(QcSlices, RatiosEqualWholeVolumeSmoothingAndSums) {
  // The judgement reads the series a few planes at a time for all volumes together; its ratios
  // must be those of smoothing each whole volume (two passes, float32 between them) and
  // summing each slice's voxels in C order, to the bit, for any pool. Shapes whose first
  // smoothing axis is longer than the planes held at once, and not a multiple of a step.
  struct Case {
    std::array<std::size_t, 3> dims;
    std::uint32_t axis;
    double sigma;
    bool masked;
  };
  // σ = 0 skips smoothing and σ = 40 folds a long kernel onto short lines; {13, 3, 1} along axis 1
  // has three slices, so only the middle one is judged.
  const Case cases[] = {{{37, 11, 7}, 2, 2.0, true},  {{37, 11, 7}, 2, 0.0, false}, {{9, 30, 13}, 1, 1.3, true},
                        {{6, 29, 12}, 0, 2.0, false}, {{6, 29, 12}, 0, 0.6, true},  {{5, 4, 6}, 2, 40.0, true},
                        {{13, 3, 1}, 1, 2.0, false}};
  for (const Case& c : cases) {
    const auto [X, Y, Z] = c.dims;
    const std::size_t N = 3;
    const auto noise = qc_test::noise(X, Y, Z, N, 11);
    const auto data = qc_test::series(X, Y, Z, N, [&](auto x, auto y, auto z, auto n) {
      return (100.0 + 20.0 * n) * (1.5 + std::sin(0.5 * x) * std::cos(0.4 * y + 0.3 * z)) +
             noise.data[((x * Y + y) * Z + z) * N + n];
    });
    kvf::NdArray<std::uint8_t> mask({X, Y, Z});
    // The mask keeps voxel i when (11i) mod 9 < 7, which is seven of every nine voxels.
    for (std::size_t i = 0; i < mask.size(); ++i) mask.data[i] = (i * 11) % 9 < 7;
    // The fields are given in order as axis, min_voxels, σ and threshold; a min_voxels of 1 lets
    // any slice with at least one voxel in the mask be judged, which matches the in > 0 test
    // below.
    const OutlierSliceOptions opt{c.axis, 1, c.sigma, 2.5};
    const kvf::NdArray<std::uint8_t>* m = c.masked ? &mask : nullptr;

    const std::size_t S = c.dims[c.axis];
    std::vector<double> want(N * S, kNaN);
    const auto k = gaussian_kernel(c.sigma);
    // Holds the two axes other than the slice axis, in increasing order; smoothing runs along
    // plane[0] and then along plane[1], with a float image between the two passes.
    std::array<std::size_t, 2> plane{};
    for (std::size_t a = 0, j = 0; a < 3; ++a)
      if (a != c.axis) plane[j++] = a;
    for (std::size_t v = 0; v < N; ++v) {
      std::vector<float> img(X * Y * Z), tmp(img.size());
      // Extracts volume v, since the series stores the volume index fastest, at f·N + v.
      for (std::size_t f = 0; f < img.size(); ++f) img[f] = data.data[f * N + v];
      // A one-tap kernel, such as the one for σ = 0, leaves the image unsmoothed.
      if (k.size() > 1) {
        smooth_axis(img.data(), tmp.data(), c.dims, plane[0], k, simd::Isa::Portable);
        smooth_axis(tmp.data(), img.data(), c.dims, plane[1], k, simd::Isa::Portable);
      }
      const std::size_t st[3] = {Y * Z, Z, 1};
      // The first and last slices have only one neighbour and stay NaN.
      for (std::size_t s = 1; s + 1 < S; ++s) {
        double d = 0, t = 0;
        std::size_t in = 0;
        for (std::size_t f = 0; f < img.size(); ++f) {
          // (f / stride) mod S gives voxel f's coordinate along the slice axis; voxels outside the
          // mask are skipped.
          if ((f / st[c.axis]) % S != s || (m && !m->data[f])) continue;
          const double mid = img[f], lo = img[f - st[c.axis]], hi = img[f + st[c.axis]];
          // d sums how far each voxel departs from the mean of its two neighbours and t sums half
          // their difference, so d/t is large when a slice breaks the trend its neighbours set.
          d += std::fabs(mid - (lo + hi) * 0.5);
          t += std::fabs(hi - lo) * 0.5;
          ++in;
        }
        // A slice with no voxel in the mask stays NaN, and so does one whose neighbours are equal
        // (t = 0).
        if (in > 0) want[v * S + s] = t > 0 ? d / t : kNaN;
      }
    }
    // Arenas of 1, 2 and 3 threads must give the same bits, so the way the work is split cannot
    // change the summation order.
    for (int threads : {1, 2, 3}) {
      const auto got = tbb::task_arena(threads).execute([&] { return outlier_slices(data, m, opt); });
      ASSERT_EQ(got.ratio.size(), want.size());
      EXPECT_EQ(std::memcmp(got.ratio.ptr(), want.data(), want.size() * sizeof(double)), 0)
          << c.dims[0] << "x" << c.dims[1] << "x" << c.dims[2] << " axis " << c.axis << " sigma " << c.sigma
          << " threads " << threads;
    }
  }
}

TEST(QcSlices, DropoutFlaggedNeighboursNot) {
  auto data = smooth_series(24, 20, 12, 4);
  const std::size_t X = 24, Y = 20, Z = 12, N = 4;
  // Zeroes slice z = 5 of volume 2 in every voxel.
  for (std::size_t x = 0; x < X; ++x)
    for (std::size_t y = 0; y < Y; ++y) data.data[((x * Y + y) * Z + 5) * N + 2] = 0.0f;
  OutlierSliceOptions opt;
  const auto res = outlier_slices(data, nullptr, opt);
  // The {N, Z} shape shows that the default options slice along z.
  ASSERT_EQ(res.ratio.shape, (std::vector<std::size_t>{N, Z}));
  EXPECT_EQ(res.flagged, (std::vector<std::pair<std::size_t, std::size_t>>{{2, 5}}));
  // The neighbours stay low because the zero slice enters their sums as a neighbour: for slice 4,
  // d ≈ |s4 − s3/2| and t ≈ s3/2, so the ratio stays near 1.
  EXPECT_GT(res.ratio.data[2 * Z + 5], 10.0);
  EXPECT_LT(res.ratio.data[2 * Z + 4], 1.5);
  EXPECT_LT(res.ratio.data[2 * Z + 6], 1.5);
  for (std::size_t v = 0; v < N; ++v) {
    // The end slices of every volume are NaN.
    EXPECT_TRUE(std::isnan(res.ratio.data[v * Z]) && std::isnan(res.ratio.data[v * Z + Z - 1]));
    // flags holds 0 or 1 for each (volume, slice) pair, and only (2, 5) is set.
    for (std::size_t s = 0; s < Z; ++s) EXPECT_EQ(res.flags.data[v * Z + s], v == 2 && s == 5);
  }

  // Any slice axis and any pool give the same judgement, to the bit.
  for (std::uint32_t axis : {0u, 1u}) {
    OutlierSliceOptions o = opt;
    o.axis = axis;
    const auto one = tbb::task_arena(1).execute([&] { return outlier_slices(data, nullptr, o); });
    const auto two = tbb::task_arena(2).execute([&] { return outlier_slices(data, nullptr, o); });
    // The ratio length follows the chosen axis: N × 24 along x and N × 20 along y.
    ASSERT_EQ(one.ratio.size(), N * data.shape[axis]);
    EXPECT_EQ(std::memcmp(one.ratio.ptr(), two.ratio.ptr(), one.ratio.size() * sizeof(double)), 0) << axis;
  }
}

TEST(QcSlices, ThresholdMinVoxelsAndFlatNeighbours) {
  const std::size_t X = 10, Y = 10, Z = 6, N = 2;
  auto data = smooth_series(X, Y, Z, N);
  // Volume 1: slices 1 and 3 identical, so slice 2 has no neighbour difference to judge by.
  for (std::size_t x = 0; x < X; ++x)
    for (std::size_t y = 0; y < Y; ++y)
      data.data[((x * Y + y) * Z + 3) * N + 1] = data.data[((x * Y + y) * Z + 1) * N + 1];
  kvf::NdArray<std::uint8_t> mask({X, Y, Z});
  // Slice 3 holds exactly 30 mask voxels, slice 4 one fewer, the others all 100.
  for (std::size_t f = 0, n3 = 0, n4 = 0; f < mask.size(); ++f) {
    const std::size_t z = f % Z;
    // The counters let the first 30 voxels of slice 3 and the first 29 of slice 4 into the mask,
    // in C order; the other slices keep all 10 × 10 voxels.
    mask.data[f] = z == 3 ? n3++ < 30 : z == 4 ? n4++ < 29 : 1;
  }
  OutlierSliceOptions opt;
  opt.min_voxels = 30;
  // With no smoothing, the ratios come straight from the raw voxels.
  opt.smoothing_sigma = 0.0;
  const auto res = outlier_slices(data, &mask, opt);
  auto ratio = [&](std::size_t v, std::size_t s) { return res.ratio.data[v * Z + s]; };
  // Exactly 30 voxels meets min_voxels = 30, but the 29 voxels of slice 4 do not.
  EXPECT_FALSE(std::isnan(ratio(0, 3)));
  EXPECT_TRUE(std::isnan(ratio(0, 4)));
  // Volume 1 slice 2 has identical neighbours, so t = 0 and its ratio is NaN rather than infinite.
  EXPECT_TRUE(std::isnan(ratio(1, 2)));
  EXPECT_FALSE(std::isnan(ratio(0, 2)));

  // A ratio exactly at the threshold is not flagged; a hair below the ratio is.
  opt.threshold = ratio(0, 2);
  // Flat index 2 is volume 0, slice 2.
  EXPECT_EQ(outlier_slices(data, &mask, opt).flags.data[2], 0);
  opt.threshold = std::nextafter(ratio(0, 2), 0.0);
  EXPECT_EQ(outlier_slices(data, &mask, opt).flags.data[2], 1);

  // Fewer than three slices: nothing is judged.
  const auto thin = outlier_slices(smooth_series(4, 4, 2, 3), nullptr, OutlierSliceOptions{2, 0, 1.0, 0.0});
  for (double r : thin.ratio.data) EXPECT_TRUE(std::isnan(r));
  EXPECT_TRUE(thin.flagged.empty());
}

TEST(QcSlices, OptionErrorsInOrder) {
  const auto data = smooth_series(4, 4, 4, 2);
  kvf::NdArray<std::uint8_t> wrong({4, 4, 5});
  // Axis 3 and σ = −1 are both invalid, so the calls below show which check comes first.
  OutlierSliceOptions bad_axis{3, 100, -1.0, 2.5};
  // The mask shape is checked before any option.
  EXPECT_EQ(error_text([&] { outlier_slices(data, &wrong, bad_axis); }),
            "dimension mismatch: mask shape [4, 4, 5] does not match data spatial shape [4, 4, 4]");
  // Without a mask, the axis error comes before the σ error.
  EXPECT_EQ(error_text([&] { outlier_slices(data, nullptr, bad_axis); }), "slice axis must be 0, 1 or 2, got 3");
  // σ must lie in [0, 1e6]; NaN fails the lower check, and the messages spell the values as NaN
  // and inf.
  const std::pair<double, const char*> sigmas[] = {
      {-1.0, "smoothing sigma must be ≥ 0, got -1"},
      {std::nan(""), "smoothing sigma must be ≥ 0, got NaN"},
      {INFINITY, "smoothing sigma must be ≤ 1000000, got inf"},
  };
  for (auto [sigma, want] : sigmas)
    EXPECT_EQ(error_text([&] { outlier_slices(data, nullptr, OutlierSliceOptions{2, 100, sigma, 2.5}); }), want);
}
