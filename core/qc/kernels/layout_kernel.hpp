#pragma once
// Picking volumes out of a voxel-major series (volumes innermost): chosen columns of a
// row-major table copied into rows, in a portable version and an AVX2 version (8 × 8 register
// transposes over runs of eight consecutive columns) chosen at run time. Pure data movement,
// so the two agree exactly.
#include <cstddef>

#include "core/simd/isa.hpp"

namespace taloqen::qc {

/// rows[k·ld + t] = table[t·stride + cols[k]] for t < n and k < ncols.
void gather_columns(simd::Isa isa, const float* table, std::size_t stride, std::size_t n, const std::size_t* cols,
                    std::size_t ncols, float* rows, std::size_t ld);

namespace kernel_detail {
/// The portable version over voxels [t0, t1) and columns [k0, k1).
void gather_columns_generic(const float* table, std::size_t stride, std::size_t t0, std::size_t t1,
                            const std::size_t* cols, std::size_t k0, std::size_t k1, float* rows, std::size_t ld);
#if TQ_HAVE_X86_KERNELS
void gather_columns_avx2(const float* table, std::size_t stride, std::size_t n, const std::size_t* cols,
                         std::size_t ncols, float* rows, std::size_t ld);
#endif
}  // namespace kernel_detail

}  // namespace taloqen::qc
