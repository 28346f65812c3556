#pragma once
// Internal: the per-instruction-set variants behind the kernels of icls_kernel.hpp, each in its
// own translation unit. Entered only with an instruction set the processor runs.
#include <cstddef>
#include <utility>

#include "core/simd/isa.hpp"

namespace taloqen::icls_kernels {

#define TQ_ICLS_KERNELS                                                                                            \
  std::pair<std::size_t, float> scan(const float* c, std::size_t ldc, std::size_t rows, std::size_t depth,          \
                                     const float* w, float* s);                                                    \
  void column_dots(const double* j, std::size_t ld, std::size_t rows, std::size_t cols, const double* x,           \
                   double* out);                                                                                   \
  void column_combination(const double* j, std::size_t ld, std::size_t rows, std::size_t cols, const double* coef, \
                          double* out);                                                                            \
  void rank_one_update(double* j, std::size_t ld, std::size_t rows, std::size_t cols, const double* a,             \
                       const double* b, double scale);                                                             \
  void rotate_columns(double* u, double* v, std::size_t rows, double c, double sigma);

#if TQ_HAVE_X86_KERNELS
namespace avx2 {
TQ_ICLS_KERNELS
}  // namespace avx2

namespace avx512 {
TQ_ICLS_KERNELS
}  // namespace avx512
#endif

#undef TQ_ICLS_KERNELS

}  // namespace taloqen::icls_kernels
