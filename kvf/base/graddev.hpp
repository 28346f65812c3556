#pragma once
// Gradient-deviation image: nine single-precision values per voxel (column-major 3×3),
// either the deviation L (identity added on read) or the full coil tensor I + L.
#include <array>
#include <cstddef>
#include <vector>

namespace kvf {

struct GradDevField {
  std::size_t nx = 0, ny = 0, nz = 0;
  std::vector<float> values;  // (nx·ny·nz·9), voxel after voxel in C order of (x, y, z)
  bool stores_deviation = true;

  /// The coil tensor of voxel (i, j, k), row-major.
  std::array<std::array<double, 3>, 3> matrix_ijk_at(std::size_t i, std::size_t j, std::size_t k) const;
};

}  // namespace kvf
