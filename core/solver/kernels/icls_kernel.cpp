// Portable constrained least-squares kernels and the choice among them and the vector variants.
#include "core/solver/kernels/icls_kernel.hpp"

#include <limits>

#include "core/solver/kernels/icls_kernel_isa.hpp"

namespace taloqen {

// Runs the AVX-512 or AVX2 variant when asked for and built, else the portable loops below. The
// portable loops first fill all of s, then pick the minimum, with the same answers for ties, NaN
// and an all-infinite scan as the vector variants.
std::pair<std::size_t, float> constraint_scan(simd::Isa isa, const float* c, std::size_t ldc, std::size_t rows,
                                              std::size_t depth, const float* w, float* s) {
#if TQ_HAVE_X86_KERNELS
  if (isa == simd::Isa::Avx512) return icls_kernels::avx512::scan(c, ldc, rows, depth, w, s);
  if (isa == simd::Isa::Avx2) return icls_kernels::avx2::scan(c, ldc, rows, depth, w, s);
#endif
  // s is only added to below, so it starts at zero.
  for (std::size_t r = 0; r < rows; ++r) s[r] = 0.0f;
  for (std::size_t k = 0; k < depth; ++k) {
    const float wk = w[k];
    const float* ck = c + k * ldc;
    for (std::size_t r = 0; r < rows; ++r) s[r] += ck[r] * wk;
  }
  // The sentinel pair {rows, +∞} survives when no value is below +∞, including when every value is
  // NaN, since a NaN never compares less.
  std::size_t best_at = rows;
  float best = std::numeric_limits<float>::infinity();
  for (std::size_t r = 0; r < rows; ++r) {
    // Strict less keeps the first of equal values: s = {3, 1, 1} returns {1, 1}.
    if (s[r] < best) {
      best = s[r];
      best_at = r;
    }
  }
  return {best_at, best};
}

// Each column is one sequential sum down its rows, without fused multiply-adds, so it matches the
// vector variants only to rounding.
void column_dots(simd::Isa isa, const double* j, std::size_t ld, std::size_t rows, std::size_t cols,
                 const double* x, double* out) {
#if TQ_HAVE_X86_KERNELS
  if (isa == simd::Isa::Avx512) return icls_kernels::avx512::column_dots(j, ld, rows, cols, x, out);
  if (isa == simd::Isa::Avx2) return icls_kernels::avx2::column_dots(j, ld, rows, cols, x, out);
#endif
  for (std::size_t k = 0; k < cols; ++k) {
    double acc = 0.0;
    for (std::size_t i = 0; i < rows; ++i) acc += j[i + k * ld] * x[i];
    out[k] = acc;
  }
}

void column_combination(simd::Isa isa, const double* j, std::size_t ld, std::size_t rows, std::size_t cols,
                        const double* coef, double* out) {
#if TQ_HAVE_X86_KERNELS
  if (isa == simd::Isa::Avx512) return icls_kernels::avx512::column_combination(j, ld, rows, cols, coef, out);
  if (isa == simd::Isa::Avx2) return icls_kernels::avx2::column_combination(j, ld, rows, cols, coef, out);
#endif
  // out is zeroed and then accumulated column by column, so each column of j is read contiguously.
  for (std::size_t i = 0; i < rows; ++i) out[i] = 0.0;
  for (std::size_t k = 0; k < cols; ++k)
    for (std::size_t i = 0; i < rows; ++i) out[i] += j[i + k * ld] * coef[k];
}

void rank_one_update(simd::Isa isa, double* j, std::size_t ld, std::size_t rows, std::size_t cols, const double* a,
                     const double* b, double scale) {
#if TQ_HAVE_X86_KERNELS
  if (isa == simd::Isa::Avx512) return icls_kernels::avx512::rank_one_update(j, ld, rows, cols, a, b, scale);
  if (isa == simd::Isa::Avx2) return icls_kernels::avx2::rank_one_update(j, ld, rows, cols, a, b, scale);
#endif
  // scale·b[k] is formed once per column and applied to every row of it.
  for (std::size_t k = 0; k < cols; ++k) {
    const double f = scale * b[k];
    for (std::size_t i = 0; i < rows; ++i) j[i + k * ld] -= f * a[i];
  }
}

void rotate_columns(simd::Isa isa, double* u, double* v, std::size_t rows, double c, double sigma) {
#if TQ_HAVE_X86_KERNELS
  if (isa == simd::Isa::Avx512) return icls_kernels::avx512::rotate_columns(u, v, rows, c, sigma);
  if (isa == simd::Isa::Avx2) return icls_kernels::avx2::rotate_columns(u, v, rows, c, sigma);
#endif
  for (std::size_t i = 0; i < rows; ++i) {
    // Both old values are held first because the new v[i] needs the old u[i].
    const double x = u[i], y = v[i];
    u[i] = c * x + sigma * y;
    v[i] = c * y - sigma * x;
  }
}

}  // namespace taloqen
