/*
 * Measures fixel dispersion on the ODF8 hemisphere. The adjacency and integration-weight tables
 * are built once and shared. Each worker gets its own segmenter that runs FMLS on a voxel's
 * amplitudes, labels every vertex with its lobe and maps each peak to a lobe.
 */
#include "core/output/fixel_dispersion.hpp"

#include <cmath>
#include <limits>

#include "kvf/sphere/odf8.hpp"

namespace taloqen {

FixelDispersion FixelDispersion::for_odf8_sphere() {
  FixelDispersion d;
  d.adjacency_ = kvf::hemisphere_adjacency(kvf::odf8::VERTICES_RAS(), kvf::odf8::FACES());
  d.weights_ = kvf::IntegrationWeights::dsistudio_odf8_hemisphere();
  return d;
}

const FixelDispersion& FixelDispersion::shared_odf8() {
  // A function-local static is initialised once, and C++ makes that initialisation thread-safe.
  static const FixelDispersion tables = for_odf8_sphere();
  return tables;
}

DispersionSegmenter FixelDispersion::segmenter() const { return DispersionSegmenter(*this); }

DispersionSegmenter::DispersionSegmenter(const FixelDispersion& tables)
    : fmls_(kvf::odf8::hemisphere(), tables.adjacency_, tables.weights_, kvf::FmlsThresholds{0.0f, 0.0f, 1.0f}),
      label_(kvf::odf8::kHemisphereCount, -1) {}

namespace {
// The absolute value makes antipodal directions count as the same axis.
float abs_dot(const kvf::Direction& a, const kvf::Direction& b) {
  return std::fabs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
}
}  // namespace

void DispersionSegmenter::push_voxel(std::span<const float> amplitudes, std::span<const kvf::Peak> peaks,
                                     std::vector<float>& out) {
  if (peaks.empty()) return;
  const std::vector<kvf::Lobe> lobes = fmls_.segment(amplitudes);
  if (lobes.empty()) {
    out.insert(out.end(), peaks.size(), std::numeric_limits<float>::quiet_NaN());
    return;
  }
  // The segmenter is reused from voxel to voxel, so labels are reset every call.
  std::fill(label_.begin(), label_.end(), -1);
  for (std::size_t i = 0; i < lobes.size(); ++i)
    for (std::uint32_t v : lobes[i].vertices) label_[v] = static_cast<std::int32_t>(i);

  const auto hemi = kvf::odf8::hemisphere();
  for (const kvf::Peak& p : peaks) {
    // A peak's vertex is the one with the largest |cos| to the peak direction.
    std::size_t best = 0;
    float best_dot = -1.0f;
    for (std::size_t v = 0; v < hemi.size(); ++v) {
      const float d = abs_dot(p.direction, hemi[v]);
      if (d > best_dot) best_dot = d, best = v;  // the first vertex on ties
    }
    std::int32_t lobe = label_[best];
    if (lobe < 0) {
      // The peak's vertex lies in no positive lobe: take the lobe pointing closest to it.
      float lobe_dot = -1.0f;
      for (std::size_t i = 0; i < lobes.size(); ++i) {
        const float d = abs_dot(p.direction, hemi[lobes[i].peak_vertex]);
        if (d >= lobe_dot) lobe_dot = d, lobe = static_cast<std::int32_t>(i);  // the later lobe on ties
      }
    }
    const kvf::Lobe& l = lobes[static_cast<std::size_t>(lobe)];
    // Effective solid angle, e.g. an integral of 0.6 over a peak value of 2.0 gives 0.3.
    out.push_back(l.integral / l.peak_value);
  }
}

}  // namespace taloqen
