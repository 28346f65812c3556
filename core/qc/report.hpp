#pragma once
// The model-free QC summary of one diffusion-weighted series: sizes and volume counts, NDC and
// DWI contrast ratio over all voxels and over the mask, and the slice outliers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/acquisition/gradient_table.hpp"
#include "core/qc/slice_outliers.hpp"
#include "kvf/base/ndarray.hpp"

namespace taloqen::qc {

struct QcOptions {
  double b0_threshold = kDefaultB0Threshold;
  OutlierSliceOptions outlier_slices;
};

/// NDC judged low below this (Yeh et al. 2019).
inline constexpr double kLowNdc = 0.4;
/// Contrast ratio conventionally poor below this.
inline constexpr double kPoorContrastRatio = 1.1;

struct QcReport {
  std::array<std::size_t, 3> dimensions{};
  std::size_t n_volumes = 0;
  std::size_t n_dwi_volumes = 0;
  std::size_t n_b0_volumes = 0;
  double max_b = 0.0;
  std::optional<std::size_t> mask_voxels;
  std::optional<double> ndc;
  std::optional<double> ndc_masked;
  std::optional<double> dwi_contrast_ratio;
  std::optional<double> dwi_contrast_ratio_masked;
  OutlierSlices outlier_slices;
  QcOptions options;

  /// Readable warnings for a low NDC and a poor contrast ratio (masked values preferred).
  std::vector<std::string> warnings() const;
};

/// Computes the report of a (X, Y, Z, N) series; `mask` nullptr = no mask. Throws the
/// Dimension errors of the shape check and the option errors of the slice outliers.
QcReport assess(const Series& data, const GradientTable& table, const kvf::NdArray<std::uint8_t>* mask,
                const QcOptions& options);

/// The report's JSON form: the twelve fields under their names, keys sorted, absent and
/// non-finite values null; only the flagged pairs and options of the slice outliers.
nlohmann::json to_json(const QcReport& report);

}  // namespace taloqen::qc
