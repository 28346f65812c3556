#pragma once
// SHORE coefficients as a KVF dataset on the canonical RAS+ grid: the ODF as Tournier SH
// (globally scaled so that the largest voxel QA is 1), fixels with QA, amplitude and
// dispersion, GFA, anisotropic power, the caller's diagnostic maps and, optionally, the
// microstructure maps with their display and rejection statistics.
//
// Every stored array is float32, one row per masked voxel (C order) or per fixel.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/parallel/voxel_loop.hpp"
#include "core/shore/basis.hpp"
#include "core/shore/microstructure.hpp"
#include "kvf/base/ndarray.hpp"
#include "kvf/container/builder.hpp"
#include "kvf/sphere/orientation.hpp"

namespace taloqen {

struct ShoreMicrostructureExport {
  MicrostructureUnits units = MicrostructureUnits::Micrometres;
  std::optional<float> outlier_factor;  ///< absent: no rejection
};

struct ShoreExportOptions {
  bool peaks = true;
  std::uint64_t npeaks = 5;
  float peak_relative_threshold = 0.5f;
  float peak_min_separation_deg = 25.0f;
  std::string field_name = "coefficients";
  double anisotropic_power_floor = 0.00001;
  std::uint64_t progress_interval_s = 30;
  bool global_normalize = true;
  bool anisotropic_power = true;
  bool quiet = true;  ///< no "[shore-kvf]" or progress lines on the error stream
  std::optional<std::uint32_t> lmax;
  std::optional<ShoreMicrostructureExport> microstructure;
};

/// A named (X, Y, Z) map stored as a one-column dpv.
using DiagnosticMap = std::pair<std::string, kvf::NdArray<float>>;

struct ShoreKvfBuild {
  kvf::KvfBuilder builder;
  std::vector<Voxel> voxels;  ///< masked voxels of the canonical grid, C order
};

/// Voxels with any non-zero coefficient (NaN counts as non-zero), as 0/1 bytes (X, Y, Z).
kvf::NdArray<std::uint8_t> auto_mask_from_coeffs(const kvf::NdArray<float>& coefficients);

/// The little-endian bytes of `values` (this system runs little-endian only).
std::span<const std::byte> floats_to_le_bytes(std::span<const float> values);

/// Reorients coefficients, mask and maps to RAS+, resolves lmax ("lmax must be even, got {}",
/// "lmax {} exceeds radial_order {}; …"), checks the mask shape, builds, and embeds the
/// microstructure maps when asked. Input errors are thrown before anything is built.
ShoreKvfBuild shore_coeffs_to_kvf(kvf::NdArray<float> coefficients, const kvf::Affine4& affine,
                                  std::optional<kvf::NdArray<std::uint8_t>> mask, const ShoreBasis& basis,
                                  std::vector<DiagnosticMap> dpvs, const ShoreExportOptions& options);

/// The build on an already canonical grid. Checks the channel count, the mask shape and every
/// map's shape first.
ShoreKvfBuild build_shore_kvf(const kvf::NdArray<float>& coefficients, const kvf::Affine4& affine,
                              const kvf::NdArray<std::uint8_t>& mask, const ShoreBasis& basis, std::uint32_t lmax,
                              const std::vector<DiagnosticMap>& dpvs, const ShoreExportOptions& options);

/// Adds the six maps (masked values, mask order) as dpvs and the header members
/// "taloqen_microstructure_display" and, when rejection ran, "taloqen_microstructure_outliers".
void embed_microstructure_dpvs(ShoreKvfBuild& build, const MicrostructureScalars& scalars);

}  // namespace taloqen
