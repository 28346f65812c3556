// Portable FISTA kernels and the choice among them and the vector variants.
#include "core/solver/kernels/fista_kernel.hpp"

#include "core/solver/kernels/fista_kernel_isa.hpp"

namespace taloqen {

namespace {

// Portable kernels (baseline instruction set). Same accumulation order as the vector kernels:
// every output element sums its products in increasing depth index, starting from zero.

void product_portable(const double* m, std::size_t ldm, std::size_t rows, std::size_t depth, const double* z,
                      std::size_t ldz, std::size_t cols, double* w, std::size_t ldw) {
  // Each output column is zeroed and then accumulated with the depth index outermost, so whatever
  // w held before is overwritten and each column k of M is streamed contiguously against the one
  // scalar zj[k].
  for (std::size_t j = 0; j < cols; ++j) {
    double* wj = w + j * ldw;
    const double* zj = z + j * ldz;
    for (std::size_t i = 0; i < rows; ++i) wj[i] = 0.0;
    for (std::size_t k = 0; k < depth; ++k) {
      const double zk = zj[k];
      const double* mk = m + k * ldm;
      for (std::size_t i = 0; i < rows; ++i) wj[i] += mk[i] * zk;
    }
  }
}

// One pass over the p.k coefficients produces the new iterate, the momentum point and both squared
// norms; for example with tau 0.5, u = 1.2 gives xi = 0.7, u = −1.2 gives −0.7 and u = 0.3 gives
// 0.
FistaStepNorms step_portable(const double* gz, const double* aty, double* z, double* x, const FistaStepParams& p) {
  double step2 = 0.0, x2 = 0.0;
  for (std::size_t i = 0; i < p.k; ++i) {
    const double g = ((gz[i] - aty[i]) * p.inv_n) * p.inv_l;
    const double u = z[i] - g;
    double xi = 0.0;
    if (u > p.tau) {
      xi = u - p.tau;
    } else if (u < -p.tau) {
      xi = u + p.tau;
    }
    if (p.non_negative) xi = xi > 0.0 ? xi : 0.0;  // NaN becomes 0
    // dx must be taken from x_prev before x[i] is overwritten below, since both the step norm and
    // the momentum term use it.
    const double dx = xi - x[i];
    step2 += dx * dx;
    x2 += xi * xi;
    z[i] = xi + dx * p.momentum;
    x[i] = xi;
  }
  return {step2, x2};
}

}  // namespace

// Without TQ_HAVE_X86_KERNELS, or for any isa other than the two x86 ones, the portable loop runs.
void dense_product(simd::Isa isa, const double* m, std::size_t ldm, std::size_t rows, std::size_t depth,
                   const double* z, std::size_t ldz, std::size_t cols, double* w, std::size_t ldw) {
#if TQ_HAVE_X86_KERNELS
  if (isa == simd::Isa::Avx512) return fista_kernels::avx512::product(m, ldm, rows, depth, z, ldz, cols, w, ldw);
  if (isa == simd::Isa::Avx2) return fista_kernels::avx2::product(m, ldm, rows, depth, z, ldz, cols, w, ldw);
#endif
  product_portable(m, ldm, rows, depth, z, ldz, cols, w, ldw);
}

FistaStepNorms fista_step(simd::Isa isa, const double* gz, const double* aty, double* z, double* x,
                          const FistaStepParams& p) {
#if TQ_HAVE_X86_KERNELS
  if (isa == simd::Isa::Avx512) return fista_kernels::avx512::step(gz, aty, z, x, p);
  if (isa == simd::Isa::Avx2) return fista_kernels::avx2::step(gz, aty, z, x, p);
#endif
  return step_portable(gz, aty, z, x, p);
}

}  // namespace taloqen
