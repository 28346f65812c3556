/*
 * Builds the QC column catalogue in table order. Each entry is built from a base description by
 * column(). When an equivalent name is given, column() appends a sentence naming it; otherwise the
 * base text is used as is. Names, long names, units and equivalents are string literals held by
 * pointer, while each entry owns its built description string.
 */
#include "core/qc/columns.hpp"

#include "kvf/base/message.hpp"

namespace taloqen::qc {

namespace {

// Null units or a null equivalent pass straight into the struct, where nullptr means the column
// has none.
QcColumn column(const char* name, const char* long_name, const char* units, const char* equivalent,
                const char* base) {
  // For example, n_dwi_volumes becomes its base sentence followed by the sentence naming
  // `num_directions`. The placeholders are filled in order: first base, then equivalent.
  std::string description = equivalent ? kvf::message("{} Measures the same property as DSI Studio's `{}` "
                                                      "(qsiprep's name), computed differently.",
                                                      base, equivalent)
                                       : std::string(base);
  // The braced list follows QcColumn's field order: name, long name, description, units,
  // equivalent name. Reordering the struct's fields would silently mix up these values.
  return {name, long_name, std::move(description), units, equivalent};
}

}  // namespace

std::vector<QcColumn> qc_columns() {
  // The order of the entries is the table's column order, and there are 17 of them, matching the
  // header. Only the voxel sizes, max_b and fixel_chain_length carry units. Both
  // dwi_contrast_ratio entries share one equivalent name, because the masked and unmasked values
  // measure the same property. The gradient_table_ratio has no equivalent. Adding, removing or
  // reordering entries changes the table layout and its sidecar together.
  return {
      column("dimension_x", "Image dimension (x)", nullptr, nullptr, "Number of voxels along the first image axis."),
      column("dimension_y", "Image dimension (y)", nullptr, nullptr, "Number of voxels along the second image axis."),
      column("dimension_z", "Image dimension (z)", nullptr, nullptr, "Number of voxels along the third image axis."),
      column("voxel_size_x", "Voxel size (x)", "mm", nullptr, "Voxel spacing along the first image axis."),
      column("voxel_size_y", "Voxel size (y)", "mm", nullptr, "Voxel spacing along the second image axis."),
      column("voxel_size_z", "Voxel size (z)", "mm", nullptr, "Voxel spacing along the third image axis."),
      column("max_b", "Maximum b-value", "s/mm^2", nullptr, "Largest b-value in the gradient table."),
      column("n_dwi_volumes", "Diffusion-weighted volumes", nullptr, "num_directions",
             "Number of volumes with b above the b=0 threshold."),
      column("n_b0_volumes", "b=0 volumes", nullptr, nullptr, "Number of volumes with b at or below the b=0 threshold."),
      column("ndc", "Neighboring DWI correlation", nullptr, "neighbor_corr",
             "Mean, over all diffusion-weighted volumes, of the Pearson correlation between a volume and its nearest "
             "other diffusion-weighted volume in q-space (antipodally symmetric), computed over all voxels. Values "
             "below 0.4 indicate a low-quality image (Yeh et al. 2019)."),
      column("ndc_masked", "Neighboring DWI correlation (masked)", nullptr, "masked_neighbor_corr",
             "As ndc, computed over voxels inside the brain mask."),
      column("dwi_contrast_ratio", "DWI contrast ratio", nullptr, "dwi_contrast",
             "Mean correlation between each diffusion-weighted volume and its q-space neighbor, divided by the mean "
             "correlation between each volume and the volume closest to perpendicular to it in q-space, computed over "
             "all voxels."),
      column("dwi_contrast_ratio_masked", "DWI contrast ratio (masked)", nullptr, "dwi_contrast",
             "As dwi_contrast_ratio, computed over voxels inside the brain mask. Values below 1.1 are conventionally "
             "regarded as poor, 1.1-1.3 as fair and above 1.3 as good."),
      column("n_outlier_slices", "Outlier slices", nullptr, "num_bad_slices",
             "Number of (volume, slice) pairs flagged as outliers. After in-plane Gaussian smoothing (sigma 2 "
             "voxels), a slice is flagged when the mean absolute deviation of its in-mask voxels from the average of "
             "the two adjacent slices of the same volume exceeds 2.5 times half the mean absolute difference between "
             "those adjacent slices."),
      column("fixel_coherence", "Fixel coherence", nullptr, "coherence_index",
             "FA-weighted fraction (0-1) of evaluated voxels whose RESTORE principal direction lies within 15 degrees "
             "of the principal direction in the voxel one lattice step forward or backward along it. Voxels below "
             "the 10th percentile of FA are not evaluated."),
      column("fixel_chain_length", "Fiber chain length", "mm", nullptr,
             "FA-weighted mean length of the chains formed by linking each RESTORE principal direction to its "
             "mutually best-aligned continuation (within 15 degrees) in the neighboring voxels. Voxels below the 10th "
             "percentile of FA are not evaluated. Noise, misregistration and a wrong gradient table break chains."),
      column("gradient_table_ratio", "Gradient-table check ratio", nullptr, nullptr,
             "Fiber chain length (over voxels in the top 10% of FA) with the most coherent of the 24 axis "
             "permutations and flips of the gradient table, divided by that with the table as used. Equal to 1 when "
             "the table as used is the most coherent; larger values indicate a permuted or flipped gradient table."),
  };
}

}  // namespace taloqen::qc
