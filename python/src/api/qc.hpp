#pragma once
// Quality control: the QC report, its two correlation metrics and their q-space partners, the
// slice outliers and the column catalogue.
#include "python/src/boundary/signature.hpp"

namespace tqpy::api {

extern const Function qc_assess;
extern const Function qc_neighboring_dwi_correlation;
extern const Function qc_dwi_contrast_ratio;
extern const Function qc_outlier_slices;
extern const Function qc_columns;
extern const Function qc_neighbor_pairs;
extern const Function qc_contrast_pairs;

}  // namespace tqpy::api
