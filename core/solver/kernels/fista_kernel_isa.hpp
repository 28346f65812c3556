#pragma once
// Internal: the per-instruction-set variants behind `dense_product` and `fista_step`, each in
// its own translation unit compiled with function target attributes (the rest of the library
// stays baseline x86-64). Entered only after the run-time check of the processor.
#include <cstddef>

#include "core/solver/kernels/fista_kernel.hpp"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define TQ_HAVE_X86_KERNELS 1
#else
#define TQ_HAVE_X86_KERNELS 0
#endif

namespace taloqen::kernel_detail {

#if TQ_HAVE_X86_KERNELS
void product_avx512(const double* m, std::size_t ldm, std::size_t rows, std::size_t depth, const double* z,
                    std::size_t ldz, std::size_t cols, double* w, std::size_t ldw);
FistaStepNorms step_avx512(const double* gz, const double* aty, double* z, double* x, const FistaStepParams& p);
void product_avx2(const double* m, std::size_t ldm, std::size_t rows, std::size_t depth, const double* z,
                  std::size_t ldz, std::size_t cols, double* w, std::size_t ldw);
FistaStepNorms step_avx2(const double* gz, const double* aty, double* z, double* x, const FistaStepParams& p);
#endif

}  // namespace taloqen::kernel_detail
