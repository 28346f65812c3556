#pragma once
// The SHORE export as one operation: the argument checks that precede any computation, then
// build, validate and write.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/output/output_format.hpp"
#include "core/output/shore_kvf.hpp"

namespace taloqen {

/// The export's text arguments and switches as the caller gives them.
struct ShoreExportRequest {
  std::filesystem::path path;
  std::optional<std::string> format;
  std::string fixel_container = "nifti";
  std::uint32_t radial_order = 6;
  double zeta = 700.0;
  bool microstructure = true;
  std::string units = "um";
  std::optional<double> outlier_factor = 10.0;
  bool overwrite = false;
  ShoreExportOptions options;  ///< its `microstructure` member is filled from the fields above
};

/// Everything checked: the format, the basis and the options.
struct ShoreExportPlan {
  std::filesystem::path path;
  OutputFormat format;
  ShoreBasis basis;
  ShoreExportOptions options;
  bool overwrite = false;
};

/// Checks in order: the format (`resolve_format`), the basis (radial order), `units` ("units
/// must be 'um' or 'mm', got {}", even without microstructure). Throws before any work.
ShoreExportPlan plan_shore_export(const ShoreExportRequest& request);

/// `shore_coeffs_to_kvf`, finalisation ("KVF validation failed: {}") and `write_dataset`.
void run_shore_export(const ShoreExportPlan& plan, kvf::NdArray<float> coefficients, const kvf::Affine4& affine,
                      std::optional<kvf::NdArray<std::uint8_t>> mask, std::vector<DiagnosticMap> dpvs);

/// The finished dataset, validated ("KVF validation failed: {}").
kvf::KvfDataset finalize_build(ShoreKvfBuild&& build);

}  // namespace taloqen
