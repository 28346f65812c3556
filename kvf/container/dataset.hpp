#pragma once
// A complete, validated KVF dataset: the header, the mask (X·Y·Z bytes, C order), the fixel
// layout (`offsets`: NB_VOXELS + 1 uint32, `directions`: NB_PEAKS × 3 float32), the optional
// explicit sphere, and the named arrays per masked voxel (odf, sh, dpv), per fixel (dpf),
// free-form (groups) and per group (dpg). Immutable once built; accessors borrow.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvf/container/data_array.hpp"
#include "kvf/container/header.hpp"

namespace kvf {

using ArrayMap = std::map<std::string, DataArray, std::less<>>;

struct KvfDataset {
  Header header;
  MmapBacking mask;
  MmapBacking offsets;
  MmapBacking directions;
  std::optional<MmapBacking> vertices;
  std::optional<MmapBacking> faces;
  ArrayMap odf;
  ArrayMap sh;
  ArrayMap dpv;
  ArrayMap dpf;
  ArrayMap groups;
  std::map<std::string, ArrayMap, std::less<>> dpg;

  /// The float32 SH array "coefficients"; `InvalidArgument` when absent.
  TypedView2D<float> sh_view() const;
  /// The float32 ODF array "amplitudes"; `InvalidArgument` when absent.
  TypedView2D<float> odf_view() const;
  /// The NB_PEAKS unit directions (x, y, z).
  TypedView2D<float> directions_view() const;
  std::span<const std::uint32_t> offsets_view() const;
  std::span<const std::uint8_t> mask_view() const;

  std::vector<float> scalar_dpv_f32(std::string_view name) const;
  std::vector<float> scalar_dpf_f32(std::string_view name) const;

  /// Fixels of masked voxel i (i < NB_VOXELS).
  std::uint32_t peaks_per_voxel(std::size_t i) const;

  std::vector<std::string> dpf_names() const;
  struct DpfEntry {
    std::string_view name;
    std::span<const std::byte> bytes;
    std::uint64_t ncols;
    std::uint64_t nrows;
    DType dtype;
  };
  std::vector<DpfEntry> iter_dpf() const;
};

}  // namespace kvf
