// Fixel chains: every fixel end links to its best-aligned continuation in the neighbouring
// voxels; links that agree from both sides join fixels into chains.
#include <cmath>

#include "kvf/base/message.hpp"
#include "kvf/qc/coherence.hpp"

namespace kvf {

namespace {

// A link leaves a fixel only within this cone around its own direction (cos 35°).
constexpr double kStepCone = 0.8191520442889918;
// Marks an end slot that has no link.
constexpr std::uint32_t kNoLink = 0xFFFFFFFFu;

}  // namespace

// Precomputes everything that does not depend on the directions: the cosine, metric and threshold,
// eligibility, the 26 neighbour steps, the voxel lookup and the fixel-to-voxel map. run can then
// be applied to any direction set of the same layout.
PreparedChains PreparedChains::make(const KvfDataset& dataset, const FixelQcOptions& options) {
  PreparedChains p;
  p.cos_angle = alignment_cosine(options.angle_degrees);
  PrimaryMetric metric = resolve_primary_metric(dataset, options.primary);
  p.threshold = resolve_threshold_value(metric.values, options.threshold);
  p.eligible.resize(metric.values.size());
  // A fixel is eligible when its metric passes the threshold. Ineligible fixels never link, are
  // never linked to, and do not count in the statistics.
  for (std::size_t f = 0; f < metric.values.size(); ++f)
    p.eligible[f] = options.threshold.passes(metric.values[f], p.threshold) ? 1 : 0;
  p.metric = std::move(metric.values);

  const GridFrame frame = GridFrame::from_header(dataset);
  std::size_t k = 0;
  for (int di = -1; di <= 1; ++di)
    for (int dj = -1; dj <= 1; ++dj)
      for (int dk = -1; dk <= 1; ++dk) {
        if (di == 0 && dj == 0 && dk == 0) continue;
        NeighbourStep& s = p.steps[k++];
        s.offset = {di, dj, dk};
        std::array<double, 3> w{};
        // Multiplying the voxel offset by the linear part of VOXEL_TO_RASMM gives the step in
        // millimetres. For example, 2 mm isotropic voxels give 2 mm for face neighbours and about
        // 3.46 mm for corner neighbours.
        for (std::size_t r = 0; r < 3; ++r) w[r] = frame.a[3 * r] * di + frame.a[3 * r + 1] * dj + frame.a[3 * r + 2] * dk;
        s.length_mm = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
        s.unit = {w[0] / s.length_mm, w[1] / s.length_mm, w[2] / s.length_mm};
      }
  p.dims = frame.dims;
  p.lookup = build_voxel_lookup(dataset);

  const auto offsets = dataset.offsets_view();
  KVF_ASSERT(offsets.size() == p.lookup.coords.size() + 1 && offsets.back() == p.metric.size(),
             "chains: offsets do not match the fixel count");
  p.voxel_of.resize(p.metric.size());
  for (std::size_t j = 0; j + 1 < offsets.size(); ++j)
    for (std::uint32_t f = offsets[j]; f < offsets[j + 1]; ++f) p.voxel_of[f] = static_cast<std::uint32_t>(j);
  return p;
}

ChainStats PreparedChains::run(std::span<const std::uint32_t> offsets, std::span<const float> directions) const {
  const std::size_t nf = metric.size();
  KVF_ASSERT(directions.size() == 3 * nf, "chains: directions do not hold three values per fixel");
  KVF_ASSERT(offsets.size() == lookup.coords.size() + 1, "chains: offsets do not match the voxel lookup");

  std::vector<std::array<double, 3>> unit(nf);
  for (std::size_t f = 0; f < nf; ++f) {
    std::array<double, 3> u = {directions[3 * f], directions[3 * f + 1], directions[3 * f + 2]};
    const double n = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    // A zero direction stays zero. Its dot product with every step is 0, outside the cone, so it
    // never links.
    if (n > 0.0) u = {u[0] / n, u[1] / n, u[2] / n};
    unit[f] = u;
  }

  // Link of end e of fixel f at 2f + e: the far fixel's end (2g + s) and the step length.
  std::vector<std::uint32_t> link(2 * nf, kNoLink);
  std::vector<double> link_mm(2 * nf, 0.0);
  const auto [nx, ny, nz] = dims;
  for (std::size_t f = 0; f < nf; ++f) {
    if (!eligible[f]) continue;
    const auto& c = lookup.coords[voxel_of[f]];
    for (std::uint32_t end = 0; end < 2; ++end) {
      // End 0 looks along the fixel direction and end 1 looks against it.
      const double sign = end == 0 ? 1.0 : -1.0;
      const std::array<double, 3> p = {sign * unit[f][0], sign * unit[f][1], sign * unit[f][2]};
      double best = 0.0;
      bool found = false;
      for (const NeighbourStep& s : steps) {
        const double pe = p[0] * s.unit[0] + p[1] * s.unit[1] + p[2] * s.unit[2];
        // The test is negated so that a NaN dot product is also skipped.
        if (!(pe >= kStepCone)) continue;
        const std::int64_t x = std::int64_t{c[0]} + s.offset[0], y = std::int64_t{c[1]} + s.offset[1],
                           z = std::int64_t{c[2]} + s.offset[2];
        if (x < 0 || y < 0 || z < 0 || static_cast<std::uint64_t>(x) >= nx || static_cast<std::uint64_t>(y) >= ny ||
            static_cast<std::uint64_t>(z) >= nz)
          continue;
        // C-order index into the dense mask grid; kNoVoxel marks a neighbour outside the mask.
        const std::uint32_t v = lookup.index[(static_cast<std::size_t>(x) * ny + static_cast<std::size_t>(y)) * nz +
                                             static_cast<std::size_t>(z)];
        if (v == kNoVoxel) continue;
        for (std::uint32_t g = offsets[v]; g < offsets[v + 1]; ++g) {
          if (!eligible[g]) continue;
          const double a = p[0] * unit[g][0] + p[1] * unit[g][1] + p[2] * unit[g][2];
          // Only the magnitude is used, so a candidate pointing the opposite way can still match.
          if (!(std::abs(a) >= cos_angle)) continue;
          // The score favours steps close to the end's direction and candidates that are most
          // parallel. Requiring strictly greater keeps the first candidate on a tie.
          const double score = pe * std::abs(a);
          if (!found || score > best) {
            found = true;
            best = score;
            // If g points the same way as p, the path enters g through its back end (end 1),
            // otherwise through end 0. Example: p = (1,0,0) and g = (-1,0,0) give a = -1, so the
            // link is to slot 2g.
            link[2 * f + end] = 2 * g + (a > 0.0 ? 1u : 0u);
            link_mm[2 * f + end] = s.length_mm;
          }
        }
      }
    }
  }

  // A link counts only when the far end links back to this exact end slot.
  const auto mutual = [&](std::size_t k) { return link[k] != kNoLink && link[link[k]] == k; };

  // Connected components of the mutual links, seeded in ascending fixel order.
  std::vector<double> chain_mm(nf, 0.0);
  std::vector<std::uint8_t> seen(nf, 0);
  std::vector<std::uint32_t> stack, members;
  for (std::size_t seed = 0; seed < nf; ++seed) {
    if (!eligible[seed] || seen[seed]) continue;
    members.clear();
    stack.assign(1, static_cast<std::uint32_t>(seed));
    seen[seed] = 1;
    double length = 0.0;
    while (!stack.empty()) {
      const std::uint32_t f = stack.back();
      stack.pop_back();
      members.push_back(f);
      for (std::size_t k = 2 * std::size_t{f}; k < 2 * std::size_t{f} + 2; ++k) {
        if (!mutual(k)) continue;
        // Each mutual link is reached from both of its ends. Counting it only from the lower slot
        // adds its step length once.
        if (k < link[k]) length += link_mm[k];  // each mutual link once
        const std::uint32_t g = link[k] / 2;
        if (!seen[g]) {
          seen[g] = 1;
          stack.push_back(g);
        }
      }
    }
    // Every fixel of a component carries the component's total length.
    for (std::uint32_t f : members) chain_mm[f] = length;
  }

  // Computes the metric-weighted mean chain length and the share of weight in chains of at least
  // 20 mm. Isolated eligible fixels count with length 0. With zero eligible weight, the result
  // keeps the ChainStats defaults.
  double w = 0.0, wl = 0.0, w20 = 0.0;
  for (std::size_t f = 0; f < nf; ++f) {
    if (!eligible[f]) continue;
    const double m = metric[f];
    w += m;
    wl += chain_mm[f] * m;
    if (chain_mm[f] >= 20.0) w20 += m;
  }
  ChainStats r;
  if (w > 0.0) {
    r.mean_length_mm = wl / w;
    r.weight_over_20mm = w20 / w;
  }
  return r;
}

ChainStats compute_fixel_chains(const KvfDataset& dataset, const FixelQcOptions& options) {
  const PreparedChains p = PreparedChains::make(dataset, options);
  const auto dirs = dataset.directions_view();
  return p.run(dataset.offsets_view(), dirs.data());
}

}  // namespace kvf
