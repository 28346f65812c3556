// AVX2 variant of the block kernel: four voxels per vector of doubles, Σc² of a voxel in two
// vectors holding its eight partial sums. No FMA: with fused multiply-adds the compiler could
// contract, the results would no longer equal the portable ones.
#include "core/shore/kernels/microstructure_kernel.hpp"

#if TQ_HAVE_X86_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

// AVX2 (and POPCNT) alone, not the x86-64-v3 level: that one includes FMA.
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")

#include "core/shore/kernels/microstructure_kernel_vec.hpp"

namespace taloqen::microstructure_kernel::kernel_detail {

namespace {

struct Avx2 {
  using reg = __m256d;
  using mask = __m256d;
  static constexpr std::size_t kWidth = 4;
  static reg zero() { return _mm256_setzero_pd(); }
  static reg set1(double d) { return _mm256_set1_pd(d); }
  static reg load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, reg v) { _mm256_storeu_pd(p, v); }
  static reg add(reg a, reg b) { return _mm256_add_pd(a, b); }
  static reg sub(reg a, reg b) { return _mm256_sub_pd(a, b); }
  static reg mul(reg a, reg b) { return _mm256_mul_pd(a, b); }
  static reg div(reg a, reg b) { return _mm256_div_pd(a, b); }
  static reg sqrt(reg a) { return _mm256_sqrt_pd(a); }
  static reg neg(reg a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
  static mask lt(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static mask gt(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static mask eq(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
  static mask ne(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_NEQ_OQ); }
  static mask both(mask a, mask b) { return _mm256_and_pd(a, b); }
  static mask finite(reg a) {
    const reg magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), a);
    return _mm256_cmp_pd(magnitude, _mm256_set1_pd(__builtin_inf()), _CMP_LT_OQ);
  }
  static reg select(mask m, reg a, reg b) { return _mm256_blendv_pd(b, a, m); }
  // Four voxels' sums side by side, their eight partial sums per voxel combined by horizontal
  // additions in the contract's order.
  static reg squared_norms(const float* const* rows, std::size_t k) {
    __m256d lo[4], hi[4];
    for (std::size_t v = 0; v < 4; ++v) lo[v] = hi[v] = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 8 <= k; i += 8)
      for (std::size_t v = 0; v < 4; ++v) {
        const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(rows[v] + i)), b = _mm256_cvtps_pd(_mm_loadu_ps(rows[v] + i + 4));
        lo[v] = _mm256_add_pd(lo[v], _mm256_mul_pd(a, a));
        hi[v] = _mm256_add_pd(hi[v], _mm256_mul_pd(b, b));
      }
    if (i < k)
      for (std::size_t v = 0; v < 4; ++v) {
        // Zeros in the lanes past the end add exactly +0 to sums of squares.
        float tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(tail, rows[v] + i, (k - i) * sizeof(float));
        const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(tail)), b = _mm256_cvtps_pd(_mm_loadu_ps(tail + 4));
        lo[v] = _mm256_add_pd(lo[v], _mm256_mul_pd(a, a));
        hi[v] = _mm256_add_pd(hi[v], _mm256_mul_pd(b, b));
      }
    return _mm256_add_pd(half_sums(lo), half_sums(hi));
  }
  // (x0 + x1) + (x2 + x3) of each of four vectors: the pair sums of voxels 0, 1 and of voxels
  // 2, 3 side by side, then their halves added.
  static reg half_sums(const __m256d* x) {
    const __m256d p01 = _mm256_hadd_pd(x[0], x[1]), p23 = _mm256_hadd_pd(x[2], x[3]);
    return _mm256_add_pd(_mm256_permute2f128_pd(p01, p23, 0x20), _mm256_permute2f128_pd(p01, p23, 0x31));
  }
  static reg column(const float* const* rows, std::size_t k) {
    return _mm256_cvtps_pd(_mm_setr_ps(rows[0][k], rows[1][k], rows[2][k], rows[3][k]));
  }
  // Four coefficients of four voxels: a 4 × 4 transpose of the rows' floats, then widened.
  static void columns4(const float* const* rows, std::size_t k, reg* out) {
    __m128 r0 = _mm_loadu_ps(rows[0] + k), r1 = _mm_loadu_ps(rows[1] + k);
    __m128 r2 = _mm_loadu_ps(rows[2] + k), r3 = _mm_loadu_ps(rows[3] + k);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    out[0] = _mm256_cvtps_pd(r0);
    out[1] = _mm256_cvtps_pd(r1);
    out[2] = _mm256_cvtps_pd(r2);
    out[3] = _mm256_cvtps_pd(r3);
  }
};

}  // namespace

// Eight values per step: the counts from comparison masks, and only the steps holding a
// counted value at or above lo (few, for a bracket near the top) looked at one by one.
void scan_bracket_avx2(const float* v, const std::uint8_t* keep, std::size_t n, float lo, float hi, BracketScan& scan,
                       std::vector<float>& inside) {
  const __m256 vlo = _mm256_set1_ps(lo), inf = _mm256_set1_ps(__builtin_inff()), sign = _mm256_set1_ps(-0.0f);
  std::size_t count = 0, below = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(v + i);
    __m256 in = _mm256_cmp_ps(_mm256_andnot_ps(sign, x), inf, _CMP_LT_OQ);
    if (keep != nullptr) {
      std::int64_t bytes;
      std::memcpy(&bytes, keep + i, 8);
      const __m256i k = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(bytes));
      in = _mm256_and_ps(in, _mm256_castsi256_ps(_mm256_cmpgt_epi32(k, _mm256_setzero_si256())));
    }
    const unsigned in_bits = static_cast<unsigned>(_mm256_movemask_ps(in));
    const unsigned below_bits = in_bits & static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(x, vlo, _CMP_LT_OQ)));
    count += static_cast<std::size_t>(_mm_popcnt_u32(in_bits));
    below += static_cast<std::size_t>(_mm_popcnt_u32(below_bits));
    for (unsigned rest = in_bits & ~below_bits; rest != 0; rest &= rest - 1) {
      const float y = v[i + static_cast<std::size_t>(__builtin_ctz(rest))];
      if (y <= hi) inside.push_back(y);
      else scan.max_above = std::max(scan.max_above, y);
    }
  }
  scan.count += count;
  scan.below += below;
  scan_bracket_portable(v + i, keep != nullptr ? keep + i : nullptr, n - i, lo, hi, scan, inside);
}

void radial_scalars_avx2(const RadialWeights& w, const float* coef, const std::size_t* voxel, std::size_t m,
                         BlockScratch& s) {
  radial_block<Avx2>(w, coef, voxel, m, s);
}

void axial_scalars_avx2(const AxialWeights& w, const float* coef, const float* dirs, const std::size_t* voxel,
                        std::size_t m, BlockScratch& s) {
  axial_block<Avx2>(w, coef, dirs, voxel, m, s);
}

}  // namespace taloqen::microstructure_kernel::kernel_detail

#pragma GCC pop_options

#endif
