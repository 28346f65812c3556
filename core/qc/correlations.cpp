#include "core/qc/correlations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "core/qc/kernels/layout_kernel.hpp"
#include "kvf/base/error.hpp"

namespace taloqen::qc {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A tile's part of the series and its picked rows both stay in the second-level cache.
constexpr std::size_t kTileBytes = std::size_t{512} << 10;
constexpr std::size_t kLine = 64 / sizeof(float);

// Voxels per tile for N volumes: a multiple of eight (so every tile starts a new round of the
// four partial sums) within the cache budget.
std::size_t tile_voxels(std::size_t N) {
  return std::clamp<std::size_t>(kTileBytes / (std::max<std::size_t>(N, 1) * sizeof(float)) / 8 * 8, 64, 1024);
}

using Pair = std::pair<std::size_t, std::size_t>;

// Splits `n` items into at most one contiguous part per worker.
std::vector<std::size_t> part_bounds(std::size_t n) {
  const auto workers = static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
  const std::size_t parts = std::max<std::size_t>(1, std::min(n, workers));
  std::vector<std::size_t> b(parts + 1);
  for (std::size_t p = 0; p <= parts; ++p) b[p] = n * p / parts;
  return b;
}

// Streams the series in voxel tiles, once per part of the work: part p picks out `volumes[p]`
// (ascending) into rows and calls work(p, rows, row_of, first voxel, tile length), where
// rows + row_of[v] is volume v's row in the tile. Parts run in parallel.
template <class Work>
void stream_tiles(const Series& series, const std::vector<std::vector<std::size_t>>& volumes, Work&& work) {
  const std::size_t n_vox = series.n_voxels(), N = series.n_volumes();
  if (n_vox == 0) return;
  const simd::Isa isa = simd::best_isa();
  const std::size_t tile = tile_voxels(N);
  // Rows a cache line longer than a tile: rows written together fall in different cache sets.
  const std::size_t ld = tile + kLine;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, volumes.size(), 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t p = r.begin(); p != r.end(); ++p) {
          const std::vector<std::size_t>& vols = volumes[p];
          if (vols.empty()) continue;
          std::vector<std::size_t> row_of(N, 0);
          for (std::size_t k = 0; k < vols.size(); ++k) row_of[vols[k]] = k * ld;
          // Written before every read: no zero-fill.
          std::unique_ptr<float[]> rows(new float[vols.size() * ld]);
          for (std::size_t t0 = 0; t0 < n_vox; t0 += tile) {
            const std::size_t n = std::min(tile, n_vox - t0);
            gather_columns(isa, series.values + t0 * N, N, n, vols.data(), vols.size(), rows.get(), ld);
            work(p, rows.get(), row_of, t0, n);
          }
        }
      },
      tbb::simple_partitioner());
}

std::vector<std::size_t> unique_sorted(std::vector<std::size_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Means of `vols` (ascending) over every voxel and the kept ones, into `means`.
void stream_means(const Series& series, const std::vector<std::size_t>& vols, bool with_all,
                  const std::uint8_t* keep, VolumeMeans& means) {
  const simd::Isa isa = simd::best_isa();
  const std::size_t n_vox = series.n_voxels(), n_kept = count_kept(series, keep);
  const std::vector<std::size_t> bounds = part_bounds(vols.size());
  std::vector<std::vector<std::size_t>> parts(bounds.size() - 1);
  for (std::size_t p = 0; p + 1 < bounds.size(); ++p)
    parts[p].assign(vols.begin() + static_cast<std::ptrdiff_t>(bounds[p]),
                    vols.begin() + static_cast<std::ptrdiff_t>(bounds[p + 1]));
  std::vector<RowLanes> sums(vols.size());
  stream_tiles(series, parts, [&](std::size_t p, const float* rows, const std::vector<std::size_t>& row_of,
                                  std::size_t t0, std::size_t n) {
    const SweepSets sets{n, with_all, keep ? keep + t0 : nullptr};
    for (std::size_t i = bounds[p]; i < bounds[p + 1]; ++i)
      add_row_sums(isa, rows + row_of[vols[i]], sets, sums[i]);
  });
  for (std::size_t i = 0; i < vols.size(); ++i) means.set(vols[i], sums[i], n_vox, n_kept);
}

}  // namespace

