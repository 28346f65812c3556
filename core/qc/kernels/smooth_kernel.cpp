// Portable smoothing kernels and the choice among them and the vector variants.
#include "core/qc/kernels/smooth_kernel.hpp"

#include <cmath>

#include "core/qc/kernels/smooth_kernel_isa.hpp"

namespace taloqen::qc {

namespace {

// Each output sums its taps from k = 0 upward in double, then is rounded to float and widened
// back, the order every vector lane follows too, so all variants agree to the bit; with ntaps 0
// each output is 0.
template <class T>
void weighted_rows_portable(const T* const* src, const double* w, std::size_t ntaps, std::size_t n,
                            double* out) {
  for (std::size_t i = 0; i < n; ++i) {
    double a = 0.0;
    for (std::size_t k = 0; k < ntaps; ++k) a += w[k] * src[k][i];
    out[i] = static_cast<float>(a);
  }
}

template <class T>
void sliding_rows_portable(const T* const* src, const double* w, std::size_t ntaps, std::size_t n_out,
                           std::size_t n, double* out, std::size_t stride) {
  // Output o reads rows src[o] … src[o + ntaps − 1], so shifting the pointer array by o reuses the
  // one-output loop; src must therefore hold n_out + ntaps − 1 rows.
  for (std::size_t o = 0; o < n_out; ++o) weighted_rows_portable(src + o, w, ntaps, n, out + o * stride);
}

void add_slice_sums_portable(const double* plane, const std::uint8_t* keep, std::size_t rows, std::size_t S,
                             double* dev, double* diff) {
  for (std::size_t p = 0; p < rows; ++p) {
    const double* r = plane + p * S;
    // The first and last slice have a neighbour on one side only and are skipped; when S is below
    // 3 the body never runs.
    for (std::size_t s = 1; s + 1 < S; ++s) {
      const bool on = !keep || keep[p * S + s] != 0;
      const double c = r[s], lo = r[s - 1], hi = r[s + 1];
      // A voxel outside keep adds 0.0 rather than being skipped, as the vector variants zero its
      // lane and still add it.
      dev[s] += on ? std::fabs(c - (lo + hi) * 0.5) : 0.0;
      diff[s] += on ? std::fabs(hi - lo) * 0.5 : 0.0;
    }
  }
}

}  // namespace

namespace {

// One choice for either element type of the source rows.
template <class T>
void weighted_rows_any(simd::Isa isa, const T* const* src, const double* w, std::size_t ntaps, std::size_t n,
                       double* out) {
#if TQ_HAVE_X86_KERNELS
  // Any other isa, or a build without the x86 kernels, falls through to the portable loop; the isa
  // passed must be one the processor runs.
  if (isa == simd::Isa::Avx512) return smooth_kernels::avx512::weighted_rows(src, w, ntaps, n, out);
  if (isa == simd::Isa::Avx2) return smooth_kernels::avx2::weighted_rows(src, w, ntaps, n, out);
#endif
  weighted_rows_portable(src, w, ntaps, n, out);
}

template <class T>
void sliding_rows_any(simd::Isa isa, const T* const* src, const double* w, std::size_t ntaps, std::size_t n_out,
                      std::size_t n, double* out, std::size_t stride) {
#if TQ_HAVE_X86_KERNELS
  if (isa == simd::Isa::Avx512) return smooth_kernels::avx512::sliding_rows(src, w, ntaps, n_out, n, out, stride);
  if (isa == simd::Isa::Avx2) return smooth_kernels::avx2::sliding_rows(src, w, ntaps, n_out, n, out, stride);
#endif
  sliding_rows_portable(src, w, ntaps, n_out, n, out, stride);
}

}  // namespace

// The four public overloads only route by element type to the shared dispatchers; float rows are
// widened inside each variant.
void weighted_rows(simd::Isa isa, const double* const* src, const double* w, std::size_t ntaps, std::size_t n,
                   double* out) {
  weighted_rows_any(isa, src, w, ntaps, n, out);
}

void weighted_rows(simd::Isa isa, const float* const* src, const double* w, std::size_t ntaps, std::size_t n,
                   double* out) {
  weighted_rows_any(isa, src, w, ntaps, n, out);
}

void sliding_rows(simd::Isa isa, const double* const* src, const double* w, std::size_t ntaps, std::size_t n_out,
                  std::size_t n, double* out, std::size_t stride) {
  sliding_rows_any(isa, src, w, ntaps, n_out, n, out, stride);
}

void sliding_rows(simd::Isa isa, const float* const* src, const double* w, std::size_t ntaps, std::size_t n_out,
                  std::size_t n, double* out, std::size_t stride) {
  sliding_rows_any(isa, src, w, ntaps, n_out, n, out, stride);
}

// The same three-way choice as for the row kernels; dev and diff are added to rather than
// overwritten, so they must start at zero or at earlier sums.
void add_slice_sums(simd::Isa isa, const double* plane, const std::uint8_t* keep, std::size_t rows, std::size_t S,
                    double* dev, double* diff) {
#if TQ_HAVE_X86_KERNELS
  if (isa == simd::Isa::Avx512) return smooth_kernels::avx512::add_slice_sums(plane, keep, rows, S, dev, diff);
  if (isa == simd::Isa::Avx2) return smooth_kernels::avx2::add_slice_sums(plane, keep, rows, S, dev, diff);
#endif
  add_slice_sums_portable(plane, keep, rows, S, dev, diff);
}

}  // namespace taloqen::qc
