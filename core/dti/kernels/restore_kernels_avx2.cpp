// The RESTORE kernels at the AVX2 level (x86-64-v3): the plain lane-vector bodies, each lane
// vector two ymm registers, with fused multiply-adds.
#include "core/dti/kernels/restore_kernels_generic.hpp"
#include "core/dti/kernels/restore_kernels_isa.hpp"

#if TQ_HAVE_X86_KERNELS

// The functions up to TQ_END_TARGET are the avx2 variants the three-way dispatcher calls for
// Isa::Avx2; each forwards to the shared generic body.
TQ_BEGIN_TARGET_AVX2

namespace taloqen::dti_kernels::avx2 {

void normal_sums(const double* rows, const double* w, const double* y, std::size_t n, double* sums) {
  generic::normal_sums(rows, w, y, n, sums);
}

void residuals(const double* xcols, const double* beta, const double* y, std::size_t n, double* res, double* absres) {
  generic::residuals(xcols, beta, y, n, res, absres);
}

void robust_weights(const double* res, const double* w0, double s2, std::size_t n, double* rho, double* w) {
  generic::robust_weights(res, w0, s2, n, rho, w);
}

// Reached through the file-local count_bracket dispatcher used by select_nth_bracketed.
void count_bracket(const double* a, std::size_t n, double lo, double hi, std::size_t& below, std::size_t& inside) {
  generic::count_bracket(a, n, lo, hi, below, inside);
}

// The n_zero count is unnamed and dropped; the generic body is handed all n rows, the leading zero
// rows included.
void lane_weighted_sums(const double* rows, const double* res, const double* s2, unsigned update, const double* w0,
                        const double* y, std::size_t n, std::size_t, double* w, double* sums) {
  generic::lane_weighted_sums(rows, res, s2, update, w0, y, n, w, sums);
}

// Returns the generic body's lane mask unchanged.
unsigned lane_cholesky_solve(const double* sums, double* beta) { return generic::lane_cholesky_solve(sums, beta); }

// n_zero is ignored here as well; the generic scan receives only n.
void lane_residual_scan(const double* rows, const double* beta, const double* y, const double* lo, std::size_t n,
                        std::size_t, double* res, BracketScan& scan) {
  generic::lane_residual_scan(rows, beta, y, lo, n, res, scan);
}

}  // namespace taloqen::dti_kernels::avx2

TQ_END_TARGET

#endif
