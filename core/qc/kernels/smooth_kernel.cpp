#include "core/qc/kernels/smooth_kernel.hpp"

namespace taloqen::qc {

namespace kernel_detail {

void smooth_columns_generic(const float* line, float* dst, std::size_t L, std::size_t inner, const LineTaps& taps,
                            std::size_t first_column) {
  constexpr std::size_t kLanes = 8;  // columns summed together in registers
  std::size_t c0 = first_column;
  for (; c0 + kLanes <= inner; c0 += kLanes)
    for (std::size_t p = 0; p < L; ++p) {
      double a[kLanes] = {};
      for (std::size_t k = taps.start[p]; k < taps.start[p + 1]; ++k) {
        const double w = taps.w[k];
        const float* row = line + taps.src[k] * inner + c0;
        for (std::size_t i = 0; i < kLanes; ++i) a[i] += w * row[i];
      }
      float* d = dst + p * inner + c0;
      for (std::size_t i = 0; i < kLanes; ++i) d[i] = static_cast<float>(a[i]);
    }
  for (; c0 < inner; ++c0)
    for (std::size_t p = 0; p < L; ++p) {
      double a = 0.0;
      for (std::size_t k = taps.start[p]; k < taps.start[p + 1]; ++k) a += taps.w[k] * line[taps.src[k] * inner + c0];
      dst[p * inner + c0] = static_cast<float>(a);
    }
}

}  // namespace kernel_detail

void smooth_columns(simd::Isa isa, const float* line, float* dst, std::size_t L, std::size_t inner,
                    const LineTaps& taps) {
#if TQ_HAVE_X86_KERNELS
  if (isa != simd::Isa::Portable) return kernel_detail::smooth_columns_avx2(line, dst, L, inner, taps);
#endif
  kernel_detail::smooth_columns_generic(line, dst, L, inner, taps, 0);
}

}  // namespace taloqen::qc
