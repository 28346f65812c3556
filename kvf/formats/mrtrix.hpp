#pragma once
// MRtrix3 exports: the SH coefficients as one 4-D image (MIF or NIfTI, optionally gzipped)
// and the fixels as a fixel directory (index, directions, per-fixel and per-voxel files) in
// MIF or NIfTI-2. NIfTI files reverse their first two axes (of length > 1) with a matching
// affine; MIF files are written in C order as they are.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kvf/container/dataset.hpp"
#include "kvf/sphere/orientation.hpp"

namespace kvf {

enum class MrtrixContainer : std::uint8_t { Mif, Nifti1, Nifti2 };

struct MrtrixShOptions {
  std::string field_name = "coefficients";
  bool gzip = false;
  MrtrixContainer container = MrtrixContainer::Mif;
};

struct MrtrixFixelOptions {
  MrtrixContainer container = MrtrixContainer::Mif;  // Nifti1 and Nifti2 both mean NIfTI-2 here
  bool write_dpf = true;
  bool write_dpv = true;
};

/// Writes the SH array as an image at `ensure_ext(path, …)` atomically and returns that path.
/// `InvalidArgument` for a missing array or a basis other than "tournier07", `Format` for a
/// row count that differs from NB_VOXELS, `Io` on write failures.
std::filesystem::path save_mrtrix_sh(const KvfDataset& dataset, const std::filesystem::path& path,
                                     const MrtrixShOptions& options);

/// Writes the fixel directory atomically: it is built in a temporary sibling and replaces an
/// existing file or directory at `directory` only when complete.
void save_mrtrix_fixels(const KvfDataset& dataset, const std::filesystem::path& directory,
                        const MrtrixFixelOptions& options);

/// The path unchanged when its file name ends with `extension`, else with its last extension
/// replaced by "." + `extension`.
std::filesystem::path ensure_ext(const std::filesystem::path& path, std::string_view extension);

/// MIF image of 3 or 4 axes in C order ("layout: +3,+2,+1,+0"); the "file: ." offset equals the
/// header length; one gzip stream at level 1 when the extension is "gz".
void write_mif_bytes(const std::filesystem::path& path, std::span<const std::size_t> shape, const Affine4& affine,
                     std::string_view datatype, std::span<const std::byte> data);
void write_mif_f32(const std::filesystem::path& path, std::span<const std::size_t> shape, const Affine4& affine,
                   std::span<const float> data);
/// The MIF header text for an offset (exposed for tests).
std::string mif_header(std::span<const std::size_t> shape, const Affine4& affine, std::string_view datatype);

}  // namespace kvf
