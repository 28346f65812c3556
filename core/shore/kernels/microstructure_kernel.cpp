/*
 * Portable reference versions of the block kernels, and the run-time choice between them and the
 * vector versions. `Scalar` gives the operation set of a vector type one voxel wide, so
 * `radial_block` and `axial_block` built with it run the same operations in the same order as the
 * wider types. The dispatch functions pick a version from `simd::Isa` when the x86 kernels are
 * compiled in, and use the portable ones otherwise.
 */
#include "core/shore/kernels/microstructure_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/shore/kernels/microstructure_kernel_vec.hpp"

namespace taloqen::microstructure_kernel {

namespace {

// Scratch rows are rounded up to a multiple of this, so capacity 13 gives 16 rows and a
// whole-vector store past m stays inside.
constexpr std::size_t kPad = 8;  // the widest vector's doubles

// One voxel per "vector": the reference the vector variants equal.
struct Scalar {
  using reg = double;
  using mask = bool;
  static constexpr std::size_t kWidth = 1;
  static reg zero() { return 0.0; }
  static reg set1(double d) { return d; }
  static reg load(const double* p) { return *p; }
  static void store(double* p, reg v) { *p = v; }
  static reg add(reg a, reg b) { return a + b; }
  static reg sub(reg a, reg b) { return a - b; }
  static reg mul(reg a, reg b) { return a * b; }
  static reg div(reg a, reg b) { return a / b; }
  static reg sqrt(reg a) { return std::sqrt(a); }
  static reg neg(reg a) { return -a; }
  static mask lt(reg a, reg b) { return a < b; }
  static mask gt(reg a, reg b) { return a > b; }
  static mask eq(reg a, reg b) { return a == b; }
  // Written as < or >, so a NaN operand yields false, where != would yield true.
  static mask ne(reg a, reg b) { return a < b || a > b; }
  static mask both(mask a, mask b) { return a && b; }
  static mask finite(reg a) { return std::isfinite(a); }
  static reg select(mask m, reg a, reg b) { return m ? a : b; }
  // Only the voxel's own row is read. Coefficient i goes to acc[i mod 8]; after the full groups i
  // is a multiple of 8, so the tail's j from 0 continues that rule. With k = 11, entries 8, 9 and
  // 10 go to acc 0, 1 and 2.
  static double squared_norms(const float* const* rows, std::size_t k) {
    const float* c = rows[0];
    double acc[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 8 <= k; i += 8)
      for (std::size_t j = 0; j < 8; ++j) {
        const double v = static_cast<double>(c[i + j]);
        acc[j] += v * v;
      }
    for (std::size_t j = 0; i < k; ++i, ++j) {
      const double v = static_cast<double>(c[i]);
      acc[j] += v * v;
    }
    // Fixed pairwise combination matching the vector versions, so Σc² agrees to the bit.
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  }
  static reg column(const float* const* rows, std::size_t k) { return rows[0][k]; }
  static void columns4(const float* const* rows, std::size_t k, reg* out) {
    for (std::size_t j = 0; j < 4; ++j) out[j] = rows[0][k + j];
  }
};

}  // namespace

BlockScratch::BlockScratch(std::size_t sh_size, std::size_t capacity) {
  const std::size_t rows = (capacity + kPad - 1) / kPad * kPad;
  for (std::vector<double>* v : {&rtop, &msd, &qiv, &ng, &rtap, &rtpp, &inv_e0}) v->resize(rows);
  // Angular values for kPad voxels, enough for one vector of the widest type.
  sh.resize(sh_size * kPad);
}

namespace kernel_detail {

void radial_scalars_portable(const RadialWeights& w, const float* coef, const std::size_t* voxel, std::size_t m,
                             BlockScratch& s) {
  radial_block<Scalar>(w, coef, voxel, m, s);
}

void axial_scalars_portable(const AxialWeights& w, const float* coef, const float* dirs, const std::size_t* voxel,
                            std::size_t m, BlockScratch& s) {
  axial_block<Scalar>(w, coef, dirs, voxel, m, s);
}

void scan_bracket_portable(const float* v, const std::uint8_t* keep, std::size_t n, float lo, float hi,
                           BracketScan& scan, std::vector<float>& inside) {
  for (std::size_t i = 0; i < n; ++i) {
    const float x = v[i];
    // Skipped values change none of the tallies, including `count`.
    if ((keep != nullptr && keep[i] == 0) || !std::isfinite(x)) continue;
    ++scan.count;
    if (x < lo) {
      ++scan.below;
    } else if (x <= hi) {
      inside.push_back(x);
    } else {
      scan.max_above = std::max(scan.max_above, x);
    }
  }
}

}  // namespace kernel_detail

void scan_bracket(simd::Isa isa, const float* v, const std::uint8_t* keep, std::size_t n, float lo, float hi,
                  BracketScan& scan, std::vector<float>& inside) {
#if TQ_HAVE_X86_KERNELS
  // Any non-portable ISA uses the AVX2 scan; there is no AVX-512 scan.
  if (isa != simd::Isa::Portable) {
    kernel_detail::scan_bracket_avx2(v, keep, n, lo, hi, scan, inside);
    return;
  }
#endif
  kernel_detail::scan_bracket_portable(v, keep, n, lo, hi, scan, inside);
}

void radial_scalars(simd::Isa isa, const RadialWeights& w, const float* coef, const std::size_t* voxel,
                    std::size_t m, BlockScratch& s) {
#if TQ_HAVE_X86_KERNELS
  if (isa != simd::Isa::Portable) return kernel_detail::radial_scalars_avx2(w, coef, voxel, m, s);
#endif
  kernel_detail::radial_scalars_portable(w, coef, voxel, m, s);
}

void axial_scalars(simd::Isa isa, const AxialWeights& w, const float* coef, const float* dirs,
                   const std::size_t* voxel, std::size_t m, BlockScratch& s) {
#if TQ_HAVE_X86_KERNELS
  // AVX-512 is checked first; any other non-portable ISA falls through to the portable version.
  if (isa == simd::Isa::Avx512) return kernel_detail::axial_scalars_avx512(w, coef, dirs, voxel, m, s);
  if (isa == simd::Isa::Avx2) return kernel_detail::axial_scalars_avx2(w, coef, dirs, voxel, m, s);
#endif
  kernel_detail::axial_scalars_portable(w, coef, dirs, voxel, m, s);
}

}  // namespace taloqen::microstructure_kernel
