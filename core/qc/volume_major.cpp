/*
 * Lays out chosen volumes of a voxel-major (X, Y, Z, N) array as contiguous rows, one row per
 * volume, then correlates pairs of those rows. volume_major transposes the series in tiles of
 * voxels, and `row_of` maps each volume index to its row, or −1 when that volume was not laid out.
 * pair_correlations reads those rows through volume(). It first takes every row's mean, then the
 * centred sums of each distinct pair. Results come back in the caller's pair order, over all
 * voxels and/or over the kept voxels.
 */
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
  // Asking for a volume left out of the layout fails this check instead of reading past the rows.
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
    // The list must be strictly increasing, so no volume gets two rows.
    KVF_ASSERT(volumes[r] < nvol && (r == 0 || volumes[r] > volumes[r - 1]), "qc: volume list out of order");
    vm.row_of[volumes[r]] = static_cast<std::ptrdiff_t>(r);
  }
  vm.volumes = std::move(volumes);
  // Left uninitialised: the tile loop below writes every (row, voxel) element once.
  vm.values.reset(new float[vm.volumes.size() * vm.n_vox]);
  const float* src = data.ptr();
  float* dst = vm.values.get();
  const std::size_t n_vox = vm.n_vox;
  const std::vector<std::size_t>& vols = vm.volumes;
  // Each block of at most kTile voxels copies every chosen volume's values. The source for voxel v
  // and volume vols[r] sits at v·nvol + vols[r], so with nvol = 4, voxel 10 of volume 2 is read
  // from element 42.
  for_each_block(n_vox, kTile, [] { return 0; }, [&](int&, std::size_t begin, std::size_t end) {
    for (std::size_t r = 0; r < vols.size(); ++r) {
      const float* s = src + begin * nvol + vols[r];
      float* d = dst + r * n_vox;
      for (std::size_t v = begin; v < end; ++v, s += nvol) d[v] = *s;
    }
  });
  return vm;
}

PairCorrelations pair_correlations(const VolumeMajor& vm, bool with_all, const std::uint8_t* keep,
                                   const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
  PairCorrelations out;
  // Nothing to compute when there are no pairs or neither voxel set is asked for; both result
  // vectors then stay empty.
  if (pairs.empty() || (!with_all && !keep)) return out;
  const std::size_t n = vm.n_vox;
  std::size_t n_kept = 0;
  if (keep)
    for (std::size_t t = 0; t < n; ++t) n_kept += keep[t] != 0;

  // Unordered pairs once: corr(a, b) and corr(b, a) are the same sums.
  std::vector<std::pair<std::size_t, std::size_t>> keys;
  keys.reserve(pairs.size());
  // (3, 1) and (1, 3) both become key (1, 3), and sorting then lets lower_bound find each key
  // later.
  for (auto [a, b] : pairs) keys.emplace_back(std::min(a, b), std::max(a, b));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  // Each volume's mean is computed once, however many pairs use it.
  std::vector<std::size_t> vols;
  for (auto [a, b] : keys) {
    vols.push_back(a);
    vols.push_back(b);
  }
  std::sort(vols.begin(), vols.end());
  vols.erase(std::unique(vols.begin(), vols.end()), vols.end());
  for (std::size_t v : vols) KVF_ASSERT(v < vm.row_of.size() && vm.row_of[v] >= 0, "qc: volume not laid out");

  const simd::Isa isa = simd::best_isa();
  const SweepSets sets{n, with_all, keep};
  std::vector<double> mean(vm.row_of.size(), kNaN), kept_mean(vm.row_of.size(), kNaN);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vols.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const RowSums s = row_sums(isa, vm.volume(vols[i]), sets);
      // When no voxel is kept, this divides by zero; in_pair_order then reports NaN for that set
      // instead of using these values.
      mean[vols[i]] = s.all / static_cast<double>(n);
      kept_mean[vols[i]] = s.kept / static_cast<double>(n_kept);
    }
  });
  std::vector<double> r_all(keys.size(), kNaN), r_kept(keys.size(), kNaN);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, keys.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const auto [a, b] = keys[i];
      const PairSums c =
          centered_sums(isa, vm.volume(a), vm.volume(b), mean[a], mean[b], kept_mean[a], kept_mean[b], sets);
      // This is Pearson's r from centred sums. A volume that is constant over the set gives a zero
      // denominator here.
      r_all[i] = c.all.ab / std::sqrt(c.all.aa * c.all.bb);
      r_kept[i] = c.kept.ab / std::sqrt(c.kept.aa * c.kept.bb);
    }
  });

  // Duplicates and reversed pairs in the request get the value of their shared key, one entry per
  // requested pair.
  auto in_pair_order = [&](const std::vector<double>& r_key, bool empty_set) {
    std::vector<double> r;
    r.reserve(pairs.size());
    for (auto [a, b] : pairs) {
      const auto key = std::make_pair(std::min(a, b), std::max(a, b));
      r.push_back(empty_set ? kNaN
                            : r_key[static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), key) -
                                                             keys.begin())]);
    }
    return r;
  };
  // A set that was not requested leaves its vector empty rather than filled with NaN.
  if (with_all) out.all = in_pair_order(r_all, n == 0);
  if (keep) out.kept = in_pair_order(r_kept, n_kept == 0);
  return out;
}

}  // namespace taloqen::qc
