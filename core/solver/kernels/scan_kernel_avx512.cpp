// AVX-512 (16 floats per vector, 32 vector registers) variant of the constraint scan.
#include "core/solver/kernels/scan_kernel_isa.hpp"

#if TQ_HAVE_X86_KERNELS

#include <immintrin.h>

#include <cstddef>

// The shared template included below is compiled inside this target region, so its loops are
// generated for AVX-512.
TQ_BEGIN_TARGET_AVX512

#include "core/solver/kernels/scan_kernel_vec.hpp"

namespace taloqen::scan_kernels::avx512 {

namespace {

struct Vec {
  using reg = __m512;
  static constexpr std::size_t kWidth = 16;
  static reg zero() { return _mm512_setzero_ps(); }
  // Unaligned loads and stores, so neither the constraint columns nor the output need 64-byte
  // alignment.
  static reg load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, reg v) { _mm512_storeu_ps(p, v); }
  // Reads the one float at p and copies it into all 16 lanes.
  static reg broadcast(const float* p) { return _mm512_set1_ps(*p); }
  static reg fmadd(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
};

}  // namespace

void scan(const float* c, std::size_t ldc, std::size_t rows, std::size_t depth, const float* w, float* s) {
  // 24 accumulators plus the broadcast weight fit in the 32 registers, so a block covers up to 384
  // rows. For example, 1000 rows give 62 whole vectors, run as blocks of 24, 24 and 14, and rows
  // 992 to 999 are not written.
  scan_kernels::scan<Vec, 24>(c, ldc, rows, depth, w, s);
}

}  // namespace taloqen::scan_kernels::avx512

TQ_END_TARGET

#endif
