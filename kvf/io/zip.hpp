#pragma once
// The archive form of a dataset: a ZIP whose entries are the files of the directory form
// (names relative to the dataset directory, "/" separated), no directory entries, no ZIP64,
// every entry stamped 1980-01-01 00:00:00. Conventional extension ".kvf".
#include <cstdint>
#include <filesystem>

#include "kvf/container/dataset.hpp"

namespace kvf {

enum class CompressionMethod : std::uint8_t { Stored, Deflate };

/// Writes the directory form into a private temporary directory, then archives it (entries
/// in depth-first listing order) into a sibling of `path` that is renamed onto `path` only
/// after success. The temporary directory and sibling are removed on every path. An entry
/// over 4 GiB − 1 fails with the `Zip` error "Large file option has not been set" before
/// anything is written at `path`.
void save_archive_with(const KvfDataset& dataset, const std::filesystem::path& path, CompressionMethod method,
                       std::uint64_t quantize_min_elements, bool quantize);

}  // namespace kvf
