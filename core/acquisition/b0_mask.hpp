#pragma once
// The fallback brain mask of a series: voxels whose mean b=0 signal exceeds 1% of the
// largest such mean.
#include <cstdint>
#include <span>

#include "kvf/base/ndarray.hpp"

namespace taloqen {

/// (X, Y, Z) mask (1 = brain) of the (X, Y, Z, N) series with b-values `bvals` (N). The b=0
/// volumes are those with b ≤ `b0_threshold`; per voxel their mean is summed in double
/// precision; the maximum m ignores NaN and starts at 0; a voxel is inside when its mean is
/// strictly above 0.01·m. Throws the Other error when the volume count differs from the
/// b-value count or no volume is at b=0. Parallel over voxels on the current pool.
kvf::NdArray<std::uint8_t> b0_mask(const kvf::NdArray<float>& data, std::span<const double> bvals,
                                   double b0_threshold);

}  // namespace taloqen
