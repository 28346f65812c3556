#pragma once
// dipy peaks-and-metrics files (PAM5): an HDF5 file whose group "pam" holds dense voxel arrays
// of peak directions (voxel-axis frame), values and sphere indices, per-fixel and per-voxel
// maps, SH coefficients in dipy's Descoteaux basis, the ODF and the extraction parameters.
#include <filesystem>
#include <mutex>
#include <vector>

#include "kvf/container/dataset.hpp"
#include "kvf/sphere/mrtrix_sh.hpp"

namespace kvf {

struct PamOptions {
  bool non_legacy_sh = false;  // false: "descoteaux07_legacy", true: "descoteaux07"
};

/// Writes `dataset` to `path` atomically (temporary sibling, renamed on success). `Format` for a
/// mask/NB_VOXELS mismatch or SH conversion failures, `Hdf5` for library failures.
void save_pam5(const KvfDataset& dataset, const std::filesystem::path& path, const PamOptions& options);

/// The built-in 362-vertex hemisphere (z ≥ 0, no antipodal pair) used when the dataset names
/// no sphere.
const std::vector<Direction>& pam_builtin_sphere();

/// The process-wide lock every HDF5 call is made under (the library is not thread-safe).
std::recursive_mutex& hdf5_mutex();

}  // namespace kvf
