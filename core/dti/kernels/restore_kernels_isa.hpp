/*
 * Declares, per instruction-set namespace, the entry points of the RESTORE kernels through two
 * declaration macros, so that every namespace shares identical signatures. `portable` and `avx512`
 * declare both sets, while `avx2` declares only the common set. The `lane_*` kernels handle kLanes
 * voxels at once, with the values of sample `i` for lane `l` stored at index `i * kLanes + l`. A
 * caller picks a namespace for the running processor and calls the same function names in it.
 */
#pragma once
// Internal: the per-instruction-set variants behind the RESTORE kernels, each namespace in its
// own translation unit. Entered only with an instruction set the processor runs. Variants not
// listed for a set fall back to the portable ones (nothing to gain from the wider set).
#include <cstddef>

#include "core/dti/kernels/layout.hpp"
#include "core/simd/isa.hpp"

namespace taloqen::dti_kernels {

// The seven kernels that have a separate body in every namespace. The `lane_*` ones carry an extra
// `n_zero` count that the generic bodies do not take, and the portable definitions leave it
// unnamed and unused.
#define TQ_RESTORE_KERNELS_COMMON                                                                                  \
  void normal_sums(const double* rows, const double* w, const double* y, std::size_t n, double* sums);              \
  void residuals(const double* xcols, const double* beta, const double* y, std::size_t n, double* res,             \
                 double* absres);                                                                                  \
  void robust_weights(const double* res, const double* w0, double s2, std::size_t n, double* rho, double* w);      \
  void count_bracket(const double* a, std::size_t n, double lo, double hi, std::size_t& below,                    \
                     std::size_t& inside);                                                                         \
  void lane_weighted_sums(const double* rows, const double* res, const double* s2, unsigned update,                \
                          const double* w0, const double* y, std::size_t n, std::size_t n_zero, double* w,         \
                          double* sums);                                                                           \
  unsigned lane_cholesky_solve(const double* sums, double* beta);                                                  \
  void lane_residual_scan(const double* rows, const double* beta, const double* y, const double* lo,               \
                          std::size_t n, std::size_t n_zero, double* res, BracketScan& scan);

// Scalar helpers declared only where they are defined. `avx2` has none of them, so its callers use
// the portable ones. `lane_load` is overloaded so that both float and double signals fill the same
// double lane buffers.
#define TQ_RESTORE_KERNELS_SCALAR                                                                                  \
  double select_nth(const double* a, std::size_t n, std::size_t k);                                                \
  void lane_load(const double* signal, const std::size_t* order, std::size_t n, double min_signal,                \
                 std::size_t lane, double* y, double* w0);                                                         \
  void lane_load(const float* signal, const std::size_t* order, std::size_t n, double min_signal,                 \
                 std::size_t lane, double* y, double* w0);                                                         \
  void lane_relative_change(const double* beta, double* prev, double* delta);                                      \
  std::size_t lane_collect(const double* res, std::size_t n, std::size_t lane, double lo, double hi, double* out);

namespace portable {
TQ_RESTORE_KERNELS_COMMON
TQ_RESTORE_KERNELS_SCALAR
}  // namespace portable

#if TQ_HAVE_X86_KERNELS
namespace avx2 {
// Only the common kernels: every scalar helper on this set comes from `portable`.
TQ_RESTORE_KERNELS_COMMON
}  // namespace avx2

namespace avx512 {
// Declares both sets, so the scalar helpers here shadow the portable ones.
TQ_RESTORE_KERNELS_COMMON
TQ_RESTORE_KERNELS_SCALAR
}  // namespace avx512
#endif

#undef TQ_RESTORE_KERNELS_COMMON
#undef TQ_RESTORE_KERNELS_SCALAR

}  // namespace taloqen::dti_kernels
