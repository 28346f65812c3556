#pragma once
// Owned inputs built from converted arguments while the interpreter lock is held: the
// gradient table, the DWI bundle and the affine. After these, no Python array is touched.
#include <optional>

#include "core/acquisition/affine.hpp"
#include "core/acquisition/dwi.hpp"
#include "core/acquisition/gradient_table.hpp"
#include "kvf/base/ndarray.hpp"

namespace tqpy {

/// Requires `bvecs` of shape (N, 3) ("bvecs must have shape (N, 3), got {}"), copies its rows
/// unchanged, builds the table with g_max 0.08 T/m and sets the b=0 threshold.
taloqen::GradientTable gradient_table(kvf::NdArray<double> bvals, const kvf::NdArray<double>& bvecs,
                                      std::optional<double> big_delta, std::optional<double> small_delta,
                                      double b0_threshold);

/// Requires as many volumes as table rows and a mask of the data's spatial shape.
taloqen::DwiData dwi_data(kvf::NdArray<float> data, kvf::NdArray<std::uint8_t> mask, taloqen::GradientTable table);

/// Row-major 4×4 matrix; "affine must be 4x4, got {}" otherwise.
taloqen::Affine affine_from(const kvf::NdArray<double>& a);

}  // namespace tqpy
