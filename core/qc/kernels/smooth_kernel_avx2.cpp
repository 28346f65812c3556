// AVX2 variants of the smoothing kernels (4 doubles per vector).
#include "core/qc/kernels/smooth_kernel_isa.hpp"

#if TQ_HAVE_X86_KERNELS

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// The shared kernel header is included inside this target region, so its templates are compiled
// for this instruction set when instantiated with Vec below.
TQ_BEGIN_TARGET_AVX2
// The level includes FMA: a multiply followed by an add must not be fused, or the sums would
// differ from the portable ones.
#pragma GCC optimize("fp-contract=off")

#include "core/qc/kernels/smooth_kernel_vec.hpp"

namespace taloqen::qc::smooth_kernels::avx2 {

namespace {

// Four doubles per register; kOutputs 4 makes a sliding block sum four outputs together.
struct Vec {
  using reg = __m256d;
  // The lanes inside the vector as comparison masks (of doubles and of floats), and whether
  // that is all of them.
  struct mask {
    __m256i bits;
    // Four floats fill a 128-bit register, so masked float loads need 32-bit lane masks beside the
    // 64-bit ones.
    __m128i bits32;
    // Set for a whole vector so loads and stores can use the plain unmasked instructions.
    bool full;
  };
  static constexpr std::size_t kWidth = 4, kOutputs = 4;

  static reg zero() { return _mm256_setzero_pd(); }
  static reg set1(double d) { return _mm256_set1_pd(d); }
  static reg load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, reg v) { _mm256_storeu_pd(p, v); }
  static reg add(reg a, reg b) { return _mm256_add_pd(a, b); }
  static reg sub(reg a, reg b) { return _mm256_sub_pd(a, b); }
  static reg mul(reg a, reg b) { return _mm256_mul_pd(a, b); }
  // Clearing the sign bit, the only bit set in −0.0, gives the exact absolute value.
  static reg abs(reg v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
  static mask lanes(std::size_t left) {
    const bool full = left >= kWidth;
    const auto count = static_cast<std::int32_t>(full ? kWidth : left);
    // Lane l is on when count > l: left = 3 turns on lanes 0, 1 and 2 in both masks.
    return {_mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_setr_epi64x(0, 1, 2, 3)),
            _mm_cmpgt_epi32(_mm_set1_epi32(count), _mm_setr_epi32(0, 1, 2, 3)), full};
  }
  static reg load(mask m, const double* p) { return m.full ? _mm256_loadu_pd(p) : _mm256_maskload_pd(p, m.bits); }
  static reg load(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
  static reg load(mask m, const float* p) {
    return _mm256_cvtps_pd(m.full ? _mm_loadu_ps(p) : _mm_maskload_ps(p, m.bits32));
  }
  static void store(mask m, double* p, reg v) {
    if (m.full) {
      _mm256_storeu_pd(p, v);
    } else {
      _mm256_maskstore_pd(p, m.bits, v);
    }
  }
  // Rounding to float and widening back matches the portable static_cast<float> per lane.
  static reg to_float(reg v) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(v)); }
  static reg keep_mask(const std::uint8_t* bytes, std::size_t count) {
    std::int32_t four = 0;
    // At most four keep bytes are copied, so a short tail reads no byte past its count; the
    // zero-filled rest switches those lanes off.
    std::memcpy(&four, bytes, count < kWidth ? count : kWidth);
    const __m256i wide = _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(four));
    // Each byte widens to a 64-bit lane and any non-zero byte gives an all-ones lane, so the AND
    // in keep leaves left-out lanes at exactly +0.0.
    return _mm256_castsi256_pd(_mm256_cmpgt_epi64(wide, _mm256_setzero_si256()));
  }
  static reg keep(reg k, reg v) { return _mm256_and_pd(k, v); }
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

}  // namespace taloqen::qc::smooth_kernels::avx2

TQ_END_TARGET

#endif
