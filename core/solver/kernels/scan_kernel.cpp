// Portable constraint scan and the choice among it and the vector variants.
#include "core/solver/kernels/scan_kernel.hpp"

#include "core/solver/kernels/scan_kernel_isa.hpp"

namespace taloqen {

void constraint_scan(simd::Isa isa, const float* c, std::size_t ldc, std::size_t rows, std::size_t depth,
                     const float* w, float* s) {
#if TQ_HAVE_X86_KERNELS
  if (isa == simd::Isa::Avx512) return scan_kernels::avx512::scan(c, ldc, rows, depth, w, s);
  if (isa == simd::Isa::Avx2) return scan_kernels::avx2::scan(c, ldc, rows, depth, w, s);
#endif
  // Same order as the vector variants, each row summing its products in increasing k from
  // zero; without fused multiply-adds, so equal to them to rounding only.
  for (std::size_t r = 0; r < rows; ++r) s[r] = 0.0f;
  for (std::size_t k = 0; k < depth; ++k) {
    const float wk = w[k];
    const float* ck = c + k * ldc;
    for (std::size_t r = 0; r < rows; ++r) s[r] += ck[r] * wk;
  }
}

}  // namespace taloqen
