#pragma once
// Internal: the per-instruction-set variants behind `dense_product` and `fista_step`, each in
// its own translation unit. Entered only with an instruction set the processor runs.
#include <cstddef>

#include "core/simd/isa.hpp"
#include "core/solver/kernels/fista_kernel.hpp"

namespace taloqen::fista_kernels {

#if TQ_HAVE_X86_KERNELS
namespace avx2 {
void product(const double* m, std::size_t ldm, std::size_t rows, std::size_t depth, const double* z, std::size_t ldz,
             std::size_t cols, double* w, std::size_t ldw);
FistaStepNorms step(const double* gz, const double* aty, double* z, double* x, const FistaStepParams& p);
}  // namespace avx2

namespace avx512 {
void product(const double* m, std::size_t ldm, std::size_t rows, std::size_t depth, const double* z, std::size_t ldz,
             std::size_t cols, double* w, std::size_t ldw);
FistaStepNorms step(const double* gz, const double* aty, double* z, double* x, const FistaStepParams& p);
}  // namespace avx512
#endif

}  // namespace taloqen::fista_kernels
