#pragma once
// The voxel loop shared by prediction and ODF projection: out_voxel = M · c_voxel for every
// voxel a predicate takes, one x slab per task. Internal to the SHORE volume operations.
#include <algorithm>
#include <cstddef>
#include <vector>

#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "kvf/base/error.hpp"
#include "kvf/base/ndarray.hpp"

namespace taloqen {

/// (X, Y, Z, rows(M)) float32 volume; voxels for which `take(voxel, coefficients)` is false
/// stay 0. Each voxel is a double-precision product of M with its widened coefficients, so the
/// result does not depend on the thread count; scratch is per task, never per voxel.
template <class Take>
kvf::NdArray<float> coefficient_product(const Eigen::MatrixXd& M, const kvf::NdArray<float>& coefficients,
                                        Take&& take) {
  KVF_ASSERT(coefficients.ndim() == 4, "coefficient volume must be 4-D");
  const std::size_t nx = coefficients.dim(0), nyz = coefficients.dim(1) * coefficients.dim(2);
  const std::size_t K = coefficients.dim(3);
  KVF_ASSERT(static_cast<std::size_t>(M.cols()) == K, "matrix columns must equal the coefficient count");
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

}  // namespace taloqen
