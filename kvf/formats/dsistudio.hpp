#pragma once
// DSI Studio fibre files: ".fib.gz" (dense volumes, float ODFs) and ".fz" (masked voxels only,
// 8-bit quantised maps and ODFs), MATLAB level-4 records in one gzip stream at level 6, on the
// grid reoriented towards LPS and stored in Fortran order.
#include <filesystem>
#include <vector>

#include "kvf/container/dataset.hpp"
#include "kvf/formats/mat4.hpp"

namespace kvf {

struct DsiStudioOptions {
  bool fz = false;  // the ".fz" variant
};

/// Writes `dataset` to `path` atomically (temporary sibling, renamed into place on success).
/// `InvalidArgument` when the dataset has neither fixels nor SH "coefficients"; `Io` on write
/// failures; dataset accessor errors pass through.
void save_dsistudio_from_kvf(const KvfDataset& dataset, const std::filesystem::path& path,
                             const DsiStudioOptions& options);

/// The ordered record list of the file (exposed for tests).
std::vector<OwnedMatRecord> build_dsistudio_records(const KvfDataset& dataset, const DsiStudioOptions& options);

}  // namespace kvf
