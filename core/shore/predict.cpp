#include "core/shore/predict.hpp"

#include <algorithm>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/error.hpp"
#include "kvf/base/numfmt.hpp"

namespace taloqen {

namespace {

/// Runs out_voxel = M · c_voxel over every voxel for which `take(x, yz)` holds, one x slab
/// per task. Scratch vectors are allocated per task, never per voxel.
template <class Take>
kvf::NdArray<float> apply_per_voxel(const Eigen::MatrixXd& M, const kvf::NdArray<float>& coefficients, Take&& take) {
  TQ_ASSERT(coefficients.ndim() == 4, "coefficient volume must be 4-D");
  const std::size_t nx = coefficients.dim(0), nyz = coefficients.dim(1) * coefficients.dim(2);
  const std::size_t K = coefficients.dim(3);
  TQ_ASSERT(static_cast<std::size_t>(M.cols()) == K, "matrix columns must equal the coefficient count");
  const std::size_t n_out = static_cast<std::size_t>(M.rows());
  kvf::NdArray<float> out({coefficients.dim(0), coefficients.dim(1), coefficients.dim(2), n_out});
  if (out.size() == 0) return out;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nx, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    // Fixed-size views over per-task buffers: the product writes in place, never reallocates.
    std::vector<double> c_buf(K), y_buf(n_out);
    Eigen::Map<Eigen::VectorXd> c(c_buf.data(), static_cast<Eigen::Index>(K));
    Eigen::Map<Eigen::VectorXd> y(y_buf.data(), static_cast<Eigen::Index>(n_out));
    for (std::size_t x = r.begin(); x != r.end(); ++x) {
      for (std::size_t v = 0; v < nyz; ++v) {
        const std::size_t voxel = x * nyz + v;
        const float* in = coefficients.ptr() + voxel * K;
        if (!take(voxel, in)) continue;
        std::copy(in, in + K, c_buf.begin());
        y.noalias() = M * c;
        float* o = out.ptr() + voxel * n_out;
        for (std::size_t j = 0; j < n_out; ++j) o[j] = static_cast<float>(y_buf[j]);
      }
    }
  });
  return out;
}

}  // namespace

kvf::NdArray<float> synthesize_volume(const Eigen::MatrixXd& design, const kvf::NdArray<float>& coefficients) {
  const std::size_t K = coefficients.ndim() == 4 ? coefficients.dim(3) : 0;
  return apply_per_voxel(design, coefficients, [K](std::size_t, const float* c) {
    return std::any_of(c, c + K, [](float v) { return v != 0.0f; });
  });
}

kvf::NdArray<float> odf_sh_volume(const Eigen::MatrixXd& odf_matrix, const kvf::NdArray<float>& coefficients,
                                  const kvf::NdArray<std::uint8_t>* mask) {
  TQ_ASSERT(coefficients.ndim() == 4, "coefficient volume must be 4-D");
  if (mask == nullptr) {
    return apply_per_voxel(odf_matrix, coefficients, [](std::size_t, const float*) { return true; });
  }
  const std::vector<std::size_t> spatial(coefficients.shape.begin(), coefficients.shape.begin() + 3);
  if (mask->shape != spatial) {
    throw TaloqenError::dimension("mask shape " + kvf::shape_str(mask->shape) +
                                  " does not match the coefficients' spatial shape " + kvf::shape_str(spatial));
  }
  const std::uint8_t* m = mask->ptr();
  return apply_per_voxel(odf_matrix, coefficients, [m](std::size_t voxel, const float*) { return m[voxel] != 0; });
}

}  // namespace taloqen
