#pragma once
// The microstructure scalars of a block of voxels at once, in a portable version and vector
// versions chosen at run time: RTOP, MSD, QIV, NG and 1/E0 from the l = 0 coefficients and Σc²
// (`radial_scalars`: AVX2), then RTAP and RTPP along each voxel's direction (`axial_scalars`:
// AVX2 or AVX-512). A vector holds one value of several voxels; every voxel's operations run
// in the same order in every version, which all multiply and add separately (no fused
// multiply-add) and sum Σc² in eight interleaved partial sums (coefficient k in sum k mod 8,
// combined as ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7))), so they agree to the bit.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/simd/isa.hpp"

namespace taloqen::microstructure_kernel {

/// Radial orders n = 0 … N a block kernel takes (N ≤ 15).
inline constexpr std::size_t kMaxRadialOrders = 16;

/// Basis-only weights: per radial order n (at most kMaxRadialOrders of them), the offset of
/// c(n, 0, 0) within a voxel's K coefficients (the first is 0) and its weights in E0, RTOP, MSD
/// and QIV (before QIV's common factor `qiv_scale`).
struct RadialWeights {
  std::size_t k = 0;
  std::vector<std::size_t> offset;
  std::vector<double> e0, rtop, msd, qiv;
  double qiv_scale = 0.0;
};

/// Basis-only tables of RTAP and RTPP. The angular values of a direction are those of every
/// even degree l ≤ l_max one after the other (degree l's 2l + 1 values, m = −l … l, from
/// degree_offset[l/2]); `sh_norm`[(l/2)·(l_max + 1) + m] is √((2l+1)/(4π)·(l−m)!/(l+m)!), ×√2
/// for m > 0. Per coefficient k: the index of its angular value, and whether it ends its
/// (n, l) block, whose weights in RTAP and RTPP (4π²ζ·A/W and 2π√ζ·B/W) it then carries; a
/// weight of exactly 0 means the block is left out.
struct AxialWeights {
  std::size_t k = 0;
  std::uint32_t l_max = 0;
  std::size_t sh_size = 0;
  std::vector<std::size_t> degree_offset;
  std::vector<double> sh_norm;
  std::vector<std::size_t> sh_index;
  std::vector<std::uint8_t> block_end;
  std::vector<double> rtap, rtpp;
};

/// Per-worker results of a block of up to `capacity` voxels (row i for voxel i, padded to whole
/// vectors), and the angular values of one vector of voxels (`sh_size` per voxel).
struct BlockScratch {
  BlockScratch(std::size_t sh_size, std::size_t capacity);
  std::vector<double> rtop, msd, qiv, ng, rtap, rtpp;
  std::vector<double> inv_e0;  // 1/E0, NaN where E0 is 0 or not finite
  std::vector<double> sh;
};

/// For the `m` voxels whose coefficients start at coef + voxel[i]·K (m ≤ the capacity): into
/// the scratch's rows 0 … m − 1, RTOP, MSD (clamped at 0), QIV, NG (native units) and 1/E0,
/// all NaN where E0 is 0 or not finite. Rows up to the next whole vector are overwritten too.
void radial_scalars(simd::Isa isa, const RadialWeights& w, const float* coef, const std::size_t* voxel,
                    std::size_t m, BlockScratch& s);

/// For the same voxels, after `radial_scalars`: RTAP and RTPP (native units, clamped at 0)
/// along the direction at dirs + voxel[i]·3 (any length; one with a non-finite component
/// counts as (0, 0, 0)), NaN where E0 is unusable or the direction's length is 0 or not finite.
void axial_scalars(simd::Isa isa, const AxialWeights& w, const float* coef, const float* dirs,
                   const std::size_t* voxel, std::size_t m, BlockScratch& s);

/// One pass over the values of a scalar map for its rank selection (portable or AVX2): a value
/// counts where keep[i] ≠ 0 (every value without `keep`) and it is finite. Adds to `count` the
/// counted values and to `below` those below `lo`, appends those in [lo, hi] to `inside` (in
/// no particular order) and raises `max_above` to the largest above hi.
struct BracketScan {
  std::size_t count = 0, below = 0;
  float max_above = -std::numeric_limits<float>::infinity();
};
void scan_bracket(simd::Isa isa, const float* v, const std::uint8_t* keep, std::size_t n, float lo, float hi,
                  BracketScan& scan, std::vector<float>& inside);

namespace kernel_detail {
void radial_scalars_portable(const RadialWeights& w, const float* coef, const std::size_t* voxel, std::size_t m,
                             BlockScratch& s);
void axial_scalars_portable(const AxialWeights& w, const float* coef, const float* dirs, const std::size_t* voxel,
                            std::size_t m, BlockScratch& s);
void scan_bracket_portable(const float* v, const std::uint8_t* keep, std::size_t n, float lo, float hi,
                           BracketScan& scan, std::vector<float>& inside);
#if TQ_HAVE_X86_KERNELS
void radial_scalars_avx2(const RadialWeights& w, const float* coef, const std::size_t* voxel, std::size_t m,
                         BlockScratch& s);
void axial_scalars_avx2(const AxialWeights& w, const float* coef, const float* dirs, const std::size_t* voxel,
                        std::size_t m, BlockScratch& s);
void axial_scalars_avx512(const AxialWeights& w, const float* coef, const float* dirs, const std::size_t* voxel,
                          std::size_t m, BlockScratch& s);
void scan_bracket_avx2(const float* v, const std::uint8_t* keep, std::size_t n, float lo, float hi, BracketScan& scan,
                       std::vector<float>& inside);
#endif
}  // namespace kernel_detail

}  // namespace taloqen::microstructure_kernel
