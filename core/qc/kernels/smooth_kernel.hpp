#pragma once
// The inner loop of the in-plane smoothing: many columns of a line convolved at once, in a
// portable version and an AVX2 version chosen at run time. Both multiply and add separately
// and sum every output's taps in order, so they agree to the bit.
#include <cstddef>

#include "core/simd/isa.hpp"

namespace taloqen::qc {

/// The taps of a line of L positions: those of output p are src/w[start[p] … start[p + 1]).
struct LineTaps {
  const std::size_t* start;
  const std::size_t* src;
  const double* w;
};

/// dst[p·inner + i] = Σ_k w[k] · line[src[k]·inner + i] over the taps of p, summed in double
/// precision in tap order, for p < L and i < inner.
void smooth_columns(simd::Isa isa, const float* line, float* dst, std::size_t L, std::size_t inner,
                    const LineTaps& taps);

namespace kernel_detail {
void smooth_columns_generic(const float* line, float* dst, std::size_t L, std::size_t inner, const LineTaps& taps,
                            std::size_t first_column);
#if TQ_HAVE_X86_KERNELS
void smooth_columns_avx2(const float* line, float* dst, std::size_t L, std::size_t inner, const LineTaps& taps);
#endif
}  // namespace kernel_detail

}  // namespace taloqen::qc
