// AVX-512 variants of the smoothing kernels (8 doubles per vector).
#include "core/qc/kernels/smooth_kernel_isa.hpp"

#if TQ_HAVE_X86_KERNELS

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// The same arrangement as the AVX2 unit but with eight doubles per register and native 8-bit mask
// registers, so no full flag is needed.
TQ_BEGIN_TARGET_AVX512
// The level includes FMA: a multiply followed by an add must not be fused, or the sums would
// differ from the portable ones.
#pragma GCC optimize("fp-contract=off")

#include "core/qc/kernels/smooth_kernel_vec.hpp"

namespace taloqen::qc::smooth_kernels::avx512 {

namespace {

// kOutputs 8 makes a sliding block sum eight outputs at once.
struct Vec {
  using reg = __m512d;
  using mask = __mmask8;
  static constexpr std::size_t kWidth = 8, kOutputs = 8;

  static reg zero() { return _mm512_setzero_pd(); }
  static reg set1(double d) { return _mm512_set1_pd(d); }
  static reg load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, reg v) { _mm512_storeu_pd(p, v); }
  static reg add(reg a, reg b) { return _mm512_add_pd(a, b); }
  static reg sub(reg a, reg b) { return _mm512_sub_pd(a, b); }
  static reg mul(reg a, reg b) { return _mm512_mul_pd(a, b); }
  static reg abs(reg v) { return _mm512_abs_pd(v); }
  static mask lanes(std::size_t left) {
    // Bit l is set for each lane l < left, so left = 5 gives 0x1F; whole vectors take all eight
    // bits without the shift.
    return left >= kWidth ? static_cast<mask>(0xFF) : static_cast<mask>((1u << left) - 1u);
  }
  // Lanes outside m read as zero and their memory is not accessed, so a tail at the end of a row
  // reads nothing past it.
  static reg load(mask m, const double* p) { return _mm512_maskz_loadu_pd(m, p); }
  // The zero-masking forms: GCC 12 reads the plain ones' undefined pass-through as uninitialised.
  static reg load(const float* p) { return _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(p)); }
  static reg load(mask m, const float* p) { return _mm512_maskz_cvtps_pd(m, _mm256_maskz_loadu_ps(m, p)); }
  static void store(mask m, double* p, reg v) { _mm512_mask_storeu_pd(p, m, v); }
  // The same round-to-float-and-back as the portable cast; the all-ones masks only select the
  // zero-masking forms.
  static reg to_float(reg v) { return _mm512_maskz_cvtps_pd(0xFF, _mm512_maskz_cvtpd_ps(0xFF, v)); }
  static mask keep_mask(const std::uint8_t* bytes, std::size_t count) {
    std::int64_t eight = 0;
    // At most eight bytes are copied, so a tail reads no byte past its count; the unfilled bytes
    // stay zero.
    std::memcpy(&eight, bytes, count < kWidth ? count : kWidth);
    const __m128i b = _mm_cvtsi64_si128(eight);
    // A bit is set for each non-zero byte; only the low eight bytes can be non-zero, so the result
    // fits the 8-bit mask.
    return _mm_test_epi8_mask(b, b);
  }
  // Lanes outside k become exactly +0.0, so adding them leaves the sums as the portable 0.0 does.
  static reg keep(mask k, reg v) { return _mm512_maskz_mov_pd(k, v); }
};

}  // namespace

// The entry points only instantiate the shared templates with this Vec.
void weighted_rows(const double* const* src, const double* w, std::size_t ntaps, std::size_t n, double* out) {
  smooth_kernels::weighted_rows<Vec>(src, w, ntaps, n, out);
}

void weighted_rows(const float* const* src, const double* w, std::size_t ntaps, std::size_t n, double* out) {
  smooth_kernels::weighted_rows<Vec>(src, w, ntaps, n, out);
}

void sliding_rows(const double* const* src, const double* w, std::size_t ntaps, std::size_t n_out, std::size_t n,
                  double* out, std::size_t stride) {
  smooth_kernels::sliding_rows<Vec>(src, w, ntaps, n_out, n, out, stride);
}

void sliding_rows(const float* const* src, const double* w, std::size_t ntaps, std::size_t n_out, std::size_t n,
                  double* out, std::size_t stride) {
  smooth_kernels::sliding_rows<Vec>(src, w, ntaps, n_out, n, out, stride);
}

void add_slice_sums(const double* plane, const std::uint8_t* keep, std::size_t rows, std::size_t S, double* dev,
                    double* diff) {
  smooth_kernels::add_slice_sums<Vec>(plane, keep, rows, S, dev, diff);
}

}  // namespace taloqen::qc::smooth_kernels::avx512

TQ_END_TARGET

#endif
