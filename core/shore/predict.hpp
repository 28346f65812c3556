#pragma once
// Signals that fitted SHORE coefficients predict for a new gradient table.
#include <cstdint>

#include <Eigen/Core>

#include "core/acquisition/gradient_table.hpp"
#include "kvf/base/ndarray.hpp"

namespace taloqen {

/// (X, Y, Z, N_new) float32 signals Φ·c of the (X, Y, Z, K) coefficients, Φ the N_new × K
/// design matrix of the new table. Voxels whose K coefficients are all zero stay 0 without
/// computation. Parallel over x slabs.
kvf::NdArray<float> synthesize_volume(const Eigen::MatrixXd& design, const kvf::NdArray<float>& coefficients);

/// `synthesize_volume` with the design of the radial-order-N, scale-ζ basis on `table`, built
/// once. Callers check `check_radial_order` and then the channel count
/// (`check_channels`) before building the table.
kvf::NdArray<float> shore_predict_volume(const kvf::NdArray<float>& coefficients, std::uint32_t radial_order,
                                         double zeta, const GradientTable& table);

}  // namespace taloqen
