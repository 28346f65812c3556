#pragma once
// Masked voxels in C order and the parallel per-voxel map over them. Results are collected
// by position, so they never depend on scheduling or on the number of threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "kvf/base/ndarray.hpp"

namespace taloqen {

using Voxel = std::array<std::size_t, 3>;

/// Called with the number of items a worker has just completed; may be empty.
using Reporter = std::function<void(std::size_t)>;

/// Voxels whose mask byte is 1, i (axis 0) outermost and k (axis 2) innermost.
std::vector<Voxel> collect_masked_voxels(const kvf::NdArray<std::uint8_t>& mask);

/// Maps `map(scratch, voxel)` over `voxels` in parallel; each contiguous range a worker takes
/// gets one `init()` scratch. Returns (voxel, result) pairs in the order of `voxels`.
template <class Init, class Map>
auto run_init(const std::vector<Voxel>& voxels, Init&& init, Map&& map, const Reporter& reporter = {}) {
  using Scratch = decltype(init());
  using Result = decltype(map(std::declval<Scratch&>(), std::declval<const Voxel&>()));
  std::vector<std::pair<Voxel, Result>> out(voxels.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, voxels.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      Scratch scratch = init();
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        out[i].first = voxels[i];
                        out[i].second = map(scratch, voxels[i]);
                      }
                      if (reporter) reporter(r.size());
                    });
  return out;
}

/// Runs `fn(scratch, begin, end)` over fixed blocks [b·block, (b+1)·block) of [0, count) in
/// parallel. Block boundaries do not depend on the pool, so batched kernels stay reproducible.
template <class Init, class Fn>
void for_each_block(std::size_t count, std::size_t block, Init&& init, Fn&& fn) {
  if (count == 0) return;
  if (block == 0) block = 1;
  const std::size_t nblocks = (count + block - 1) / block;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nblocks), [&](const tbb::blocked_range<std::size_t>& r) {
    auto scratch = init();
    for (std::size_t b = r.begin(); b != r.end(); ++b) {
      const std::size_t begin = b * block;
      const std::size_t end = begin + block < count ? begin + block : count;
      fn(scratch, begin, end);
    }
  });
}

}  // namespace taloqen
