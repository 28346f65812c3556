#pragma once
// Slice-wise outliers: slices of single volumes that depart from the two adjacent slices of
// the same volume far more than those differ from each other (signal dropout, spikes,
// slice-wise motion), judged after a light in-plane Gaussian smoothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/qc/series.hpp"
#include "core/simd/isa.hpp"
#include "kvf/base/ndarray.hpp"

namespace taloqen::qc {

struct OutlierSliceOptions {
  std::uint32_t axis = 2;         // slice axis, 0, 1 or 2
  std::uint32_t min_voxels = 100; // in-mask voxels a slice needs to be judged
  double smoothing_sigma = 2.0;   // in-plane Gaussian σ in voxels; 0 = none
  double threshold = 2.5;         // flagged when the ratio is strictly greater
};

struct OutlierSlices {
  std::vector<std::pair<std::size_t, std::size_t>> flagged;  // (volume, slice), volume outer
  kvf::NdArray<std::uint8_t> flags;                          // (N, S), 0/1
  kvf::NdArray<double> ratio;                                // (N, S), NaN where not judged
  OutlierSliceOptions options;
};

/// Largest smoothing σ accepted: its kernel is still cheap to build.
inline constexpr double kMaxSmoothingSigma = 1e6;

/// Throws the Other errors for an axis above 2 or a σ that is negative, NaN or above
/// kMaxSmoothingSigma.
void check_outlier_options(const OutlierSliceOptions& options);

/// Normalised Gaussian taps w_k ∝ exp(−k²/2σ²), k = −r…r with r = trunc(4σ + 0.5); the single
/// tap 1 for σ = 0 (or any σ whose radius is 0).
std::vector<double> gaussian_kernel(double sigma);

/// Mirror rule with the edge sample repeated: −1 → 0, −2 → 1, L → L − 1, periodic in 2L.
std::size_t mirror_index(std::ptrdiff_t j, std::size_t L);

/// One smoothing pass along `axis` of a C-order 3-D grid `dims`: out[p] = Σ_t w_t · in[m(p − r + t)],
/// summed in double precision, with the kernels of `isa`, as the slice judgement smooths.
void smooth_axis(const float* in, float* out, const std::array<std::size_t, 3>& dims, std::size_t axis,
                 const std::vector<double>& kernel, simd::Isa isa = simd::best_isa());

/// Per-(volume, slice) ratio and flags of a (X, Y, Z, N) series; without a mask (nullptr)
/// every voxel is in-mask. Throws the Dimension error for a mask of another shape, then the
/// option errors.
OutlierSlices outlier_slices(const Series& data, const kvf::NdArray<std::uint8_t>* mask,
                             const OutlierSliceOptions& options);

/// Other work that rides along with the judgement's one sweep over the series: runs of every
/// volume's values in C order, visit(v, first, values, n) with the values of voxels first …
/// first + n − 1, each volume's runs in order and together covering it once. The visits of a
/// volume run one at a time, those of different volumes possibly concurrently. The series is
/// swept in C order only when the slice axis is the last one and some slice is judged;
/// `visited` tells whether it was.
struct VolumeRuns {
  std::function<void(std::size_t, std::size_t, const float*, std::size_t)> visit;
  bool visited = false;
};

/// The same, also passing the runs of `also` when the sweep allows.
OutlierSlices outlier_slices(const Series& data, const kvf::NdArray<std::uint8_t>* mask,
                             const OutlierSliceOptions& options, VolumeRuns& also);

}  // namespace taloqen::qc
