/*
 * Lists the voxels a 3-D byte mask selects, reading it as a flat row-major buffer.
 */
#include "core/parallel/voxel_loop.hpp"

namespace taloqen {

std::vector<Voxel> collect_masked_voxels(const kvf::NdArray<std::uint8_t>& mask) {
  std::vector<Voxel> out;
  // A mask that is not 3-D yields an empty list.
  if (mask.ndim() != 3) return out;
  const std::size_t X = mask.shape[0], Y = mask.shape[1], Z = mask.shape[2];
  const std::uint8_t* m = mask.ptr();
  for (std::size_t i = 0; i < X; ++i)
    for (std::size_t j = 0; j < Y; ++j)
      for (std::size_t k = 0; k < Z; ++k)
        if (m[(i * Y + j) * Z + k] == 1) out.push_back(Voxel{i, j, k});
  return out;
}

}  // namespace taloqen
