/*
 * Bundles a series with its table and turns per-voxel gradient-coil distortion into an effective
 * table: image-frame directions are pushed through the coil tensor, their b-values rescaled, then
 * rotated by the stored rotation.
 */
#include "core/acquisition/dwi.hpp"

#include <cmath>

#include "core/error.hpp"

namespace taloqen {

DwiData DwiData::from_table(kvf::NdArray<float> data, kvf::NdArray<std::uint8_t> mask, GradientTable table) {
  DwiData d;
  d.data = std::move(data);
  d.mask = std::move(mask);
  // Copied before the table is moved on the next line; reading table.bvecs after the move would
  // see a moved-from vector.
  d.bvecs_image = table.bvecs;
  d.table = std::move(table);
  d.rotation = Mat3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  return d;
}

void check_mask_shape(const std::vector<std::size_t>& mask_shape, std::string_view what,
                      const std::vector<std::size_t>& spatial_shape) {
  // Plain vector equality, so a mask of different rank fails as well as one of different size.
  if (mask_shape != spatial_shape)
    throw TaloqenError::other(
        kvf::message("mask shape {} does not match {} spatial shape {}", mask_shape, what, spatial_shape));
}

void effective_table_into(const Mat3& M, const DwiData& dwi, std::vector<double>& out_bvals,
                          std::vector<Vec3>& out_bvecs) {
  out_bvals.clear();
  out_bvecs.clear();
  const GradientTable& t = dwi.table;
  const Mat3& R = dwi.rotation;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const Vec3& u = dwi.bvecs_image[i];
    const double b = t.bvals[i];
    const double nu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    // Only diffusion-weighted volumes with a non-zero direction are distorted; e.g. M = 1.1·I, b =
    // 1000 gives |v|² = 1.21 and b 1210, with the direction unchanged.
    if (b > t.b0_threshold && nu > 1e-12) {
      Vec3 v{};
      for (int r = 0; r < 3; ++r) v[r] = M[r][0] * (u[0] / nu) + M[r][1] * (u[1] / nu) + M[r][2] * (u[2] / nu);
      const double v2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
      Vec3 w{};
      for (int r = 0; r < 3; ++r) w[r] = R[r][0] * v[0] + R[r][1] * v[1] + R[r][2] * v[2];
      const double nw = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
      out_bvals.push_back(b * v2);
      out_bvecs.push_back(Vec3{w[0] / nw, w[1] / nw, w[2] / nw});
    } else {
      out_bvals.push_back(b);
      // Untouched volumes keep the table's own direction, not the image-frame copy.
      out_bvecs.push_back(t.bvecs[i]);
    }
  }
}

}  // namespace taloqen
