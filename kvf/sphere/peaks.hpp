#pragma once
// Discrete fibre directions of an antipodally symmetric ODF sampled on the first n vertices
// of a sphere (normally the 321-vertex ODF8 hemisphere): local maxima on the vertex graph,
// filtered by a relative amplitude threshold, an angular separation (|d·p|, so d and −d are
// one fibre) and a maximum count, optionally refined to the continuous maximum of the SH
// series. A finder is immutable and shared by every worker.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kvf/sphere/dipy_sh.hpp"
#include "kvf/sphere/mrtrix_sh.hpp"

namespace kvf {

using Triangle = std::array<std::uint32_t, 3>;

struct PeakParameters {
  std::uint32_t npeaks = 5;
  float relative_threshold = 0.5f;  // fraction of the largest candidate amplitude
  float min_separation_deg = 25.0f;
};

struct Peak {
  float amplitude;
  Direction direction;
};

/// Fixels of many ODF rows in the layout of a dataset: offsets[0] = 0 and the running peak
/// count after each row; directions and amplitudes concatenated in row order.
struct PeakRows {
  std::vector<std::uint32_t> offsets;
  std::vector<Direction> directions;
  std::vector<float> amplitudes;
};

class SpherePeakFinder {
 public:
  /// Over the first `n` of `vertices`; neighbours are the face edges whose faces lie wholly
  /// below n (rim vertices keep only their in-hemisphere neighbours).
  SpherePeakFinder(std::span<const Direction> vertices, std::size_t n, std::span<const Triangle> faces,
                   PeakParameters parameters);

  /// Over the 321-vertex ODF8 hemisphere.
  static SpherePeakFinder for_dsistudio_odf8(PeakParameters parameters);

  /// The process-wide ODF8 finder (5 peaks, threshold 0.5, 25°), built on first use.
  static const SpherePeakFinder& shared_dsistudio_odf8();

  /// Per-worker candidate buffer, so that repeated searches allocate nothing.
  struct Workspace {
    std::vector<std::pair<float, std::uint32_t>> candidates;
  };

  /// Peaks by decreasing amplitude; `amplitudes` must hold n values.
  std::vector<Peak> find_peaks(std::span<const float> amplitudes) const;
  void find_peaks_into(std::span<const float> amplitudes, Workspace& ws, std::vector<Peak>& out) const;

  /// Peaks of `rows` row-major rows of n amplitudes, in the fixel layout.
  PeakRows find_peaks_rows(std::span<const float> amplitudes, std::size_t rows) const;

  /// Gradient ascent of the SH series from `direction`, ≤ 50 steps of ≤ 0.2 rad; the refined
  /// direction and its amplitude (the start and its amplitude when it does not converge).
  static std::pair<Direction, float> refine_with_sh(const Direction& direction, std::span<const float> coefficients,
                                                    const ShBasisKind& basis);

  /// `find_peaks`, each peak refined; peaks whose refined amplitude is not positive and
  /// finite are dropped; the order stays that of `find_peaks`.
  std::vector<Peak> find_peaks_with_sh(std::span<const float> amplitudes, std::span<const float> coefficients,
                                       const ShBasisKind& basis) const;
  void find_peaks_with_sh_into(std::span<const float> amplitudes, std::span<const float> coefficients,
                               const ShBasisKind& basis, Workspace& ws, std::vector<Peak>& out) const;

  std::size_t vertex_count() const { return vertices_.size(); }
  std::span<const Direction> vertices() const { return vertices_; }
  /// Neighbours of vertex i.
  std::span<const std::uint32_t> neighbours(std::size_t i) const {
    return std::span<const std::uint32_t>(neighbours_).subspan(first_[i], first_[i + 1] - first_[i]);
  }

 private:
  std::vector<Direction> vertices_;
  std::vector<std::uint32_t> first_;       // neighbours of i: neighbours_[first_[i] … first_[i+1])
  std::vector<std::uint32_t> neighbours_;
  PeakParameters parameters_;
  float cos_separation_;
};

/// Adjacency of the first ⌊N/2⌋ vertices with the sphere folded onto them: a vertex of the
/// second half stands for the first-half vertex nearest its antipode. Lists may repeat.
std::vector<std::vector<std::uint32_t>> hemisphere_adjacency(std::span<const Direction> vertices,
                                                             std::span<const Triangle> faces);

}  // namespace kvf
