#pragma once
// Internal: the per-instruction-set variants behind `weighted_rows` and `add_slice_sums`, each
// in its own translation unit. Entered only with an instruction set the processor runs.
#include <cstddef>
#include <cstdint>

#include "core/qc/kernels/smooth_kernel.hpp"

namespace taloqen::qc::smooth_kernels {

#if TQ_HAVE_X86_KERNELS
// Each variant for source rows of doubles and of floats.
#define TQ_QC_SMOOTH_VARIANTS(T)                                                                                 \
  void weighted_rows(const T* const* src, const double* w, std::size_t ntaps, std::size_t n, double* out);        \
  void sliding_rows(const T* const* src, const double* w, std::size_t ntaps, std::size_t n_out, std::size_t n,    \
                    double* out, std::size_t stride);
namespace avx2 {
TQ_QC_SMOOTH_VARIANTS(double)
TQ_QC_SMOOTH_VARIANTS(float)
void add_slice_sums(const double* plane, const std::uint8_t* keep, std::size_t rows, std::size_t S, double* dev,
                    double* diff);
}  // namespace avx2

namespace avx512 {
TQ_QC_SMOOTH_VARIANTS(double)
TQ_QC_SMOOTH_VARIANTS(float)
void add_slice_sums(const double* plane, const std::uint8_t* keep, std::size_t rows, std::size_t S, double* dev,
                    double* diff);
}  // namespace avx512
#undef TQ_QC_SMOOTH_VARIANTS
#endif

}  // namespace taloqen::qc::smooth_kernels
