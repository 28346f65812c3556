#pragma once
// Internal: the per-instruction-set variants behind `constraint_scan`, each in its own
// translation unit. Entered only with an instruction set the processor runs.
#include <cstddef>

#include "core/simd/isa.hpp"

namespace taloqen::scan_kernels {

#if TQ_HAVE_X86_KERNELS
namespace avx2 {
void scan(const float* c, std::size_t ldc, std::size_t rows, std::size_t depth, const float* w, float* s);
}  // namespace avx2

namespace avx512 {
void scan(const float* c, std::size_t ldc, std::size_t rows, std::size_t depth, const float* w, float* s);
}  // namespace avx512
#endif

}  // namespace taloqen::scan_kernels
