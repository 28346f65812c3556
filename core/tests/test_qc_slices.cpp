#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>

#include <tbb/task_arena.h>

#include "core/error.hpp"
#include "core/qc/slice_outliers.hpp"
#include "qc_series.hpp"

using namespace taloqen;
using namespace taloqen::qc;

namespace {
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
    return (100.0 + 10.0 * n) * (1.5 + std::sin(0.4 * x) * std::cos(0.3 * y)) * (1.0 + 0.05 * z) +
           3.0 * std::sin(1.7 * x + 2.3 * y + 0.9 * z + n);
  });
}
}  // namespace

TEST(QcSmoothing, KernelAndMirror) {
  const auto k = gaussian_kernel(2.0);
  ASSERT_EQ(k.size(), 17u);
  EXPECT_NEAR(std::accumulate(k.begin(), k.end(), 0.0), 1.0, 1e-15);
  EXPECT_EQ(k[0], k[16]);
  EXPECT_EQ(gaussian_kernel(0.0), std::vector<double>{1.0});
  EXPECT_EQ(gaussian_kernel(0.12), std::vector<double>{1.0});  // radius trunc(0.98) = 0
  EXPECT_EQ(gaussian_kernel(0.125).size(), 3u);
  const std::pair<std::ptrdiff_t, std::size_t> cases[] = {{-1, 0}, {-2, 1}, {5, 4}, {6, 3}, {9, 0}, {10, 0},
                                                          {-6, 4}, {-10, 0}, {-11, 0}, {23, 3}};
  for (auto [j, want] : cases) EXPECT_EQ(mirror_index(j, 5), want) << j;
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
      dims[axis] = L;
      dims[(axis + 1) % 3] = 2;
      std::vector<float> in(2 * L), out(2 * L, -1.0f);
      const std::size_t other = (axis + 1) % 3;
      auto flat = [&](std::size_t p, std::size_t copy) {
        std::array<std::size_t, 3> i{0, 0, 0};
        i[axis] = p;
        i[other] = copy;
        return (i[0] * dims[1] + i[1]) * dims[2] + i[2];
      };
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
  std::vector<float> generic(in.size()), best(in.size());
  for (std::size_t axis = 0; axis < 3; ++axis)
    for (double sigma : {0.7, 2.0, 40.0}) {
      const auto k = gaussian_kernel(sigma);
      smooth_axis(in.ptr(), generic.data(), dims, axis, k, simd::Isa::Portable);
      smooth_axis(in.ptr(), best.data(), dims, axis, k, simd::best_isa());
      EXPECT_EQ(std::memcmp(generic.data(), best.data(), in.size() * sizeof(float)), 0) << axis << " " << sigma;
    }
}

TEST(QcSlices, DropoutFlaggedNeighboursNot) {
  auto data = smooth_series(24, 20, 12, 4);
  const std::size_t X = 24, Y = 20, Z = 12, N = 4;
  for (std::size_t x = 0; x < X; ++x)
    for (std::size_t y = 0; y < Y; ++y) data.data[((x * Y + y) * Z + 5) * N + 2] = 0.0f;
  OutlierSliceOptions opt;
  const auto res = outlier_slices(data, nullptr, opt);
  ASSERT_EQ(res.ratio.shape, (std::vector<std::size_t>{N, Z}));
  EXPECT_EQ(res.flagged, (std::vector<std::pair<std::size_t, std::size_t>>{{2, 5}}));
  EXPECT_GT(res.ratio.data[2 * Z + 5], 10.0);
  EXPECT_LT(res.ratio.data[2 * Z + 4], 1.5);
  EXPECT_LT(res.ratio.data[2 * Z + 6], 1.5);
  for (std::size_t v = 0; v < N; ++v) {
    EXPECT_TRUE(std::isnan(res.ratio.data[v * Z]) && std::isnan(res.ratio.data[v * Z + Z - 1]));
    for (std::size_t s = 0; s < Z; ++s) EXPECT_EQ(res.flags.data[v * Z + s], v == 2 && s == 5);
  }

  // Any slice axis and any pool give the same judgement, to the bit.
  for (std::uint32_t axis : {0u, 1u}) {
    OutlierSliceOptions o = opt;
    o.axis = axis;
    const auto one = tbb::task_arena(1).execute([&] { return outlier_slices(data, nullptr, o); });
    const auto two = tbb::task_arena(2).execute([&] { return outlier_slices(data, nullptr, o); });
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
    mask.data[f] = z == 3 ? n3++ < 30 : z == 4 ? n4++ < 29 : 1;
  }
  OutlierSliceOptions opt;
  opt.min_voxels = 30;
  opt.smoothing_sigma = 0.0;
  const auto res = outlier_slices(data, &mask, opt);
  auto ratio = [&](std::size_t v, std::size_t s) { return res.ratio.data[v * Z + s]; };
  EXPECT_FALSE(std::isnan(ratio(0, 3)));
  EXPECT_TRUE(std::isnan(ratio(0, 4)));
  EXPECT_TRUE(std::isnan(ratio(1, 2)));
  EXPECT_FALSE(std::isnan(ratio(0, 2)));

  // A ratio exactly at the threshold is not flagged; a hair below the ratio is.
  opt.threshold = ratio(0, 2);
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
  OutlierSliceOptions bad_axis{3, 100, -1.0, 2.5};
  EXPECT_EQ(error_text([&] { outlier_slices(data, &wrong, bad_axis); }),
            "dimension mismatch: mask shape [4, 4, 5] does not match data spatial shape [4, 4, 4]");
  EXPECT_EQ(error_text([&] { outlier_slices(data, nullptr, bad_axis); }), "slice axis must be 0, 1 or 2, got 3");
  const std::pair<double, const char*> sigmas[] = {
      {-1.0, "smoothing sigma must be ≥ 0, got -1"},
      {std::nan(""), "smoothing sigma must be ≥ 0, got NaN"},
      {INFINITY, "smoothing sigma must be ≤ 1000000, got inf"},
  };
  for (auto [sigma, want] : sigmas)
    EXPECT_EQ(error_text([&] { outlier_slices(data, nullptr, OutlierSliceOptions{2, 100, sigma, 2.5}); }), want);
}
