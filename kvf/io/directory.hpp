#pragma once
// The directory form of a dataset:
//
//   mask.uint8                  X·Y·Z bytes, C order
//   offsets.uint32              NB_VOXELS + 1 values
//   directions.3.float32        NB_PEAKS × 3 (empty file without fixels)
//   sphere/vertices.3.float32   when the dataset has explicit vertices
//   sphere/faces.3.uint32       when it has vertices and faces
//   odf/ sh/ dpv/ dpf/ groups/  one file per array, named by KvfFilename; only non-empty maps
//   dpg/{group}/                one file per array of each non-empty group
//   header.json                 written last
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "kvf/container/dataset.hpp"

namespace kvf {

/// Creates or truncates `path` and writes `bytes` whole; `Io` on failure.
void write_whole_file(const std::filesystem::path& path, std::span<const std::byte> bytes);

/// Writes `dataset` into `directory` (created with its parents). With `quantize`, float32
/// odf/sh/dpv/dpg arrays of at least `quantize_min_elements` elements are stored as uint8
/// with a slope and intercept recorded in the header. On failure what was already written
/// stays; atomic replacement of a destination is the caller's job.
void save_directory(const KvfDataset& dataset, const std::filesystem::path& directory,
                    std::uint64_t quantize_min_elements, bool quantize);

}  // namespace kvf
