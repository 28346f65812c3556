/*
 * Averages each voxel's b=0 samples, takes the largest non-NaN mean and marks the voxels above 1%
 * of it as brain; both b-value checks run before any voxel is read.
 */
#include "core/acquisition/b0_mask.hpp"

#include <cmath>
#include <vector>

#include <tbb/parallel_for.h>

#include "core/error.hpp"

namespace taloqen {

kvf::NdArray<std::uint8_t> b0_mask(const kvf::NdArray<float>& data, std::span<const double> bvals,
                                   double b0_threshold) {
  KVF_ASSERT(data.ndim() == 4, "b0_mask needs a 4-D series");
  const std::size_t nvol = data.dim(3);
  if (nvol != bvals.size())
    throw TaloqenError::other(kvf::message("data has {} volumes but {} bvals", nvol, bvals.size()));
  std::vector<std::size_t> b0;
  for (std::size_t v = 0; v < nvol; ++v)
    if (bvals[v] <= b0_threshold) b0.push_back(v);
  if (b0.empty()) throw TaloqenError::other(kvf::message("no b=0 volumes (b <= {})", b0_threshold));

  const std::size_t nvox = data.dim(0) * data.dim(1) * data.dim(2);
  std::vector<double> mean(nvox);
  tbb::parallel_for(std::size_t{0}, nvox, [&](std::size_t i) {
    // Volumes are the fastest axis, so voxel i's N samples start at i·nvol; each task writes only
    // mean[i], so the parallel loop shares no output slot.
    const float* p = data.ptr() + i * nvol;
    double s = 0;
    for (std::size_t v : b0) s += static_cast<double>(p[v]);
    mean[i] = s / static_cast<double>(b0.size());
  });
  double m = 0.0;
  for (double v : mean)
    if (!std::isnan(v) && v > m) m = v;
  kvf::NdArray<std::uint8_t> out({data.dim(0), data.dim(1), data.dim(2)});
  const double cut = 0.01 * m;
  // A NaN mean fails the comparison and lands outside; e.g. m = 2000 gives cut 20, and a voxel
  // whose mean is exactly 20 is outside.
  for (std::size_t i = 0; i < nvox; ++i) out.data[i] = mean[i] > cut ? 1 : 0;
  return out;
}

}  // namespace taloqen
