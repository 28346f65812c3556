#pragma once
// The inner loops of the slice-outlier judgement: weighted sums of rows (one smoothing pass)
// and the per-slice deviation sums, in a portable version and AVX2 and AVX-512 versions chosen
// at run time. Every output element is computed by the same operations in the same order in
// each version (multiply and add separately, no FMA), so all of them agree to the bit.
#include <cstddef>
#include <cstdint>

#include "core/simd/isa.hpp"

namespace taloqen::qc {

/// out[i] = Σ_k w[k] · src[k][i] for i < n, the taps summed in order in double precision from
/// 0, each sum rounded to float32 (as a smoothing pass stores its result) and held as a double.
/// Source rows of float32 values are widened exactly. `out` must not overlap a source row.
void weighted_rows(simd::Isa isa, const double* const* src, const double* w, std::size_t ntaps, std::size_t n,
                   double* out);
void weighted_rows(simd::Isa isa, const float* const* src, const double* w, std::size_t ntaps, std::size_t n,
                   double* out);

/// The same for a run of outputs that share their sources shifted by one row, as a smoothing
/// pass along an axis has them (mirrored rows repeat in `src`): out[o·stride + i] =
/// Σ_t w[t] · src[o + t][i] for o < n_out, with src holding n_out + ntaps − 1 rows. Each row
/// read serves several outputs at once. `out` must not overlap a source row.
void sliding_rows(simd::Isa isa, const double* const* src, const double* w, std::size_t ntaps, std::size_t n_out,
                  std::size_t n, double* out, std::size_t stride);
void sliding_rows(simd::Isa isa, const float* const* src, const double* w, std::size_t ntaps, std::size_t n_out,
                  std::size_t n, double* out, std::size_t stride);

/// Deviation sums of a plane of `rows` rows of S values, the slice axis innermost: for each
/// row p in order and each 1 ≤ s ≤ S − 2 whose keep byte keep[p·S + s] is set (every one when
/// `keep` is null), with c = plane[p·S + s], lo and hi its values at s − 1 and s + 1,
/// dev[s] += |c − (lo + hi)·0.5| and diff[s] += |hi − lo|·0.5; a voxel left out adds exactly 0.
void add_slice_sums(simd::Isa isa, const double* plane, const std::uint8_t* keep, std::size_t rows, std::size_t S,
                    double* dev, double* diff);

}  // namespace taloqen::qc
