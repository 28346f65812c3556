#pragma once
// The dataset header and its one serialised form, `header.json`: members in declaration
// order, absent optionals omitted, non-finite numbers as null, numbers in the shortest form
// that reads back exactly (64-bit for the affine and PAM values, 32-bit for quantisation).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace kvf {

/// How a stored integer array maps back to reals: value = stored × slope + intercept.
struct QuantizationSpec {
  float slope = 1.0f;
  float intercept = 0.0f;
  std::string stored_dtype = "uint8";
};

/// Parameters for the dipy PAM5 export; each member is written only when set.
struct PamMetadata {
  std::optional<double> total_weight;
  std::optional<double> ang_thr;  // degrees
  std::optional<std::string> basis_assumed;
};

/// Which dense representation is authoritative: "sh" or "odf".
enum class CanonicalRepresentation : std::uint8_t { Sh, Odf };

struct Header {
  std::array<double, 16> voxel_to_rasmm{};  // row-major 4×4, voxel index → RAS+ mm
  std::array<std::uint64_t, 3> dimensions{};
  std::uint64_t nb_voxels = 0;
  std::uint64_t nb_peaks = 0;
  std::optional<std::uint64_t> nb_sphere_vertices;
  std::optional<std::uint64_t> nb_sphere_faces;
  std::optional<std::uint64_t> sh_order;
  std::optional<std::string> sh_basis;
  std::optional<bool> sh_full_basis;
  std::optional<bool> sh_legacy;
  std::optional<CanonicalRepresentation> canonical_dense_representation;
  std::optional<std::string> sphere_id;
  std::optional<std::string> odf_sample_domain;
  /// Keyed "{map}/{array}" ("dpg/{group}/{array}" for groups); order in the file is free.
  std::unordered_map<std::string, QuantizationSpec> array_quantization;
  std::optional<PamMetadata> pam_metadata;
  /// Free-form top-level members written after the fixed ones; order in the file is free.
  std::unordered_map<std::string, nlohmann::json> extra;

  /// The pretty-printed JSON text (two-space indent, no trailing newline). An extra member
  /// that would shadow a fixed one fails with `Json`.
  std::string to_json() const;
  /// Writes `to_json()` to `path` (created or truncated); `Json` or `Io` on failure.
  void write_to(const std::filesystem::path& path) const;
  /// "descoteaux07", "descoteaux07_legacy" or "tournier07" for the SH basis; nothing when
  /// the basis is absent or unknown.
  std::optional<std::string> dipy_basis_name() const;
};

}  // namespace kvf
