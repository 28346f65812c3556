#pragma once
// The assembly area the model writers fill. Every structural invariant of a dataset is
// checked by `validate` before a `KvfDataset` exists; nothing is written by the builder.
//
// Fixels are appended voxel by voxel in mask order, pushing the running fixel count onto
// `offsets` after each masked voxel (offsets starts as [0]).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvf/container/dataset.hpp"

namespace kvf {

class KvfBuilder {
 public:
  /// `mask` holds X·Y·Z bytes in C order (a mismatch is an internal fault).
  KvfBuilder(const std::array<double, 16>& affine, const std::array<std::uint64_t, 3>& dimensions,
             std::vector<std::uint8_t> mask);

  std::array<double, 16> affine{};
  std::array<std::uint64_t, 3> dimensions{};
  std::vector<std::uint8_t> mask;
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::array<float, 3>> directions;
  std::optional<std::vector<std::array<float, 3>>> vertices;
  std::optional<std::vector<std::array<std::uint32_t, 3>>> faces;

  std::optional<std::uint64_t> sh_order;
  std::optional<std::string> sh_basis;
  std::optional<bool> sh_full_basis;
  std::optional<bool> sh_legacy;
  std::optional<CanonicalRepresentation> canonical_dense_representation;
  std::optional<std::string> sphere_id;
  std::optional<std::string> odf_sample_domain;
  std::optional<PamMetadata> pam_metadata;

  ArrayMap odf;
  ArrayMap sh;
  ArrayMap dpv;
  ArrayMap dpf;
  std::unordered_map<std::string, nlohmann::json> extra;

  /// Store a copy of `bytes` (rows × `ncols` elements of `dtype`), replacing a same-named
  /// array. `set_sh_data` also makes "sh" the canonical dense representation when unset.
  void set_sh_data(const std::string& name, std::span<const std::byte> bytes, std::uint64_t ncols, DType dtype);
  void set_dpv_data(const std::string& name, std::span<const std::byte> bytes, std::uint64_t ncols, DType dtype);
  void set_dpf_data(const std::string& name, std::span<const std::byte> bytes, std::uint64_t ncols, DType dtype);
  /// The same without a copy, for arrays built in owned buffers (`DataArray::from_vector`).
  void set_sh_data(const std::string& name, DataArray array);
  void set_dpv_data(const std::string& name, DataArray array);
  void set_dpf_data(const std::string& name, DataArray array);

  void set_extra_value(const std::string& key, nlohmann::json value);

  /// The first structural inconsistency as a `Format` error.
  void validate() const;
  /// Validates, then moves everything into a dataset. The builder is consumed either way.
  KvfDataset finalize() &&;
};

}  // namespace kvf
