// The RESTORE kernels: layout helpers and the choice of each kernel's variant for the
// instruction set the caller passes.
#include "core/dti/kernels/restore_kernels.hpp"

#include "core/dti/kernels/restore_kernels_isa.hpp"

namespace taloqen::dti_kernels {

void pack_row(const double* x, double* row) {
  // Zeroing first fills the two pad slots, 7 and 23, of the 24-wide row.
  for (std::size_t p = 0; p < kRowStride; ++p) row[p] = 0.0;
  for (std::size_t c = 0; c < kDesignCols; ++c) row[c] = x[c];
  // E.g. j = 3 pairs columns 1 and 2, so row[11] = x1·x2.
  for (std::size_t j = 0; j < kQuarticCount; ++j) row[kRowQuartic + j] = x[kQuartic[j].a] * x[kQuartic[j].c];
}

void expand_sums(const double* sums, double* lower, double* rhs) {
  // Each entry is one sum times a power of two; e.g. (4,4) = 4·sums[10], since x4² = (−2b gx gy)²
  // = 4·x1·x2 and sums[10] is Σw·x1·x2.
  for (std::size_t p = 0; p < kLowerCount; ++p) lower[p] = kLowerSource[p].scale * sums[kLowerSource[p].sum];
  for (std::size_t c = 0; c < kDesignCols; ++c) rhs[c] = sums[kSumRhs + c];
}

// Every variant each instruction set has; the others take the portable one.
#if TQ_HAVE_X86_KERNELS
#define TQ_VARIANT_3(name, ...)                                           \
  switch (isa) {                                                          \
    case Isa::Avx512: return avx512::name(__VA_ARGS__);                   \
    case Isa::Avx2: return avx2::name(__VA_ARGS__);                       \
    case Isa::Portable: break;                                            \
  }                                                                       \
  return portable::name(__VA_ARGS__)
// Only the AVX-512 level has its own variant of these kernels; an AVX2 request runs the portable
// one.
#define TQ_VARIANT_512(name, ...)                                         \
  if (isa == Isa::Avx512) return avx512::name(__VA_ARGS__);               \
  return portable::name(__VA_ARGS__)
#else
// Without the x86 kernels every request runs the portable variant, whatever isa says.
#define TQ_VARIANT_3(name, ...) return portable::name(__VA_ARGS__)
#define TQ_VARIANT_512(name, ...) return portable::name(__VA_ARGS__)
#endif

void normal_sums(Isa isa, const double* rows, const double* w, const double* y, std::size_t n, double* sums) {
  // The switch on isa runs at every call; the instruction set is chosen by the caller, not here.
  TQ_VARIANT_3(normal_sums, rows, w, y, n, sums);
}

void residuals(Isa isa, const double* xcols, const double* beta, const double* y, std::size_t n, double* res,
               double* absres) {
  TQ_VARIANT_3(residuals, xcols, beta, y, n, res, absres);
}

void robust_weights(Isa isa, const double* res, const double* w0, double s2, std::size_t n, double* rho, double* w) {
  TQ_VARIANT_3(robust_weights, res, w0, s2, n, rho, w);
}

double select_nth(Isa isa, const double* a, std::size_t n, std::size_t k) { TQ_VARIANT_512(select_nth, a, n, k); }

namespace {
// Kept local to this file: only select_nth_bracketed counts brackets.
void count_bracket(Isa isa, const double* a, std::size_t n, double lo, double hi, std::size_t& below,
                   std::size_t& inside) {
  TQ_VARIANT_3(count_bracket, a, n, lo, hi, below, inside);
}
}  // namespace

double select_nth_bracketed(Isa isa, const double* a, std::size_t n, std::size_t k, double lo, double hi,
                            double* buf) {
  std::size_t below = 0, inside = 0;
  count_bracket(isa, a, n, lo, hi, below, inside);
  // The k-th smallest is among the bracketed values only when below ≤ k < below + inside;
  // otherwise a full selection runs.
  if (below > k || k >= below + inside) return select_nth(isa, a, n, k);
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    buf[m] = a[i];
    // Every value is written but m advances only for those in [lo, hi], so buf is compacted
    // without branches and needs n slots.
    m += (a[i] >= lo) & (a[i] <= hi);
  }
  // The rank drops by the count below; e.g. n = 9, below = 3, inside = 2, k = 4 selects index 1 of
  // the two bracketed values.
  return select_nth(isa, buf, m, k - below);
}

void lane_load(Isa isa, const double* signal, const std::size_t* order, std::size_t n, double min_signal,
               std::size_t lane, double* y, double* w0) {
#if defined(TQ_HAVE_MVEC)  // the vector variant takes its logarithms from glibc's vector math library
  // The vector load exists only with TQ_HAVE_MVEC; otherwise the portable one runs whatever isa
  // is.
  TQ_VARIANT_512(lane_load, signal, order, n, min_signal, lane, y, w0);
#else
  portable::lane_load(signal, order, n, min_signal, lane, y, w0);
#endif
}

// Single-precision twin with the same dispatch rule.
void lane_load(Isa isa, const float* signal, const std::size_t* order, std::size_t n, double min_signal,
               std::size_t lane, double* y, double* w0) {
#if defined(TQ_HAVE_MVEC)
  TQ_VARIANT_512(lane_load, signal, order, n, min_signal, lane, y, w0);
#else
  portable::lane_load(signal, order, n, min_signal, lane, y, w0);
#endif
}

void lane_weighted_sums(Isa isa, const double* rows, const double* res, const double* s2, unsigned update,
                        const double* w0, const double* y, std::size_t n, std::size_t n_zero, double* w,
                        double* sums) {
  TQ_VARIANT_3(lane_weighted_sums, rows, res, s2, update, w0, y, n, n_zero, w, sums);
}

unsigned lane_cholesky_solve(Isa isa, const double* sums, double* beta) {
  TQ_VARIANT_3(lane_cholesky_solve, sums, beta);
}

void lane_relative_change(Isa isa, const double* beta, double* prev, double* delta) {
  TQ_VARIANT_512(lane_relative_change, beta, prev, delta);
}

void lane_residual_scan(Isa isa, const double* rows, const double* beta, const double* y, const double* lo,
                        std::size_t n, std::size_t n_zero, double* res, BracketScan& scan) {
  // Uses the three-way dispatch, so AVX2 gets its own scan.
  TQ_VARIANT_3(lane_residual_scan, rows, beta, y, lo, n, n_zero, res, scan);
}

std::size_t lane_collect(Isa isa, const double* res, std::size_t n, std::size_t lane, double lo, double hi,
                         double* out) {
  // Like select_nth and lane_relative_change, this has no AVX2 body and falls back to portable
  // there.
  TQ_VARIANT_512(lane_collect, res, n, lane, lo, hi, out);
}

#undef TQ_VARIANT_3
#undef TQ_VARIANT_512

}  // namespace taloqen::dti_kernels
