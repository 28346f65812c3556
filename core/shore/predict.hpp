#pragma once
// Volume loops over SHORE coefficient volumes: signal prediction on a new gradient table and
// projection to ODF SH coefficients. Each voxel is one dense double-precision matrix–vector
// product with a matrix built once per call; results do not depend on the thread count.
#include <cstdint>

#include <Eigen/Core>

#include "kvf/base/ndarray.hpp"

namespace taloqen {

/// (X, Y, Z, N_new) float32 signals Φ·c of the (X, Y, Z, K) coefficients, Φ the N_new × K
/// design matrix of the new table. Voxels whose K coefficients are all zero stay 0 without
/// computation. Parallel over x slabs.
kvf::NdArray<float> synthesize_volume(const Eigen::MatrixXd& design, const kvf::NdArray<float>& coefficients);

/// (X, Y, Z, n_sh) float32 ODF SH coefficients M·c of the (X, Y, Z, K) coefficients, M the
/// n_sh × K matrix of `shore_to_tournier_sh_matrix`. With a mask (X, Y, Z; non-zero = inside)
/// voxels outside stay 0; a mask of another shape is rejected with the Dimension error.
kvf::NdArray<float> odf_sh_volume(const Eigen::MatrixXd& odf_matrix, const kvf::NdArray<float>& coefficients,
                                  const kvf::NdArray<std::uint8_t>* mask = nullptr);

}  // namespace taloqen
