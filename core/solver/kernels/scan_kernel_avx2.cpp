// AVX2 + FMA (8 floats per vector, 16 vector registers) variant of the constraint scan.
#include "core/solver/kernels/scan_kernel_isa.hpp"

#if TQ_HAVE_X86_KERNELS

#include <immintrin.h>

#include <cstddef>

// The shared template included below is compiled inside this target region, so its loops are
// generated for AVX2 and FMA.
TQ_BEGIN_TARGET_AVX2

#include "core/solver/kernels/scan_kernel_vec.hpp"

namespace taloqen::scan_kernels::avx2 {

namespace {

struct Vec {
  using reg = __m256;
  static constexpr std::size_t kWidth = 8;
  static reg zero() { return _mm256_setzero_ps(); }
  // Unaligned loads and stores, so neither the constraint columns nor the output need vector
  // alignment.
  static reg load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
  // Reads the one float at p and copies it into all 8 lanes.
  static reg broadcast(const float* p) { return _mm256_set1_ps(*p); }
  static reg fmadd(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
};

}  // namespace

void scan(const float* c, std::size_t ldc, std::size_t rows, std::size_t depth, const float* w, float* s) {
  // 12 accumulators plus the broadcast weight fit in the 16 registers, so each block covers up to
  // 96 rows. For example, 200 rows give 25 whole vectors, run as blocks of 12, 12 and 1. Rows past
  // the last whole vector are not written.
  scan_kernels::scan<Vec, 12>(c, ldc, rows, depth, w, s);
}

}  // namespace taloqen::scan_kernels::avx2

TQ_END_TARGET

#endif
