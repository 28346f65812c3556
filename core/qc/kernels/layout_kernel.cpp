/*
 * Copies chosen columns of a row-major table, one table row per voxel with rows stride floats
 * apart, into contiguous output rows. Column k goes to rows + k·ld, with voxel t at index t. The
 * portable path works in blocks of voxels, and any other ISA goes to the AVX2 version.
 */
#include "core/qc/kernels/layout_kernel.hpp"

#include <algorithm>

namespace taloqen::qc {

namespace kernel_detail {

void gather_columns_generic(const float* table, std::size_t stride, std::size_t t0, std::size_t t1,
                            const std::size_t* cols, std::size_t k0, std::size_t k1, float* rows, std::size_t ld) {
  for (std::size_t k = k0; k < k1; ++k) {
    // Column cols[k] of voxel t is at table[t·stride + cols[k]]; e.g. stride 65, cols[k] 3 and t 2
    // give index 133.
    const float* s = table + t0 * stride + cols[k];
    float* d = rows + k * ld;
    for (std::size_t t = t0; t < t1; ++t, s += stride) d[t] = *s;
  }
}

}  // namespace kernel_detail

void gather_columns(simd::Isa isa, const float* table, std::size_t stride, std::size_t n, const std::size_t* cols,
                    std::size_t ncols, float* rows, std::size_t ld) {
#if TQ_HAVE_X86_KERNELS
  if (isa != simd::Isa::Portable) return kernel_detail::gather_columns_avx2(table, stride, n, cols, ncols, rows, ld);
#endif
  // Blocks of voxels whose table rows stay in the first-level cache while every column is taken.
  constexpr std::size_t kBlock = 64;
  for (std::size_t t0 = 0; t0 < n; t0 += kBlock)
    kernel_detail::gather_columns_generic(table, stride, t0, std::min(n, t0 + kBlock), cols, 0, ncols, rows, ld);
}

}  // namespace taloqen::qc
