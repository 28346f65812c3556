#include "core/qc/volume_major.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/parallel/voxel_loop.hpp"
#include "core/qc/kernels/correlation_kernel.hpp"
#include "kvf/base/error.hpp"

namespace taloqen::qc {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Voxels per transpose tile: a tile's source rows and its destination runs both stay in L1.
constexpr std::size_t kTile = 64;

}  // namespace

const float* VolumeMajor::volume(std::size_t v) const {
  KVF_ASSERT(v < row_of.size() && row_of[v] >= 0, "qc: volume not laid out");
  return values.get() + static_cast<std::size_t>(row_of[v]) * n_vox;
}

VolumeMajor volume_major(const kvf::NdArray<float>& data, std::vector<std::size_t> volumes) {
  KVF_ASSERT(data.ndim() == 4, "qc: series must be 4-D");
  const std::size_t nvol = data.shape[3];
  VolumeMajor vm;
  vm.n_vox = data.shape[0] * data.shape[1] * data.shape[2];
  vm.row_of.assign(nvol, -1);
  for (std::size_t r = 0; r < volumes.size(); ++r) {
    KVF_ASSERT(volumes[r] < nvol && (r == 0 || volumes[r] > volumes[r - 1]), "qc: volume list out of order");
    vm.row_of[volumes[r]] = static_cast<std::ptrdiff_t>(r);
  }
  vm.volumes = std::move(volumes);
  vm.values.reset(new float[vm.volumes.size() * vm.n_vox]);
  const float* src = data.ptr();
  float* dst = vm.values.get();
  const std::size_t n_vox = vm.n_vox;
  const std::vector<std::size_t>& vols = vm.volumes;
  for_each_block(n_vox, kTile, [] { return 0; }, [&](int&, std::size_t begin, std::size_t end) {
    for (std::size_t r = 0; r < vols.size(); ++r) {
      const float* s = src + begin * nvol + vols[r];
      float* d = dst + r * n_vox;
      for (std::size_t v = begin; v < end; ++v, s += nvol) d[v] = *s;
    }
  });
  return vm;
}

std::vector<std::size_t> mask_indices(const kvf::NdArray<std::uint8_t>& mask) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask.data[i]) out.push_back(i);
  return out;
}

std::vector<double> pair_correlations(const VolumeMajor& vm, const std::vector<std::size_t>* index,
                                      const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
  const std::size_t n = index ? index->size() : vm.n_vox;
  if (n == 0) return std::vector<double>(pairs.size(), kNaN);

  // Unordered pairs once: corr(a, b) and corr(b, a) are the same sums.
  std::vector<std::pair<std::size_t, std::size_t>> keys;
  keys.reserve(pairs.size());
  for (auto [a, b] : pairs) keys.emplace_back(std::min(a, b), std::max(a, b));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  std::vector<std::size_t> vols;
  for (auto [a, b] : keys) {
    vols.push_back(a);
    vols.push_back(b);
  }
  std::sort(vols.begin(), vols.end());
  vols.erase(std::unique(vols.begin(), vols.end()), vols.end());
  for (std::size_t v : vols) KVF_ASSERT(v < vm.row_of.size() && vm.row_of[v] >= 0, "qc: volume not laid out");

  const KernelIsa isa = best_kernel_isa();
  const VoxelSpan span{n, index ? index->data() : nullptr};
  std::vector<double> mean(vm.row_of.size(), kNaN);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vols.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i)
      mean[vols[i]] = row_sum(isa, vm.volume(vols[i]), span) / static_cast<double>(n);
  });
  std::vector<double> r_key(keys.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, keys.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const auto [a, b] = keys[i];
      const CenteredSums c = centered_sums(isa, vm.volume(a), vm.volume(b), mean[a], mean[b], span);
      r_key[i] = c.ab / std::sqrt(c.aa * c.bb);
    }
  });

  std::vector<double> out;
  out.reserve(pairs.size());
  for (auto [a, b] : pairs) {
    const auto key = std::make_pair(std::min(a, b), std::max(a, b));
    out.push_back(r_key[static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin())]);
  }
  return out;
}

}  // namespace taloqen::qc
