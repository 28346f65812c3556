#include "core/shore/predict.hpp"

#include <algorithm>

#include "core/shore/basis.hpp"
#include "core/shore/coefficient_product.hpp"

namespace taloqen {

// Maps SHORE coefficient volumes to predicted signals through a design matrix. The predicate
// handed to coefficient_product marks which voxels carry any non-zero coefficient.
kvf::NdArray<float> synthesize_volume(const Eigen::MatrixXd& design, const kvf::NdArray<float>& coefficients) {
  // K is 0 unless the array is 4-D; the predicate then scans an empty range and returns false for
  // every voxel.
  const std::size_t K = coefficients.ndim() == 4 ? coefficients.dim(3) : 0;
  return coefficient_product(design, coefficients, [K](std::size_t, const float* c) {
    return std::any_of(c, c + K, [](float v) { return v != 0.0f; });
  });
}

kvf::NdArray<float> shore_predict_volume(const kvf::NdArray<float>& coefficients, std::uint32_t radial_order,
                                         double zeta, const GradientTable& table) {
  const ShoreBasis basis(radial_order, zeta);
  return synthesize_volume(basis.design_matrix(table), coefficients);
}

}  // namespace taloqen
