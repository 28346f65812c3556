#pragma once
// Maximum-lobe segmentation (FMLS) of an ODF sampled on a hemisphere: samples visited from
// the largest |amplitude| down grow lobes over the vertex graph; a sample touching several
// same-signed lobes merges them when it is high enough relative to the last lobe's peak
// (ratio above `merge_ratio`), otherwise it waits and joins its first lobe at the end. Each
// lobe carries its integral (Σ|A|·w with quadrature weights), peak and mean axis.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kvf/sphere/mrtrix_sh.hpp"

namespace kvf {

/// One quadrature weight per hemisphere vertex: Σ w·f(v) approximates the integral of an
/// antipodally symmetric f over the whole sphere.
class IntegrationWeights {
 public:
  /// Minimum-norm least-squares solution of Bᵀ·w = (√(4π), 0, …, 0) by SVD (singular values
  /// ≤ 1e-12 dropped), B the n × R SH amplitude matrix (row-major) at the vertices. Nothing
  /// when the solve fails, B is empty or a weight is not finite.
  static std::optional<IntegrationWeights> solve(std::size_t n, std::size_t n_coefficients,
                                                 std::span<const float> amplitude_matrix);
  /// n weights of 4π/max(n, 1) in single precision.
  static IntegrationWeights uniform(std::size_t n);
  /// The ODF8 hemisphere weights (degree 22, R = 276), uniform if the solve fails.
  static IntegrationWeights dsistudio_odf8_hemisphere();

  std::span<const float> weights() const { return w_; }

 private:
  std::vector<float> w_;
};

struct Lobe {
  std::vector<std::uint32_t> vertices;  // in order of assignment
  std::uint32_t peak_vertex = 0;
  float integral = 0.0f;
  float peak_value = 0.0f;  // largest |amplitude| of its vertices
  Direction mean_direction{};
};

struct FmlsThresholds {
  float min_integral = 0.0f;
  float min_peak_value = 0.0f;
  float merge_ratio = 1.0f;
};

/// Scratch of the segmentation: one per worker, reused from ODF to ODF.
class Fmls {
 public:
  /// `vertices`: the hemisphere vertices the amplitudes sample; `adjacency`: their
  /// hemisphere_adjacency lists; `weights` must outlive the segmenter.
  Fmls(std::span<const Direction> vertices, std::vector<std::vector<std::uint32_t>> adjacency,
       const IntegrationWeights& weights, FmlsThresholds thresholds);

  /// Positive lobes by decreasing integral; none for a wrongly sized, empty or all-zero ODF.
  std::vector<Lobe> segment(std::span<const float> amplitudes);

 private:
  struct Work {
    std::vector<std::uint32_t> vertices;
    std::uint32_t peak_vertex;
    double integral;
    float peak_value;
    double sum[3];
    bool negative;
    std::uint32_t parent;  // itself for a root
  };
  void add_vertex(Work& lobe, std::uint32_t v, float x, float w) const;

  std::vector<Direction> vertices_;
  // Adjacency without repeats, first occurrences in list order (repeats never change which
  // lobes a sample touches, nor their order): neighbours of i are nbr_[first_[i] … first_[i+1]).
  std::vector<std::uint32_t> first_;
  std::vector<std::uint32_t> nbr_;
  const IntegrationWeights& weights_;
  FmlsThresholds thresholds_;
  // Scratch reused across calls.
  std::vector<std::uint64_t> samples_;  // (inverted |A| bits, vertex): ascending = |A| descending
  std::vector<std::int32_t> lobe_of_;
  std::vector<Work> lobes_;
  std::size_t live_ = 0;  // lobes_ entries in use this call
  std::vector<std::uint32_t> touching_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> deferred_;
};

}  // namespace kvf
