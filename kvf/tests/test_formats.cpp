/*
 * Checks the output-format helpers: quantising a float column into a uint8 record with slope and
 * intercept companions, choosing file extensions, the MRtrix header whose data offset counts its
 * own length, and the NIfTI quaternion of a rotated, scaled grid.
 */
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvf/formats/mat4.hpp"
#include "kvf/formats/mrtrix.hpp"
#include "kvf/formats/nifti.hpp"

namespace {

// Reads the leading float of companion i through memcpy rather than a cast; at() throws if fewer
// companions exist.
float companion(const kvf::OwnedMatRecord& r, std::size_t i) {
  float v;
  std::memcpy(&v, r.companions.at(i).data.data(), sizeof v);
  return v;
}

TEST(SlopedRecord, QuantisesOverTheRangeWithItsCompanions) {
  struct Case {
    std::vector<float> values;
    std::vector<std::uint8_t> bytes;
    float slope, inter;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With min 1, max 3 the slope is 2/255.99, so 2 maps to 127.995 and 3 to 255.99, and the
  // expected bytes 127 and 255 show truncation.
  const std::vector<Case> cases = {
      {{1.0f, 2.0f, 3.0f}, {0, 127, 255}, 2.0f / 255.99f, 1.0f},
      {{0.25f, 0.25f}, {0, 0}, 1e-12f, 0.25f},  // constant: tiny slope, all zero
      {{}, {}, 1e-12f, 0.0f},
      {{nan, -1.0f, 1.0f}, {0, 0, 255}, 2.0f / 255.99f, -1.0f},  // NaN is no bound and stores 0
  };
  for (const auto& c : cases) {
    const auto r = kvf::sloped_record("gfa", c.values, 1, static_cast<std::uint32_t>(c.values.size()));
    EXPECT_EQ(r.type, kvf::Mat4Type::UInt8);
    ASSERT_EQ(r.companions.size(), 2u);
    EXPECT_EQ(r.companions[0].name, "gfa.slope");
    EXPECT_EQ(r.companions[1].name, "gfa.inter");
    EXPECT_FLOAT_EQ(companion(r, 0), c.slope);
    EXPECT_FLOAT_EQ(companion(r, 1), c.inter);
    std::vector<std::uint8_t> got(r.data.size());
    // memcpy is skipped for the empty case, where data() may be null.
    if (!got.empty()) std::memcpy(got.data(), r.data.data(), got.size());
    EXPECT_EQ(got, c.bytes);
  }
}

TEST(EnsureExt, KeepsAMatchingSuffixAndReplacesTheLastExtensionOtherwise) {
  const std::vector<std::array<std::string, 3>> cases = {{"out", "mif", "out.mif"},
                                                         {"out.nii", "mif", "out.mif"},
                                                         {"sh.mif.gz", "mif.gz", "sh.mif.gz"},
                                                         {"sh.mif", "mif.gz", "sh.mif.gz"},
                                                         {"d/x.y/sh", "nii", "d/x.y/sh.nii"}};
  // The "mif.gz" cases show a two-part extension is matched as a whole suffix, and the last case
  // shows a dot in a directory name is not an extension.
  for (const auto& [in, ext, want] : cases) EXPECT_EQ(kvf::ensure_ext(in, ext).string(), want) << in;
}

TEST(MifHeader, OffsetIsTheHeaderLength) {
  // Translations of different text lengths change the header length, hence the offset digits.
  for (double t : {0.0, 1.5, 123.456789, -98765.4321, 0.1234567890123}) {
    kvf::Affine4 a = {2, 0, 0, t, 0, 2, 0, t, 0, 0, 2, t, 0, 0, 0, 1};
    const std::vector<std::size_t> shape = {2, 3, 4};
    const std::string h = kvf::mif_header(shape, a, "Float32LE");
    const auto pos = h.find("file: . ");
    ASSERT_NE(pos, std::string::npos);
    // The number after "file: . " must equal the full header length, its own digits included, so
    // longer translation text shifts the offset.
    EXPECT_EQ(std::stoul(h.substr(pos + 8)), h.size());
    EXPECT_EQ(h.substr(h.size() - 4), "END\n");
    EXPECT_NE(h.find("layout: +2,+1,+0\n"), std::string::npos);
  }
}

TEST(NiftiHeader, QuaternionAndQfacOfARotatedGrid) {
  // A 30° turn about z has quaternion (cos 15°, 0, 0, sin 15°), hence quatern_d = sin(π/12).
  const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
  // 30° about z, zooms (2, 3, 4); then the same with the third axis reversed.
  kvf::Affine4 a = {2 * c, -3 * s, 0, 10, 2 * s, 3 * c, 0, 20, 0, 0, 4, 30, 0, 0, 0, 1};
  auto h = kvf::nifti_header_for_grid(a);
  // qfac of 1 marks the right-handed grid.
  EXPECT_EQ(h.pixdim[0], 1.0f);
  EXPECT_NEAR(h.quatern_b, 0.0, 1e-7);
  EXPECT_NEAR(h.quatern_c, 0.0, 1e-7);
  EXPECT_NEAR(h.quatern_d, std::sin(M_PI / 12), 1e-7);
  EXPECT_FLOAT_EQ(h.pixdim[1], 2.0f);
  EXPECT_FLOAT_EQ(h.pixdim[3], 4.0f);
  EXPECT_EQ(h.qform_code, 1);
  EXPECT_EQ(h.sform_code, 0);
  EXPECT_EQ(h.qoffset_y, 20.0f);
  // Negating the z column makes the linear part left-handed, so qfac becomes −1 while the
  // quaternion is unchanged.
  a[10] = -4;
  h = kvf::nifti_header_for_grid(a);
  EXPECT_EQ(h.pixdim[0], -1.0f);
  EXPECT_NEAR(h.quatern_d, std::sin(M_PI / 12), 1e-7);
}

}  // namespace
