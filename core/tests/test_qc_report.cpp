/*
 * Tests the quality-control summary: the warnings a QcReport derives from its correlation and
 * contrast metrics, the report that assess builds from a 4-D series and a gradient table, with and
 * without a mask, its JSON form, the errors assess raises for bad inputs, and the fixed column
 * catalogue. warnings_of fills only the four metric fields of a default report, so the warning
 * rule can be probed on its own. Expected warning texts are built from two shared suffixes, so a
 * change in wording is made in one place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/qc/columns.hpp"
#include "core/qc/intervolume.hpp"
#include "core/qc/report.hpp"
#include "qc_series.hpp"

using namespace taloqen;
using namespace taloqen::qc;

namespace {
// Quiet NaN, used here both for an unmeasured b-value in a table and for a masked metric that
// could not be computed.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a report whose only set fields are the unmasked and masked correlation and contrast
// values, so warnings() is judged on these alone; a nullopt argument stands for a metric that was
// not computed.
std::vector<std::string> warnings_of(std::optional<double> ndc, std::optional<double> ndc_masked,
                                     std::optional<double> cr, std::optional<double> cr_masked) {
  QcReport r;
  r.ndc = ndc;
  r.ndc_masked = ndc_masked;
  r.dwi_contrast_ratio = cr;
  r.dwi_contrast_ratio_masked = cr_masked;
  return r.warnings();
}
// Each suffix follows the metric name and its value, which is printed with three decimals, e.g.
// "neighboring DWI correlation 0.399".
const std::string kLowNdcText = " is below 0.4 (Yeh et al. 2019 low-quality threshold)";
const std::string kPoorText = " is below 1.1 (conventionally poor)";
}  // namespace

TEST(QcWarnings, MaskedValuePreferredThresholdsStrict) {
  EXPECT_TRUE(warnings_of(std::nullopt, std::nullopt, std::nullopt, std::nullopt).empty());
  // Values exactly at 0.4 and 1.1 raise nothing, because a warning needs the value strictly below
  // its threshold.
  EXPECT_TRUE(warnings_of(0.4, std::nullopt, 1.1, std::nullopt).empty());
  // 0.39949 prints as 0.399 and 1.0996 prints as 1.100, so the comparison uses the unrounded
  // value: a contrast ratio that prints as exactly 1.100 still warns.
  EXPECT_EQ(warnings_of(0.39949, std::nullopt, 1.0996, std::nullopt),
            (std::vector<std::string>{"neighboring DWI correlation 0.399" + kLowNdcText,
                                      "DWI contrast ratio 1.100" + kPoorText}));
  // Good unmasked values do not hide bad masked ones, and bad unmasked ones do not count
  // when the masked ones are good.
  EXPECT_EQ(warnings_of(0.9, kNaN, 2.0, kNaN),
            (std::vector<std::string>{"neighboring DWI correlation NaN" + kLowNdcText,
                                      "DWI contrast ratio NaN" + kPoorText}));
  // The masked values 0.8 and 1.5 pass, so the failing unmasked 0.1 and 0.5 raise no warning.
  EXPECT_TRUE(warnings_of(0.1, 0.8, 0.5, 1.5).empty());
  // A negative correlation warns like any other low one and is printed with its sign; an absent
  // contrast ratio adds no warning.
  EXPECT_EQ(warnings_of(-0.25, std::nullopt, std::nullopt, std::nullopt),
            (std::vector<std::string>{"neighboring DWI correlation -0.250" + kLowNdcText}));
}

TEST(QcAssess, ReportAndItsJson) {
  // N = 6 matches the six b-values and the six vectors in the table below.
  const std::size_t X = 6, Y = 5, Z = 8, N = 6;
  auto noise = qc_test::noise(X, Y, Z, N, 4);
  // Volumes share a spatial pattern, so neighbour correlations are high.
  const auto data = qc_test::series(X, Y, Z, N, [&](auto x, auto y, auto z, auto n) {
    // noise is indexed as ((x·Y + y)·Z + z)·N + n, with the volume index fastest, which is the
    // same layout the series data uses.
    return 500.0 * (1.2 + std::sin(0.9 * x + 0.5 * y + 0.3 * z)) + noise.data[((x * Y + y) * Z + z) * N + n];
  });
  // With the default b0 threshold of 50 (echoed in the options JSON below), the counts come to 3
  // diffusion-weighted and 3 b0 volumes, so the NaN volume is counted with 0 and 50 among the b0
  // volumes.
  const auto t = qc_test::table({0, 1000, 1000, kNaN, 1000, 50},
                                {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.6, 0.8, 0}, {0, 0, 0}});
  QcOptions opt;
  // The value 10 is echoed back in the options JSON below; each axis-2 slice here holds 6 × 5 = 30
  // voxels.
  opt.outlier_slices.min_voxels = 10;

  // With no mask, every masked field stays nullopt instead of holding a value.
  const QcReport plain = assess(data, t, nullptr, opt);
  EXPECT_EQ(plain.n_dwi_volumes, 3u);  // NaN and the threshold itself are not diffusion-weighted
  EXPECT_EQ(plain.n_b0_volumes, 3u);
  EXPECT_EQ(plain.max_b, 1000.0);
  ASSERT_TRUE(plain.ndc && plain.dwi_contrast_ratio);
  EXPECT_GT(*plain.ndc, 0.9);
  // The report's values equal the standalone metric functions called with the same table and a
  // threshold of 50, bit for bit.
  EXPECT_EQ(*plain.ndc, *neighboring_dwi_correlation(data, t, nullptr, 50.0));
  EXPECT_EQ(*plain.dwi_contrast_ratio, *dwi_contrast_ratio(data, t, nullptr, 50.0));
  EXPECT_FALSE(plain.mask_voxels || plain.ndc_masked || plain.dwi_contrast_ratio_masked);
  // The ratio table is volumes × slices along the default slice axis 2, here 6 × 8.
  EXPECT_EQ(plain.outlier_slices.ratio.shape, (std::vector<std::size_t>{N, Z}));

  const nlohmann::json j = to_json(plain);
  std::vector<std::string> keys;
  // Collects keys in the order nlohmann::json iterates them; its default object type keeps keys
  // sorted, which is why the expected list is alphabetical.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dimensions", "dwi_contrast_ratio", "dwi_contrast_ratio_masked",
                                            "mask_voxels", "max_b", "n_b0_volumes", "n_dwi_volumes", "n_volumes",
                                            "ndc", "ndc_masked", "options", "outlier_slices"}));
  EXPECT_EQ(j["dimensions"], nlohmann::json({6, 5, 8}));
  EXPECT_TRUE(j["mask_voxels"].is_null() && j["ndc_masked"].is_null());
  // Comparing the exact dump text fixes both the key order and the number formatting, so 50.0 and
  // 2.0 are written as doubles.
  EXPECT_EQ(j["options"].dump(),
            R"({"b0_threshold":50.0,"outlier_slices":{"axis":2,"min_voxels":10,"smoothing_sigma":2.0,"threshold":2.5}})");
  EXPECT_EQ(j["outlier_slices"]["flagged"], nlohmann::json::array());

  // An all-false mask: masked metrics NaN, written as null, and both warnings say NaN.
  kvf::NdArray<std::uint8_t> none({X, Y, Z});
  const QcReport empty = assess(data, t, &none, opt);
  // Once a mask is given, mask_voxels holds 0 rather than being empty, and the JSON writes it as
  // 0, not null.
  EXPECT_EQ(empty.mask_voxels, std::optional<std::size_t>(0));
  ASSERT_TRUE(empty.ndc_masked && empty.dwi_contrast_ratio_masked);
  EXPECT_TRUE(std::isnan(*empty.ndc_masked) && std::isnan(*empty.dwi_contrast_ratio_masked));
  EXPECT_TRUE(to_json(empty)["ndc_masked"].is_null());
  EXPECT_EQ(to_json(empty)["mask_voxels"], 0);
  // The NaN masked values warn, as in the warnings test, even though the unmasked values are good.
  EXPECT_EQ(empty.warnings().size(), 2u);
  // A mask that selects no voxel leaves no slice flagged.
  EXPECT_TRUE(empty.outlier_slices.flagged.empty());
}

TEST(QcAssess, DegenerateTablesAndErrors) {
  const auto data = qc_test::noise(3, 3, 3, 3, 5);
  // Every b-value is 0, 10 or NaN, so no volume is diffusion-weighted under the default threshold.
  const auto b0_only = qc_test::table({0, 10, kNaN}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
  const QcReport r = assess(data, b0_only, nullptr, {});
  EXPECT_EQ(r.n_dwi_volumes, 0u);
  // max_b ignores the NaN and reports the largest b-value, 10, even when no volume is
  // diffusion-weighted.
  EXPECT_EQ(r.max_b, 10.0);
  // Metrics that cannot be computed stay empty, and empty metrics produce no warning, unlike NaN
  // ones.
  EXPECT_FALSE(r.ndc || r.dwi_contrast_ratio);
  EXPECT_TRUE(r.warnings().empty());
  EXPECT_TRUE(to_json(r)["ndc"].is_null());

  QcOptions bad;
  bad.outlier_slices.axis = 7;
  // A slice axis outside 0–2 is rejected.
  EXPECT_THROW(assess(data, b0_only, nullptr, bad), TaloqenError);
  // This mask is one plane too deep in z, so the call below fails with a Dimension error even
  // though its options are also bad.
  kvf::NdArray<std::uint8_t> wrong({3, 3, 4});
  try {
    assess(data, b0_only, &wrong, bad);  // the shape check comes first
    FAIL();
  } catch (const TaloqenError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Dimension);
  }
}

TEST(QcColumns, Catalogue) {
  // Seventeen columns in a fixed order; the index-based checks below depend on that order.
  const auto cols = qc_columns();
  ASSERT_EQ(cols.size(), 17u);
  const char* names[] = {"dimension_x", "dimension_y", "dimension_z", "voxel_size_x", "voxel_size_y", "voxel_size_z",
                         "max_b", "n_dwi_volumes", "n_b0_volumes", "ndc", "ndc_masked", "dwi_contrast_ratio",
                         "dwi_contrast_ratio_masked", "n_outlier_slices", "fixel_coherence", "fixel_chain_length",
                         "gradient_table_ratio"};
  std::set<std::string> with_units;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    EXPECT_STREQ(cols[i].name, names[i]);
    // units is a C string that is null for unitless columns.
    if (cols[i].units) with_units.insert(cols[i].name);
  }
  EXPECT_EQ(with_units, (std::set<std::string>{"voxel_size_x", "voxel_size_y", "voxel_size_z", "max_b",
                                               "fixel_chain_length"}));
  // Index 6 is max_b.
  EXPECT_STREQ(cols[6].units, "s/mm^2");
  EXPECT_EQ(cols[10].description,
            "As ndc, computed over voxels inside the brain mask. Measures the same property as DSI Studio's "
            "`masked_neighbor_corr` (qsiprep's name), computed differently.");
  EXPECT_EQ(cols[0].description, "Number of voxels along the first image axis.");
  EXPECT_STREQ(cols[13].long_name, "Outlier slices");
}
