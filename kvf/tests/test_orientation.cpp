// Canonical orientation cases worked out by hand; nibabel itself is the oracle in the Python
// suite.
#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "kvf/sphere/orientation.hpp"

namespace {

using namespace kvf;

// Checks the affine-to-orientation step and the volume reorientation built from it against cases
// worked by hand. An Orientation is three (axis, sign) pairs, one per input voxel axis: the world
// axis it is assigned to and whether it runs against it. The reorientation tests fill the input
// with its own flat indices via iota, so each output value names the input voxel it came from.
// They also check the updated affine and the inverse index mapping. Degenerate affines, with two
// axes on one world axis or a NaN entry, must still yield a permutation.
Affine4 diag(double a, double b, double c) { return {a, 0, 0, 0, 0, b, 0, 0, 0, 0, c, 0, 0, 0, 0, 1}; }

TEST(Orientation, HandWorkedCases) {
  // A 30° rotation keeps each voxel axis nearer its own world axis (cos 30° ≈ 0.87 > sin 30° =
  // 0.5), so the expected orientation is the identity.
  const double c30 = std::cos(M_PI / 6), s30 = std::sin(M_PI / 6);
  struct Case {
    const char* what;
    Affine4 affine;
    Orientation expected;
  } cases[] = {
      {"identity", diag(1, 1, 1), kIdentityOrientation},
      {"positive zooms", diag(0.5, 3, 7), kIdentityOrientation},
      {"x flipped", diag(-2, 2, 2), {0, -1, 1, 1, 2, 1}},
      {"first two swapped", {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, 1, 0, 1, 2, 1}},
      {"30 degrees about z", {c30, -s30, 0, 0, s30, c30, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, kIdentityOrientation},
      {"LPS", diag(-1, -1, 1), {0, -1, 1, -1, 2, 1}},
      {"zero column", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {0, 1, 0, 1, 2, 1}},
  };
  // In the zero-column case, voxel axis 1 has no world extent and is expected to take the one
  // world axis left over, unflipped.
  for (const auto& c : cases) EXPECT_EQ(nibabel_io_orientation(c.affine), c.expected) << c.what;
}

TEST(Orientation, FlipMovesTheLastVoxelFirst) {
  // The x step is −2 with origin 50. Flipping axis 0 of a 10-voxel axis moves the origin to voxel
  // 9's position, 50 + 9·(−2) = 32, and the step becomes +2. The off-diagonal entries of column 0
  // stay 0.
  const Affine4 A = {-2, 0, 0, 50, 0, 2, 0, -10, 0, 0, 2, 5, 0, 0, 0, 1};
  const std::vector<std::size_t> shape = {10, 10, 10};
  std::vector<float> data(1000);
  std::iota(data.begin(), data.end(), 0.0f);
  const auto t = CanonTransform::from_io_orientation(nibabel_io_orientation(A));
  const auto r = t.apply<float>(shape, data, A);
  EXPECT_EQ(r.shape, shape);
  EXPECT_EQ(r.data[0], data[900]);             // old (9, 0, 0) is new (0, 0, 0)
  EXPECT_EQ(r.data[9 * 100 + 12], data[12]);  // old (0, 1, 2) is new (9, 1, 2)
  EXPECT_EQ(r.affine[0], 2.0);
  EXPECT_EQ(r.affine[4], 0.0);
  EXPECT_EQ(r.affine[8], 0.0);
  EXPECT_EQ(r.affine[3], 50.0 - 18.0);
}

TEST(Orientation, SwapKeepsChannelsTogether) {
  const Affine4 A = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const std::vector<std::size_t> shape = {4, 6, 8, 45};
  std::vector<std::uint16_t> data(4 * 6 * 8 * 45);
  std::iota(data.begin(), data.end(), std::uint16_t{0});
  const auto t = CanonTransform::from_io_orientation(nibabel_io_orientation(A));
  const auto r = t.apply<std::uint16_t>(shape, data, A);
  // Only the first three axes are reoriented. The fourth (45 channels) keeps its place and order,
  // so shape {4, 6, 8, 45} becomes {6, 4, 8, 45}.
  EXPECT_EQ(r.shape, (std::vector<std::size_t>{6, 4, 8, 45}));
  // old (i, j, k, c) → new (j, i, k, c)
  for (std::size_t i : {0u, 3u}) {
    for (std::size_t j : {1u, 5u}) {
      for (std::size_t c : {0u, 44u}) {
        // Flat C-order index ((x·dim1 + y)·8 + z)·45 + c, with dim1 = 4 in the output and 6 in the
        // input, and z fixed at 7, the last slice.
        EXPECT_EQ(r.data[((j * 4 + i) * 8 + 7) * 45 + c], data[((i * 6 + j) * 8 + 7) * 45 + c]);
      }
    }
  }
}

TEST(Orientation, RankDeficientAffineStillPermutes) {
  // Two voxel axes along the same world axis: every voxel must still land exactly once.
  const Affine4 A = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const auto t = CanonTransform::from_io_orientation(nibabel_io_orientation(A));
  std::array<int, 3> seen{};
  // ornt[2·i] is the world axis picked for input axis i; each of the three world axes must be
  // picked exactly once.
  for (int i = 0; i < 3; ++i) ++seen[t.ornt[2 * i]];
  EXPECT_EQ(seen, (std::array<int, 3>{1, 1, 1}));
  const std::vector<std::size_t> shape = {2, 3, 4};
  std::vector<int> data(24);
  std::iota(data.begin(), data.end(), 0);
  auto r = t.apply<int>(shape, data, A);
  // Sorting the output must give back the iota input, which shows no voxel was lost or duplicated.
  std::sort(r.data.begin(), r.data.end());
  EXPECT_EQ(r.data, data);
  // A non-finite affine gives some permutation, never a fault.
  Affine4 nan = diag(1, 1, 1);
  nan[0] = std::nan("");
  const auto tn = CanonTransform::from_io_orientation(nibabel_io_orientation(nan));
  seen = {};
  for (int i = 0; i < 3; ++i) ++seen[tn.ornt[2 * i]];
  EXPECT_EQ(seen, (std::array<int, 3>{1, 1, 1}));
}

TEST(Orientation, InverseAffineMapsOutputIndicesBack) {
  const Orientation o = {2, -1, 0, 1, 1, -1};
  const std::vector<std::size_t> shape = {3, 5, 7};
  const Affine4 inv = nibabel_inv_ornt_aff(o, shape);
  // Output voxel (a, b, c): output axis 2 holds input axis 0 flipped, 0 holds 1, 1 holds 2 flipped.
  const double a = 4, b = 6, c = 1;
  // Worked for output (4, 6, 1) with shape {3, 5, 7}. Input axis 0 is output axis 2 flipped over 3
  // voxels: 2 − 1 = 1. Input axis 1 is output axis 0: 4. Input axis 2 is output axis 1 flipped
  // over 7 voxels: 6 − 6 = 0.
  const double in[3] = {2 - c, a, 6 - b};
  for (int r = 0; r < 3; ++r) {
    // inv is row-major 4×4; its top three rows are applied to the homogeneous point (a, b, c, 1).
    const double v = inv[r * 4 + 0] * a + inv[r * 4 + 1] * b + inv[r * 4 + 2] * c + inv[r * 4 + 3];
    EXPECT_DOUBLE_EQ(v, in[r]) << r;
  }
}

}  // namespace
