/*
 * Turns the caller's raw export request into a checked plan, then runs build, validation and write
 * in that order. plan_shore_export performs every argument check before any computation, so a bad
 * format, basis or unit string fails without work. run_shore_export converts the coefficients into
 * a KVF build, finalises it through finalize_build (which rewraps validation errors) and hands the
 * dataset to write_dataset.
 */
#include "core/output/shore_export.hpp"

#include "core/error.hpp"
#include "core/output/write_dataset.hpp"

namespace taloqen {

ShoreExportPlan plan_shore_export(const ShoreExportRequest& request) {
  const OutputFormat format = resolve_format(request.path, request.format, request.fixel_container);
  ShoreBasis basis(request.radial_order, request.zeta);
  if (request.units != "um" && request.units != "mm")  // quoted here, unlike shore_microstructure's
    throw TaloqenError::other(kvf::message("units must be 'um' or 'mm', got {}", kvf::quoted(request.units)));
  const MicrostructureUnits units = parse_microstructure_units(request.units);
  ShoreExportOptions options = request.options;
  // Discards any microstructure settings that came in through options, so only the request's own
  // switches decide them; without request.microstructure the member stays absent.
  options.microstructure.reset();
  if (request.microstructure) {
    ShoreMicrostructureExport m;
    m.units = units;
    // An absent outlier_factor leaves the member empty, which means no rejection.
    if (request.outlier_factor) m.outlier_factor = static_cast<float>(*request.outlier_factor);
    options.microstructure = m;
  }
  return ShoreExportPlan{request.path, format, std::move(basis), std::move(options), request.overwrite};
}

kvf::KvfDataset finalize_build(ShoreKvfBuild&& build) {
  try {
    // finalize consumes the builder, hence the move from the member. Only KVF errors are rewrapped
    // with the validation prefix; any other exception passes through unchanged.
    return std::move(build.builder).finalize();
  } catch (const kvf::KvfError& e) {
    throw TaloqenError::other(kvf::message("KVF validation failed: {}", e.text()));
  }
}

void run_shore_export(const ShoreExportPlan& plan, kvf::NdArray<float> coefficients, const kvf::Affine4& affine,
                      std::optional<kvf::NdArray<std::uint8_t>> mask, std::vector<DiagnosticMap> dpvs) {
  ShoreKvfBuild build =
      shore_coeffs_to_kvf(std::move(coefficients), affine, std::move(mask), plan.basis, std::move(dpvs), plan.options);
  const kvf::KvfDataset dataset = finalize_build(std::move(build));
  write_dataset(dataset, plan.path, plan.format, plan.overwrite);
}

}  // namespace taloqen
