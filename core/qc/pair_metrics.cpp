/*
 * Chooses which volume pairs the q-space metrics use and turns their correlations into NDC and
 * contrast ratio. plan_qspace finds neighbour pairs and, for a volume that has both a neighbour
 * and a contrast partner, a triple. evaluate flattens the neighbour pairs and then two pairs per
 * triple into one list for pair_correlations, and metrics_from reads each result back by that same
 * position.
 */
#include "core/qc/pair_metrics.hpp"

#include <algorithm>
#include <map>

namespace taloqen::qc {

std::vector<std::size_t> QspacePlan::volumes() const {
  std::vector<std::size_t> v;
  for (auto [a, b] : neighbors) {
    v.push_back(a);
    v.push_back(b);
  }
  for (const auto& t : triples) v.insert(v.end(), t.begin(), t.end());
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

QspacePlan plan_qspace(const GradientTable& table, double b0_threshold) {
  QspacePlan plan;
  plan.neighbors = find_qspace_neighbors(table, b0_threshold);
  // std::map keeps the first neighbour of a volume listed twice, and a contrast pair whose first
  // volume has no neighbour gets no triple: neighbours (0,3),(2,5) and contrast pairs (0,7),(1,4)
  // give only the triple (0,3,7).
  std::map<std::size_t, std::size_t> neighbor_of(plan.neighbors.begin(), plan.neighbors.end());
  for (auto [i, k] : find_qspace_contrast(table, b0_threshold)) {
    const auto it = neighbor_of.find(i);
    if (it != neighbor_of.end()) plan.triples.push_back({i, it->second, k});
  }
  return plan;
}

namespace {

PairMetrics metrics_from(const QspacePlan& plan, const std::vector<double>& r, bool with_contrast) {
  PairMetrics out;
  const std::size_t nn = plan.neighbors.size();
  if (nn > 0) {
    double s = 0.0;
    for (std::size_t p = 0; p < nn; ++p) s += r[p];
    out.ndc = s / static_cast<double>(nn);
  }
  const std::size_t nt = plan.triples.size();
  if (with_contrast && nt > 0) {
    double snb = 0.0, sct = 0.0;
    for (std::size_t t = 0; t < nt; ++t) {
      snb += r[nn + 2 * t];
      sct += r[nn + 2 * t + 1];
    }
    // r[nn + 2t] is triple t's neighbour pair and r[nn + 2t + 1] its contrast pair, so this is the
    // mean neighbour correlation over the mean contrast correlation.
    out.contrast_ratio = (snb / static_cast<double>(nt)) / (sct / static_cast<double>(nt));
  }
  return out;
}

}  // namespace

PairMetricSets evaluate(const QspacePlan& plan, const Series& series, bool with_all, const std::uint8_t* mask,
                        bool with_contrast, const VolumeMeans* means) {
  PairList pairs = plan.neighbors;
  if (with_contrast)
    for (const auto& t : plan.triples) {
      pairs.emplace_back(t[0], t[1]);
      pairs.emplace_back(t[0], t[2]);
    }
  const PairCorrelations r = pair_correlations(series, with_all, mask, pairs, means);
  PairMetricSets out;
  if (with_all) out.all = metrics_from(plan, r.all, with_contrast);
  if (mask) out.masked = metrics_from(plan, r.kept, with_contrast);
  return out;
}

}  // namespace taloqen::qc
