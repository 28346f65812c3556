#pragma once
// The RESTORE tensor fit of a volume: every masked voxel fitted in parallel, the maps written
// in place (FA, MD, S0, outlier fraction, tensor, principal direction, and on request the
// iteration counts and convergence flags).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/acquisition/dwi.hpp"
#include "core/dti/restore_options.hpp"
#include "kvf/base/ndarray.hpp"

namespace taloqen {

struct DtiVolumeResult {
  kvf::NdArray<float> fa, md, s0, outlier_fraction;  // (X, Y, Z)
  kvf::NdArray<float> tensor;                         // (X, Y, Z, 6): Dxx, Dxy, Dxz, Dyy, Dyz, Dzz
  kvf::NdArray<float> principal_dir;                  // (X, Y, Z, 3)
  std::optional<kvf::NdArray<std::uint32_t>> iterations;
  std::optional<kvf::NdArray<std::uint8_t>> converged;
};

/// Fits every masked voxel in parallel on the current pool; voxels outside the mask are 0.
/// Voxels of a gradient-deviation field that differ from the identity get their own design.
DtiVolumeResult fit_dti_restore_volume(const DwiData& dwi, const RestoreOptions& opt, bool diagnostics);

/// The same for a series read where it lies, without a gradient-deviation field: `data` holds
/// shape[0]·shape[1]·shape[2]·shape[3] values in C order (X, Y, Z, N), `mask` the spatial shape.
DtiVolumeResult fit_dti_restore_volume(const float* data, const std::array<std::size_t, 4>& shape,
                                       const kvf::NdArray<std::uint8_t>& mask, const GradientTable& table,
                                       const RestoreOptions& opt, bool diagnostics);

}  // namespace taloqen
