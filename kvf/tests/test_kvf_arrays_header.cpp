// Element conversion, scalar reads and the header's JSON text, checked against values worked
// out by hand (IEEE bit patterns, JSON parsed back independently).
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvf/container/data_array.hpp"
#include "kvf/container/filename.hpp"
#include "kvf/container/header.hpp"

namespace {

using namespace kvf;

template <class T>
DataArray array_of(std::vector<T> v, std::uint64_t ncols) {
  return DataArray::from_vector(std::move(v), ncols);
}

std::string error_text(auto&& fn) {
  try {
    fn();
  } catch (const KvfError& e) {
    return e.what();
  }
  return "(no error)";
}

// Each conversion is checked by exact equality, so every input value below must be exactly
// representable in float32 or have one known rounding.
TEST(KvfArrays, ConvertsEveryDtypeToFloat32) {
  // Every possible uint8 value is present, so both ends of the range are checked in one array.
  std::vector<std::uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const auto u8 = array_of(bytes, 1).to_f32_vec();
  ASSERT_EQ(u8.size(), 256u);
  EXPECT_EQ(u8.front(), 0.0f);
  EXPECT_EQ(u8.back(), 255.0f);

  // binary16: 1.0, -2.0, the smallest subnormal 2^-24, +inf.
  DataArray half{MmapBacking::from_vector(std::vector<std::uint16_t>{0x3C00, 0xC000, 0x0001, 0x7C00}), 1,
                 DType::Float16};
  const auto h = half.to_f32_vec();
  EXPECT_EQ(h[0], 1.0f);
  EXPECT_EQ(h[1], -2.0f);
  // 2^-24 is exactly representable in float32 as a normal number, so the subnormal half must widen
  // without loss and equality is exact.
  EXPECT_EQ(h[2], std::ldexp(1.0f, -24));
  EXPECT_TRUE(std::isinf(h[3]));

  // The double nearest 0.1 narrows to the same float as the literal 0.1f, so a plain
  // double-to-float rounding is expected.
  EXPECT_EQ(array_of(std::vector<double>{0.1}, 1).to_f32_vec()[0], 0.1f);
  EXPECT_EQ(array_of(std::vector<std::int16_t>{-32768}, 1).to_f32_vec()[0], -32768.0f);
  // 16777217 = 2^24 + 1 needs 25 significant bits; float32 keeps 24, and round-to-nearest-even
  // gives 16777216.
  EXPECT_EQ(array_of(std::vector<std::uint32_t>{16777217u}, 1).to_f32_vec()[0], 16777216.0f);

  // Rows are whole rows: a trailing partial row is not converted.
  DataArray ragged{MmapBacking::from_vector(std::vector<std::uint8_t>{1, 2, 3, 4, 5}), 2, DType::Uint8};
  // Five bytes at two one-byte columns give 5 / 2 = 2 whole rows, so only four values come back.
  EXPECT_EQ(ragged.nrows(), 2u);
  EXPECT_EQ(ragged.to_f32_vec().size(), 4u);
  // A row width whose byte size wraps around 64 bits holds no row (and divides by nothing).
  DataArray wide{MmapBacking::from_vector(std::vector<double>(4)), 1ull << 61, DType::Float64};
  EXPECT_EQ(wide.nrows(), 0u);

  // int64 has no float32 conversion here; the message names the source dtype and the target.
  EXPECT_EQ(error_text([] { array_of(std::vector<std::int64_t>{1}, 1).to_f32_vec(); }),
            "unsupported dtype: cannot convert array with dtype int64 to float32");
}

TEST(KvfArrays, ScalarReadNamesKindArrayAndColumns) {
  // Nine floats in three columns form three rows of width 3, which a scalar read rejects; the
  // message quotes the kind and the array name passed in.
  const auto three = array_of(std::vector<float>(9, 1.0f), 3);
  EXPECT_EQ(error_text([&] { read_scalar_array_as_f32(three, "DPF", "peak_dirs"); }),
            "invalid argument: DPF 'peak_dirs' has 3 columns; expected a scalar field");
  // A single uint64 column passes the column check but fails the dtype check, while int8 below is
  // accepted and converted value by value.
  const auto wide = array_of(std::vector<std::uint64_t>{7}, 1);
  EXPECT_EQ(error_text([&] { read_scalar_array_as_f32(wide, "DPV", "count"); }),
            "unsupported dtype: DPV 'count' uses unsupported scalar dtype uint64");
  EXPECT_EQ(read_scalar_array_as_f32(array_of(std::vector<std::int8_t>{-3, 4}, 1), "DPV", "x"),
            (std::vector<float>{-3.0f, 4.0f}));
}

TEST(KvfArrays, FileNamesEncodeShape) {
  // Filenames are name, then the column count, then the dtype, joined by dots; a count of 1 is
  // left out. "v1.x" checks that a dotted name whose middle part is not a number parses back
  // whole, with one column.
  struct Case {
    KvfFilename f;
    const char* text;
  } cases[] = {{{"amplitudes", 321, DType::Float32}, "amplitudes.321.float32"},
               {{"qa", 1, DType::Float32}, "qa.float32"},
               {{"index", 3, DType::Uint32}, "index.3.uint32"},
               {{"v1.x", 1, DType::Float16}, "v1.x.float16"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.f.to_filename(), c.text);
    // Each text must parse back to the same three fields, so writing and parsing stay inverse.
    const auto back = KvfFilename::parse(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->name, c.f.name);
    EXPECT_EQ(back->ncols, c.f.ncols);
    EXPECT_EQ(back->dtype, c.f.dtype);
  }
}

// Builds the smallest header the later tests extend: an identity affine given as 16 row-major
// values, a 2×3×4 grid and two counts, with every optional member left unset.
Header identity_header() {
  Header h;
  h.voxel_to_rasmm = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  h.dimensions = {2, 3, 4};
  h.nb_voxels = 5;
  h.nb_peaks = 7;
  return h;
}

TEST(KvfHeader, MinimalHeaderIsExactlyTheFourMembers) {
  // The 16 affine values come out as four nested rows of four and print with ".0", while the
  // integer members print bare. Indentation is two spaces per level, and no optional key appears.
  const std::string expected =
      "{\n"
      "  \"VOXEL_TO_RASMM\": [\n"
      "    [\n      1.0,\n      0.0,\n      0.0,\n      0.0\n    ],\n"
      "    [\n      0.0,\n      1.0,\n      0.0,\n      0.0\n    ],\n"
      "    [\n      0.0,\n      0.0,\n      1.0,\n      0.0\n    ],\n"
      "    [\n      0.0,\n      0.0,\n      0.0,\n      1.0\n    ]\n"
      "  ],\n"
      "  \"DIMENSIONS\": [\n    2,\n    3,\n    4\n  ],\n"
      "  \"NB_VOXELS\": 5,\n"
      "  \"NB_PEAKS\": 7\n"
      "}";
  EXPECT_EQ(identity_header().to_json(), expected);
}

TEST(KvfHeader, OptionalsInOrderNullsAndShortestNumbers) {
  Header h = identity_header();
  // Index 3 is row 0, column 3. JSON has no NaN, so it must be written as null.
  h.voxel_to_rasmm[3] = std::numeric_limits<double>::quiet_NaN();
  h.voxel_to_rasmm[7] = 0.1;
  // Index 11 is row 2, column 3, which is read back below at [2][3] and must match the double
  // exactly.
  h.voxel_to_rasmm[11] = -1.0 / 3.0;
  h.sh_order = 8;
  h.sh_basis = "tournier07";
  h.sh_legacy = false;
  h.canonical_dense_representation = CanonicalRepresentation::Sh;
  h.sphere_id = "dsistudio_odf8";
  h.array_quantization["odf/amplitudes"] = {0.01f, -0.5f, "uint8"};
  // Only the middle member is set, so the written object must hold that one key and omit the
  // absent ones.
  h.pam_metadata = PamMetadata{std::nullopt, 25.0, std::nullopt};
  h.extra["model"] = "shore";
  const std::string text = h.to_json();
  // Numbers read back exactly and in their shortest forms.
  EXPECT_NE(text.find("      null\n"), std::string::npos);
  EXPECT_NE(text.find("      0.1\n"), std::string::npos);
  // The slope is a float; "0.01" is its shortest text that reads back to the same float, rather
  // than the longer double expansion of 0.01f.
  EXPECT_NE(text.find("\"slope\": 0.01,"), std::string::npos);
  EXPECT_NE(text.find("\"intercept\": -0.5,"), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  // ordered_json keeps document order, so the key list shows the writer's order: the four fixed
  // members, then the optionals in a set sequence, with extra members last.
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"VOXEL_TO_RASMM", "DIMENSIONS",   "NB_VOXELS",
                                             "NB_PEAKS",       "SH_ORDER",     "SH_BASIS",
                                             "SH_LEGACY",      "CANONICAL_DENSE_REPRESENTATION",
                                             "SPHERE_ID",      "ARRAY_QUANTIZATION",
                                             "PAM_METADATA",   "model"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(j["VOXEL_TO_RASMM"][2][3].get<double>(), -1.0 / 3.0);
  EXPECT_EQ(j["CANONICAL_DENSE_REPRESENTATION"], "sh");
  EXPECT_EQ(j["PAM_METADATA"].size(), 1u);
  EXPECT_EQ(j["PAM_METADATA"]["ang_thr"].get<double>(), 25.0);
  EXPECT_EQ(static_cast<float>(j["ARRAY_QUANTIZATION"]["odf/amplitudes"]["slope"].get<double>()), 0.01f);
  // Inside a quantisation spec, the slope is the first member written.
  EXPECT_EQ(j["ARRAY_QUANTIZATION"]["odf/amplitudes"].begin().key(), "slope");
}

TEST(KvfHeader, ExtraMemberCannotShadowAFixedOne) {
  Header h = identity_header();
  // An extra key spelled like a fixed member is refused when writing, rather than silently
  // overwriting that member.
  h.extra["NB_VOXELS"] = 99;
  EXPECT_EQ(error_text([&] { h.to_json(); }),
            "JSON error: extra header member 'NB_VOXELS' would replace a fixed member");
}

TEST(KvfHeader, DipyBasisNames) {
  struct Case {
    std::optional<std::string> basis;
    std::optional<bool> legacy;
    std::optional<std::string> expected;
  } cases[] = {{"MRTRIX3", std::nullopt, "tournier07"},
               {"mrtrix", true, "tournier07"},
               {"Tournier07", std::nullopt, "tournier07"},
               {"Descoteaux07", true, "descoteaux07_legacy"},
               {"descoteaux07", false, "descoteaux07"},
               {"dipy", std::nullopt, "descoteaux07"},
               {"DIPY", true, "descoteaux07_legacy"},
               {"fsl", std::nullopt, std::nullopt},
               {std::nullopt, true, std::nullopt}};
  for (const auto& c : cases) {
    Header h;
    h.sh_basis = c.basis;
    h.sh_legacy = c.legacy;
    EXPECT_EQ(h.dipy_basis_name(), c.expected) << c.basis.value_or("(absent)");
  }
}

}  // namespace
