#pragma once
// Response functions for single-shell three-tissue CSD from the data itself (Dhollander,
// Raffelt & Connelly 2016): WM, GM and CSF voxels chosen by a staged selection on the signal
// decay metric and the tensor's FA (or by a legacy FA/MD rule), then a single-fibre WM
// response of order `lmax_wm` and isotropic GM and CSF responses, each with a b=0 row and a
// DWI-shell row.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/acquisition/dwi.hpp"
#include "core/dti/restore.hpp"
#include "core/multitissue/response.hpp"
#include "kvf/base/ndarray.hpp"

namespace taloqen {

struct ResponseEstimationOptions {
  std::uint32_t erode = 3;     ///< passes of brain-mask erosion
  double fa = 0.2;             ///< crude WM FA threshold
  double sfwm_pct = 0.5;       ///< % of refined WM kept as single-fibre WM
  double gm_pct = 2.0;         ///< % of refined GM kept
  double csf_pct = 10.0;       ///< % of refined CSF kept
  double shell_tolerance = 100.0;
  std::size_t min_shell_volumes = 6;
  double fa_wm_threshold = 0.7;       ///< legacy rule
  double fiber_dominance_ratio = 2.0;  ///< legacy rule
  double md_csf_pct = 2.5;             ///< legacy rule
  std::uint32_t lmax_wm = 8;
  bool legacy_selection = false;
};

/// Voxel counts after each stage of the staged selection.
struct DhollanderStageCounts {
  std::size_t mask = 0, eroded = 0, safe = 0, crude_wm = 0, crude_gm = 0, crude_csf = 0, refined_wm = 0,
              refined_gm = 0, refined_csf = 0, sfwm = 0, gm = 0, csf = 0;
  /// "DhollanderStageCounts { mask: …, eroded: …, … }" with all twelve fields.
  std::string display() const;
  nlohmann::json to_json() const;
};

/// A boolean volume over the flat spatial index (C order), 1 = selected.
using VoxelMask = std::vector<std::uint8_t>;

struct DhollanderSelection {
  VoxelMask sfwm, gm, csf;
  DhollanderStageCounts counts;
};

struct ResponseEstimationDiagnostics {
  std::size_t n_brain_voxels = 0, n_wm_voxels = 0, n_gm_voxels = 0, n_csf_voxels = 0;
  double md_csf_threshold = 0.0;  ///< NaN when the staged selection ran
  std::optional<DhollanderStageCounts> stages;
  double wm_b0_median = 0.0;
  /// The record as JSON; NaN becomes null.
  nlohmann::json to_json() const;
};

struct Ss3tResponseEstimate {
  TissueResponse wm, gm, csf;
  kvf::NdArray<std::uint8_t> wm_mask, gm_mask, csf_mask;  ///< (X, Y, Z), 0/1
  ResponseEstimationDiagnostics diagnostics;
};

/// Throws `TaloqenError` (Other) with the operation's messages. `dti` must be a fit of the
/// same grid (a mismatch is rejected with the array's name and both shapes).
Ss3tResponseEstimate estimate_responses(const DwiData& dwi, const DtiVolumeResult& dti,
                                        const ResponseEstimationOptions& options);

/// The staged selection alone.
DhollanderSelection select_voxels(const DwiData& dwi, const DtiVolumeResult& dti,
                                  const ResponseEstimationOptions& options);

// Selection helpers over a value volume and a mask of the same flat size.

/// Median of the values inside the mask (mean of the two middle ones for an even count); NaN
/// when the mask is empty.
double masked_median(const std::vector<double>& values, const VoxelMask& mask);
/// pct·n/100 rounded to nearest, ties to even; 0 fails naming `label`.
std::size_t pct_count(std::size_t n, double pct, const std::string& label);
/// The mask voxels whose value is at least the k-th largest finite non-zero value inside it.
VoxelMask select_top(const std::vector<double>& values, const VoxelMask& mask, std::size_t k);
/// The mask voxels whose value is at most the k-th smallest finite non-zero value inside it.
VoxelMask select_bottom(const std::vector<double>& values, const VoxelMask& mask, std::size_t k);
/// Mask voxels on one side of the threshold of (value − offset) that maximises the correlation
/// between those values and their binarisation (golden-section search).
VoxelMask threshold_optimal(const std::vector<double>& values, const VoxelMask& mask, bool keep_below, double offset);

}  // namespace taloqen
