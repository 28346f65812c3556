/*
 * Reads one voxel's 3×3 coil tensor from the flat buffer, adding the identity when only the
 * deviation is stored.
 */
#include "kvf/base/graddev.hpp"

#include "kvf/base/error.hpp"

namespace kvf {

std::array<std::array<double, 3>, 3> GradDevField::matrix_ijk_at(std::size_t i, std::size_t j, std::size_t k) const {
  KVF_ASSERT(i < nx && j < ny && k < nz, "gradient-deviation voxel outside the grid");
  // Voxel (i, j, k) starts at k + nz·(j + ny·i), times nine floats.
  const float* e = values.data() + (k + nz * (j + ny * i)) * 9;
  std::array<std::array<double, 3>, 3> m{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[r][c] = static_cast<double>(e[3 * c + r]);
  if (stores_deviation)
    for (int d = 0; d < 3; ++d) m[d][d] += 1.0;
  return m;
}

}  // namespace kvf
