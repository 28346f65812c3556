#pragma once
// Dispersion of a fixel: the effective solid angle of the ODF lobe that holds its peak, the
// lobe's integral (steradian-weighted amplitude, weights summing to 4π) over its peak value.
// Broader lobes give larger values. Lobes come from FMLS on the 321-vertex ODF8 hemisphere.
#include <cstdint>
#include <span>
#include <vector>

#include "kvf/sphere/fmls.hpp"
#include "kvf/sphere/peaks.hpp"

namespace taloqen {

class DispersionSegmenter;

/// Shared, read-only tables: the hemisphere adjacency and the quadrature weights.
class FixelDispersion {
 public:
  static FixelDispersion for_odf8_sphere();
  /// The ODF8 tables built once per process (their weights cost an SVD of 276 × 321) and
  /// shared read-only from then on.
  static const FixelDispersion& shared_odf8();
  /// A fresh per-worker segmenter over these tables (which must outlive it).
  DispersionSegmenter segmenter() const;

 private:
  std::vector<std::vector<std::uint32_t>> adjacency_;
  kvf::IntegrationWeights weights_ = kvf::IntegrationWeights::uniform(0);
  friend class DispersionSegmenter;
};

/// One per worker: FMLS (minimum integral 0, minimum peak 0, merge ratio 1) and a lobe label
/// per hemisphere vertex.
class DispersionSegmenter {
 public:
  /// Appends one value per peak of the voxel to `out` (nothing for a voxel without peaks; NaN
  /// per peak when the ODF has no positive lobe). `amplitudes` holds the 321 hemisphere values.
  void push_voxel(std::span<const float> amplitudes, std::span<const kvf::Peak> peaks, std::vector<float>& out);

 private:
  explicit DispersionSegmenter(const FixelDispersion& tables);
  kvf::Fmls fmls_;
  std::vector<std::int32_t> label_;
  friend class FixelDispersion;
};

}  // namespace taloqen
