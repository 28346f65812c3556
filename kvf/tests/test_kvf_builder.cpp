// Builder validation (every structural message, in order) and the directory form on disk,
// quantisation included.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvf/container/builder.hpp"
#include "kvf/io/directory.hpp"
#include "kvf/io/temp_sibling.hpp"

namespace {

using namespace kvf;
namespace fs = std::filesystem;

// Identity affine in row-major order, shared by every builder below.
constexpr std::array<double, 16> kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

/// A 1×2×2 grid with three masked voxels and fixels 2, 0, 1.
KvfBuilder three_voxels() {
  KvfBuilder b(kIdentity, {1, 2, 2}, {1, 0, 1, 1});
  // Four offsets for three masked voxels (mask 1,0,1,1). The differences give per-voxel counts,
  // and the last value, 3, must equal the number of directions.
  b.offsets = {0, 2, 2, 3};
  b.directions = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  return b;
}

// Returns the validation message, or an empty string when validation passes. Any thrown KvfError
// must be a Format error; other exception types propagate and fail the test.
std::string validation_error(const KvfBuilder& b) {
  try {
    b.validate();
  } catch (const KvfError& e) {
    EXPECT_EQ(e.kind(), KvfErrorKind::Format);
    return e.what();
  }
  return "";
}

// Fill content is irrelevant; only the byte length matters, because rows are counted from it.
std::vector<std::byte> bytes(std::size_t n) { return std::vector<std::byte>(n, std::byte{1}); }

TEST(KvfBuilder, ValidationMessages) {
  // Row counts are byte length divided by row size, rounded down. For uint16 one column, 7 bytes
  // give 3 rows and pass, while 5 give 2 and fail. 2^62 float64 columns overflow the row byte
  // size. With no SH_ORDER, SH column counts go unchecked.
  struct Case {
    const char* what;
    std::function<void(KvfBuilder&)> edit;
    std::string expected;
  } cases[] = {
      {"consistent", [](KvfBuilder&) {}, ""},
      {"offset rows", [](KvfBuilder& b) { b.offsets = {0, 2, 2}; },
       "format error: offset rows 2 do not match mask voxel count 3"},
      {"empty offsets", [](KvfBuilder& b) { b.offsets.clear(); },
       "format error: offset rows 0 do not match mask voxel count 3"},
      {"sentinel", [](KvfBuilder& b) { b.offsets = {0, 1, 1, 3}, b.directions.pop_back(); },
       "format error: offset sentinel 3 does not match peak count 2"},
      {"odf without sphere",
       [](KvfBuilder& b) { b.odf["amplitudes"] = DataArray{MmapBacking::copy_of(bytes(12)), 1, DType::Float32}; },
       "format error: ODF data requires either explicit sphere vertices or SPHERE_ID"},
      {"odf with sphere id",
       [](KvfBuilder& b) {
         // Twelve bytes of one float32 column are three rows, matching the voxel count, so only
         // the sphere rule is under test; SPHERE_ID alone satisfies it.
         b.odf["amplitudes"] = DataArray{MmapBacking::copy_of(bytes(12)), 1, DType::Float32};
         b.sphere_id = "dsistudio_odf8";
       },
       ""},
      {"uint16 dpv 7 bytes", [](KvfBuilder& b) { b.set_dpv_data("n", bytes(7), 1, DType::Uint16); }, ""},
      {"uint16 dpv 5 bytes", [](KvfBuilder& b) { b.set_dpv_data("n", bytes(5), 1, DType::Uint16); },
       "format error: dpv 'n' has 2 rows, expected 3"},
      {"dpf rows", [](KvfBuilder& b) { b.set_dpf_data("afd", bytes(8), 1, DType::Float32); },
       "format error: dpf 'afd' has 2 rows, expected 3"},
      {"row size overflow", [](KvfBuilder& b) { b.set_dpv_data("big", bytes(8), 1ull << 62, DType::Float64); },
       "format error: dpv 'big' row byte size overflow"},
      {"odf checked before sh",
       [](KvfBuilder& b) {
         // Both the ODF and the SH array have one row against three voxels; the reported name is
         // the ODF's, which fixes the checking order.
         b.sphere_id = "x";
         b.odf["amplitudes"] = DataArray{MmapBacking::copy_of(bytes(4)), 1, DType::Float32};
         b.set_sh_data("coefficients", bytes(4), 1, DType::Float32);
       },
       "format error: odf 'amplitudes' has 1 rows, expected 3"},
      {"sh 45 at order 8",
       [](KvfBuilder& b) {
         b.sh_order = 8;
         // Order 8 needs (8+1)(8+2)/2 = 45 columns for the main coefficients, while another SH
         // array may use any valid lower order; 28 is order 6.
         b.set_sh_data("coefficients", bytes(3 * 45 * 4), 45, DType::Float32);
         b.set_sh_data("wm6", bytes(3 * 28 * 4), 28, DType::Float32);
       },
       ""},
      {"sh 44 at order 8",
       [](KvfBuilder& b) {
         b.sh_order = 8;
         // 44 is a column short of 45, so the message gives both counts and the basis kind.
         b.set_sh_data("coefficients", bytes(3 * 44 * 4), 44, DType::Float32);
       },
       "format error: SH array 'coefficients' has 44 columns, expected 45 for order 8 (full_basis=false)"},
      {"sh degree 10 at order 8",
       [](KvfBuilder& b) {
         b.sh_order = 8;
         // 66 = 11·12/2 is a valid count for lmax 10, so the failure is the order limit, not the
         // cardinality.
         b.set_sh_data("wm10", bytes(3 * 66 * 4), 66, DType::Float32);
       },
       "format error: SH array 'wm10' has 66 columns implying lmax=10, which exceeds SH_ORDER=8"},
      {"sh bad cardinality",
       [](KvfBuilder& b) {
         b.sh_order = 8;
         // 30 lies between the valid counts 28 and 45, so no even order matches it.
         b.set_sh_data("odd", bytes(3 * 30 * 4), 30, DType::Float32);
       },
       "format error: SH array 'odd' has 30 columns, which is not a valid SH cardinality (full_basis=false)"},
      {"full basis 81 at order 8",
       [](KvfBuilder& b) {
         b.sh_order = 8;
         // A full basis counts (l+1)^2 columns: 81 = 9² for order 8 and 16 = 4² for lmax 3, which
         // is within the limit.
         b.sh_full_basis = true;
         b.set_sh_data("coefficients", bytes(3 * 81 * 4), 81, DType::Float32);
         b.set_sh_data("low", bytes(3 * 16 * 4), 16, DType::Float32);
       },
       ""},
      {"full basis 45 is no cardinality",
       [](KvfBuilder& b) {
         b.sh_order = 8;
         b.sh_full_basis = true;
         // 45 is not a perfect square, so it is no full-basis count.
         b.set_sh_data("x", bytes(3 * 45 * 4), 45, DType::Float32);
       },
       "format error: SH array 'x' has 45 columns, which is not a valid SH cardinality (full_basis=true)"},
      {"sh columns unchecked without order",
       [](KvfBuilder& b) { b.set_sh_data("coefficients", bytes(3 * 44 * 4), 44, DType::Float32); }, ""},
  };
  for (auto& c : cases) {
    // Each case starts from a fresh builder, so one case's edits cannot affect the next.
    KvfBuilder b = three_voxels();
    c.edit(b);
    EXPECT_EQ(validation_error(b), c.expected) << c.what;
  }
}

TEST(KvfBuilder, FinalizeBuildsHeaderAndAccessors) {
  KvfBuilder b = three_voxels();
  std::vector<float> coeffs(3 * 6);
  for (std::size_t i = 0; i < coeffs.size(); ++i) coeffs[i] = static_cast<float>(i);
  // The pointer is kept to show later that the SH view reads the moved-in storage itself.
  const float* before = coeffs.data();
  // Order 2 takes 6 coefficients, so 18 values form three rows of six, one per voxel.
  b.sh_order = 2;
  b.set_sh_data("coefficients", DataArray::from_vector(std::move(coeffs), 6));
  b.set_dpf_data("afd", std::as_bytes(std::span<const float>(std::vector<float>{0.5f, 0.25f, 1.0f})), 1,
                 DType::Float32);
  // Three vertices and no faces, so the header gets a vertex count and leaves the face count
  // unset.
  b.vertices = std::vector<std::array<float, 3>>{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
  b.set_extra_value("model", "shore");
  // finalize consumes the builder, hence the move.
  const KvfDataset d = std::move(b).finalize();
  EXPECT_EQ(d.header.nb_voxels, 3u);
  EXPECT_EQ(d.header.nb_peaks, 3u);
  EXPECT_EQ(d.header.nb_sphere_vertices, 3u);
  EXPECT_FALSE(d.header.nb_sphere_faces);
  // With SH data present, SH is reported as canonical even though sphere vertices are also given.
  EXPECT_EQ(d.header.canonical_dense_representation, CanonicalRepresentation::Sh);
  const auto sh = d.sh_view();
  EXPECT_EQ(sh.data().data(), before) << "a moved-in buffer is not copied";
  EXPECT_EQ(sh.nrows(), 3u);
  // Row 2, column 5 is flat index 2·6 + 5 = 17, which the fill loop set to 17.
  EXPECT_EQ(sh.row(2)[5], 17.0f);
  // Offsets 0,2,2,3 give voxel 0 two peaks and voxel 1 none.
  EXPECT_EQ(d.peaks_per_voxel(0), 2u);
  EXPECT_EQ(d.peaks_per_voxel(1), 0u);
  EXPECT_EQ(d.scalar_dpf_f32("afd"), (std::vector<float>{0.5f, 0.25f, 1.0f}));
  EXPECT_EQ(d.directions_view().row(1)[1], 1.0f);
  // Rows are 0 to 2, so row 3 is out of range.
  EXPECT_THROW(sh.row(3), InternalError);
  auto text = [](auto&& fn) {
    try {
      fn();
    } catch (const KvfError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // With no name given, odf_view looks for "amplitudes", which this dataset does not have.
  EXPECT_EQ(text([&] { d.odf_view(); }), "invalid argument: no ODF array named 'amplitudes'");
  EXPECT_EQ(text([&] { d.scalar_dpv_f32("qa"); }), "invalid argument: no DPV named 'qa'");
  EXPECT_EQ(text([&] { d.scalar_dpf_f32("x"); }), "invalid argument: no DPF named 'x'");
}

// Lists paths relative to the root, marks directories with a trailing slash, and sorts them in a
// set, so comparison ignores iteration order.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  }
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(KvfDirectory, LayoutAndQuantisation) {
  TempDirectory tmp;
  // 4096 ODF values 0 … 2.5599 over 3 voxels would not divide; use 1 voxel × 4096 columns.
  KvfBuilder b(kIdentity, {1, 1, 2}, {0, 1});
  b.offsets = {0, 0};
  b.sphere_id = "test";
  std::vector<float> odf(4096);
  // The values rise linearly from 0 at i = 0 to 2.5599 at i = 4095.
  for (std::size_t i = 0; i < odf.size(); ++i) odf[i] = 2.5599f * static_cast<float>(i) / 4095.0f;
  b.odf["amplitudes"] = DataArray::from_vector(std::vector<float>(odf), 4096);
  // "flat" is constant, so it has no range to scale; "small" holds 4095 values, one under the 4096
  // passed to save_directory. Both stay float32 when quantising.
  b.set_dpv_data("flat", DataArray::from_vector(std::vector<float>(4096, 3.0f), 4096));
  b.set_dpv_data("small", DataArray::from_vector(std::vector<float>(4095, 1.0f), 4095));
  // One column, so the filename drops the count: "qa.float32".
  b.set_dpv_data("qa", DataArray::from_vector(std::vector<float>{0.5f}, 1));
  const KvfDataset d = std::move(b).finalize();

  // Both missing parent directories are created by the save.
  save_directory(d, tmp.path() / "plain" / "nested", 4096, false);
  EXPECT_EQ(tree(tmp.path() / "plain" / "nested"),
            (std::set<std::string>{"mask.uint8", "offsets.uint32", "directions.3.float32", "odf/",
                                   "odf/amplitudes.4096.float32", "dpv/", "dpv/flat.4096.float32",
                                   "dpv/small.4095.float32", "dpv/qa.float32", "header.json"}));
  EXPECT_EQ(fs::file_size(tmp.path() / "plain" / "nested" / "directions.3.float32"), 0u);

  // The same dataset is saved again with quantisation on.
  save_directory(d, tmp.path() / "q", 4096, true);
  const fs::path q = tmp.path() / "q";
  EXPECT_TRUE(fs::exists(q / "odf" / "amplitudes.4096.uint8"));
  EXPECT_TRUE(fs::exists(q / "dpv" / "flat.4096.float32")) << "a constant array stays float32";
  EXPECT_TRUE(fs::exists(q / "dpv" / "small.4095.float32")) << "below the minimum it stays float32";
  const std::string codes = slurp(q / "odf" / "amplitudes.4096.uint8");
  ASSERT_EQ(codes.size(), 4096u);
  EXPECT_EQ(static_cast<unsigned char>(codes.front()), 0);
  EXPECT_EQ(static_cast<unsigned char>(codes.back()), 255);
  const auto header = nlohmann::json::parse(slurp(q / "header.json"));
  const auto& spec = header["ARRAY_QUANTIZATION"]["odf/amplitudes"];
  // The range 0 to 2.5599 divided by 255.99 gives a slope of 0.01, which puts the top value at
  // code 255.
  EXPECT_EQ(static_cast<float>(spec["slope"].get<double>()), 2.5599f / 255.99f);
  EXPECT_FLOAT_EQ(spec["slope"].get<double>(), 0.01);
  // The intercept is the minimum value, here 0.
  EXPECT_EQ(spec["intercept"].get<double>(), 0.0);
  EXPECT_EQ(spec["stored_dtype"], "uint8");
  // Only the ODF array qualified; the other arrays are absent from the map.
  EXPECT_EQ(header["ARRAY_QUANTIZATION"].size(), 1u);
  // Decoding recovers every value to within one step.
  for (std::size_t i = 0; i < odf.size(); ++i) {
    // Decoding is code times slope plus intercept; with intercept 0 only the product remains. The
    // 0.0101 tolerance is one step of 0.01 plus float slack.
    const float back = static_cast<unsigned char>(codes[i]) * spec["slope"].get<float>();
    EXPECT_NEAR(back, odf[i], 0.0101f) << i;
  }
  // An unquantised save writes no ARRAY_QUANTIZATION member at all.
  EXPECT_FALSE(nlohmann::json::parse(slurp(tmp.path() / "plain" / "nested" / "header.json"))
                   .contains("ARRAY_QUANTIZATION"));
}

TEST(KvfDirectory, QuantisationSkipsNaNAfterFirstAndNeverTouchesDpf) {
  TempDirectory tmp;
  KvfBuilder b(kIdentity, {1, 1, 1}, {1});
  // One voxel holds four peaks, so the DPV is one row of four columns and the DPF is four rows of
  // one.
  b.offsets = {0, 4};
  b.directions.assign(4, {0, 0, 1});
  std::vector<float> v = {1.0f, std::nanf(""), 3.0f, 2.0f};
  b.set_dpv_data("v", DataArray::from_vector(std::vector<float>(v), 4));
  b.set_dpf_data("f", DataArray::from_vector(std::vector<float>(v), 1));
  const KvfDataset d = std::move(b).finalize();
  // A minimum of 1 lets the four-element DPV be quantised.
  save_directory(d, tmp.path(), 1, true);
  const std::string codes = slurp(tmp.path() / "dpv" / "v.4.uint8");
  ASSERT_EQ(codes.size(), 4u);
  // NaN is left out of the range, giving a minimum of 1 and a maximum of 3. With the slope rule
  // above, 2 lands at (2 − 1)·255.99/2 = 127.995, stored as 127.
  EXPECT_EQ(static_cast<unsigned char>(codes[0]), 0);
  EXPECT_EQ(static_cast<unsigned char>(codes[1]), 0) << "NaN stores 0";
  EXPECT_EQ(static_cast<unsigned char>(codes[2]), 255);
  EXPECT_EQ(static_cast<unsigned char>(codes[3]), 127);
  // The DPF holds the same values but is still written as float32.
  EXPECT_TRUE(fs::exists(tmp.path() / "dpf" / "f.float32"));
}

TEST(KvfDirectory, UnwritableTargetIsAnIoError) {
  TempDirectory tmp;
  KvfBuilder b(kIdentity, {1, 1, 1}, {0});
  const KvfDataset d = std::move(b).finalize();
  // A regular file where a directory is needed makes creating "file/sub" fail, which must surface
  // as an Io error with the "I/O error: " prefix.
  std::ofstream(tmp.path() / "file") << "x";
  try {
    save_directory(d, tmp.path() / "file" / "sub", 4096, false);
    FAIL() << "no error";
  } catch (const KvfError& e) {
    EXPECT_EQ(e.kind(), KvfErrorKind::Io);
    EXPECT_EQ(std::string(e.what()).rfind("I/O error: ", 0), 0u);
  }
}

TEST(KvfDirectory, ArrayNamesCannotLeaveTheDataset) {
  TempDirectory tmp;
  KvfBuilder b(kIdentity, {1, 1, 1}, {1});
  b.offsets = {0, 0};
  b.set_dpv_data("../escape", DataArray::from_vector(std::vector<float>{1.0f}, 1));
  const KvfDataset d = std::move(b).finalize();
  // A name climbing out with ".." is rejected, and nothing appears beside the dataset directory.
  EXPECT_THROW(save_directory(d, tmp.path() / "ds", 4096, false), KvfError);
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.float32"));
}

TEST(KvfTempSibling, KeepsTheExtensionAtTheEnd) {
  const std::string pid = std::to_string(::getpid());
  // The temporary name is a dot, the stem before the first dot, ".tmp.", the process id and a
  // further part, then the rest of the name. The directory and the full ".fib.gz" extension are
  // kept.
  const auto s = temp_sibling("out/result.fib.gz");
  EXPECT_EQ(s.parent_path(), fs::path("out"));
  const std::string name = s.filename().string();
  EXPECT_EQ(name.rfind(".result.tmp." + pid + ".", 0), 0u) << name;
  EXPECT_TRUE(name.ends_with(".fib.gz")) << name;
  EXPECT_EQ(temp_sibling("plain").filename().string().rfind(".plain.tmp.", 0), 0u);
  const std::string hidden = temp_sibling("dir/.hidden").filename().string();
  // A leading dot belongs to the stem, giving two dots at the start.
  EXPECT_EQ(hidden.rfind("..hidden.tmp.", 0), 0u) << hidden;
  // A trailing slash leaves an empty filename, and "out" stands in for it.
  EXPECT_EQ(temp_sibling("a/b/").filename().string().rfind(".out.tmp.", 0), 0u);
}

}  // namespace