VolumeMeans::VolumeMeans(std::size_t n_volumes) : all(n_volumes, kNaN), kept(n_volumes, kNaN), known(n_volumes, 0) {}

void VolumeMeans::set(std::size_t v, const RowLanes& sums, std::size_t n, std::size_t n_kept) {
  all[v] = sums.all.total() / static_cast<double>(n);
  kept[v] = sums.kept.total() / static_cast<double>(n_kept);
  known[v] = 1;
}

std::size_t count_kept(const Series& series, const std::uint8_t* keep) {
  std::size_t n = 0;
  if (keep)
    for (std::size_t t = 0, end = series.n_voxels(); t < end; ++t) n += keep[t] != 0;
  return n;
}

PairCorrelations pair_correlations(const Series& series, bool with_all, const std::uint8_t* keep,
                                   const std::vector<Pair>& pairs, const VolumeMeans* known) {
  PairCorrelations out;
  if (pairs.empty() || (!with_all && !keep)) return out;
  const std::size_t n = series.n_voxels(), N = series.n_volumes();
  const std::size_t n_kept = count_kept(series, keep);

  // Unordered pairs once: corr(a, b) and corr(b, a) are the same sums.
  std::vector<Pair> keys;
  keys.reserve(pairs.size());
  for (auto [a, b] : pairs) {
    KVF_ASSERT(a < N && b < N, "qc: volume index out of range");
    keys.emplace_back(std::min(a, b), std::max(a, b));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  std::vector<std::size_t> vols;
  for (auto [a, b] : keys) {
    vols.push_back(a);
    vols.push_back(b);
  }
  vols = unique_sorted(std::move(vols));
  VolumeMeans means(N);
  std::vector<std::size_t> missing;
  for (std::size_t v : vols) {
    if (known && known->known[v]) {
      means.all[v] = known->all[v];
      means.kept[v] = known->kept[v];
    } else {
      missing.push_back(v);
    }
  }
  if (!missing.empty()) stream_means(series, missing, with_all, keep, means);

  // Contiguous runs of the sorted pairs per worker; each part picks out the volumes of its pairs.
  const simd::Isa isa = simd::best_isa();
  const std::vector<std::size_t> bounds = part_bounds(keys.size());
  std::vector<std::vector<std::size_t>> parts(bounds.size() - 1);
  for (std::size_t p = 0; p + 1 < bounds.size(); ++p) {
    for (std::size_t i = bounds[p]; i < bounds[p + 1]; ++i) {
      parts[p].push_back(keys[i].first);
      parts[p].push_back(keys[i].second);
    }
    parts[p] = unique_sorted(std::move(parts[p]));
  }
  std::vector<PairLanes> sums(keys.size());
  stream_tiles(series, parts, [&](std::size_t p, const float* rows, const std::vector<std::size_t>& row_of,
                                  std::size_t t0, std::size_t len) {
    const SweepSets sets{len, with_all, keep ? keep + t0 : nullptr};
    for (std::size_t i = bounds[p]; i < bounds[p + 1]; ++i) {
      const auto [a, b] = keys[i];
      const PairCentres c{means.all[a], means.all[b], means.kept[a], means.kept[b]};
      add_centered_sums(isa, rows + row_of[a], rows + row_of[b], c, sets, sums[i]);
    }
  });

  auto corr = [](const CenteredLanes& s) { return s.ab.total() / std::sqrt(s.aa.total() * s.bb.total()); };
  auto in_pair_order = [&](bool kept_set, bool empty_set) {
    std::vector<double> r;
    r.reserve(pairs.size());
    for (auto [a, b] : pairs) {
      const auto i = static_cast<std::size_t>(
          std::lower_bound(keys.begin(), keys.end(), Pair{std::min(a, b), std::max(a, b)}) - keys.begin());
      r.push_back(empty_set ? kNaN : corr(kept_set ? sums[i].kept : sums[i].all));
    }
    return r;
  };
  if (with_all) out.all = in_pair_order(false, n == 0);
  if (keep) out.kept = in_pair_order(true, n_kept == 0);
  return out;
}

}  // namespace taloqen::qc
