// AVX2 variant of the column gather: eight voxels × eight consecutive columns per register
// transpose; other columns and the last few voxels by the portable loop.
#include "core/qc/kernels/layout_kernel.hpp"

#if TQ_HAVE_X86_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <vector>

TQ_BEGIN_TARGET_AVX2

namespace taloqen::qc::kernel_detail {

namespace {

constexpr std::size_t kBlockBytes = std::size_t{512} << 10;

// Rows s, s + ss, … s + 7·ss of eight floats become columns d, d + ds, … d + 7·ds.
inline void transpose8(const float* s, std::size_t ss, float* d, std::size_t ds) {
  const __m256 r0 = _mm256_loadu_ps(s), r1 = _mm256_loadu_ps(s + ss), r2 = _mm256_loadu_ps(s + 2 * ss),
               r3 = _mm256_loadu_ps(s + 3 * ss), r4 = _mm256_loadu_ps(s + 4 * ss), r5 = _mm256_loadu_ps(s + 5 * ss),
               r6 = _mm256_loadu_ps(s + 6 * ss), r7 = _mm256_loadu_ps(s + 7 * ss);
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1), t2 = _mm256_unpacklo_ps(r2, r3),
               t3 = _mm256_unpackhi_ps(r2, r3), t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5),
               t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE),
               u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE),
               u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE),
               u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  _mm256_storeu_ps(d, _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_storeu_ps(d + ds, _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_storeu_ps(d + 2 * ds, _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_storeu_ps(d + 3 * ds, _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_storeu_ps(d + 4 * ds, _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_storeu_ps(d + 5 * ds, _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_storeu_ps(d + 6 * ds, _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_storeu_ps(d + 7 * ds, _mm256_permute2f128_ps(u3, u7, 0x31));
}

}  // namespace

void gather_columns_avx2(const float* table, std::size_t stride, std::size_t n, const std::size_t* cols,
                         std::size_t ncols, float* rows, std::size_t ld) {
  // Runs of eight consecutive columns, found once: (first column index, is a run).
  std::vector<std::pair<std::size_t, bool>> spans;
  for (std::size_t k = 0; k < ncols;) {
    bool run = k + 8 <= ncols;
    for (std::size_t j = 1; run && j < 8; ++j) run = cols[k + j] == cols[k] + j;
    spans.emplace_back(k, run);
    k += run ? 8 : 1;
  }
  // Blocks of voxels whose stretch of the table stays in the second-level cache while every
  // column is taken from it, a run of eight at a time: few rows are written at once.
  const std::size_t span = ncols == 0 ? 1 : std::min(stride, *std::max_element(cols, cols + ncols) + 1);
  const std::size_t block = std::clamp<std::size_t>(kBlockBytes / (span * sizeof(float)) / 8 * 8, 8, 4096);
  for (std::size_t t0 = 0; t0 < n; t0 += block) {
    const std::size_t t1 = std::min(n, t0 + block);
    for (auto [k, run] : spans) {
      if (!run) {
        gather_columns_generic(table, stride, t0, t1, cols, k, k + 1, rows, ld);
        continue;
      }
      std::size_t t = t0;
      for (; t + 8 <= t1; t += 8) transpose8(table + t * stride + cols[k], stride, rows + k * ld + t, ld);
      gather_columns_generic(table, stride, t, t1, cols, k, k + 8, rows, ld);
    }
  }
}

}  // namespace taloqen::qc::kernel_detail

TQ_END_TARGET

#endif
