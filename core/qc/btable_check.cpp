/*
 * Finds the signed axis permutation of the gradient table that gives the most continuous fibres.
 * Each of the 24 labels becomes a permutation in grid axes, moved into world coordinates by the
 * normalised grid-to-world matrix, and the directions are scored in parallel by chain length or by
 * primary coherence, with one slot per candidate. The best-scoring label wins.
 */
#include "core/qc/btable_check.hpp"

#include <cmath>
#include <vector>

#include <Eigen/Dense>
#include <tbb/parallel_for.h>

namespace taloqen::qc {

namespace {

using Mat3 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;

Mat3 to_mat(const kvf::DirTransform& t) { return Eigen::Map<const Mat3>(t.data()); }

kvf::DirTransform to_array(const Mat3& m) {
  kvf::DirTransform t{};
  Eigen::Map<Mat3>(t.data()) = m;
  return t;
}

}  // namespace

kvf::DirTransform signed_permutation(std::string_view label) {
  KVF_ASSERT(label.size() == 3 || label.size() == 5, "signed permutation: malformed label");
  kvf::DirTransform m{};
  // Row k gets a 1 in column label[k], so "021" sets (0,0), (1,2) and (2,1).
  for (std::size_t k = 0; k < 3; ++k) m[3 * k + static_cast<std::size_t>(label[k] - '0')] = 1.0;
  if (label.size() == 5) {
    // The letter after 'f' selects the row to negate: "012fy" gives row 1, which flips output axis
    // y.
    const std::size_t row = static_cast<std::size_t>(label[4] - 'x');
    for (std::size_t c = 0; c < 3; ++c) m[3 * row + c] = -m[3 * row + c];
  }
  return m;
}

GradientTableCheck check_btable(const kvf::KvfDataset& dataset, const kvf::FixelQcOptions& options,
                                kvf::CoherenceMode mode) {
  const bool chains = mode == kvf::CoherenceMode::Chains;
  std::optional<kvf::PreparedChains> prepared_chains;
  std::optional<kvf::PreparedPrimary> prepared_primary;
  // A single preparation is built before the loop and shared by all 24 candidates; exactly one of
  // the two optionals is set.
  if (chains) prepared_chains = kvf::PreparedChains::make(dataset, options);
  else prepared_primary = kvf::PreparedPrimary::make(dataset, options);

  // Candidates permute the axes of the grid; R carries grid axes into world directions.
  const kvf::GridFrame frame = kvf::GridFrame::from_header(dataset);
  Mat3 r = to_mat(frame.a);
  // Normalising the columns strips voxel sizes and leaves direction only, so r·P·r⁻¹ applies a
  // permutation of grid axes to world-space directions.
  for (int c = 0; c < 3; ++c) r.col(c) /= r.col(c).norm();
  const Mat3 r_inv = r.inverse();

  const auto offsets = dataset.offsets_view();
  const auto dirs = dataset.directions_view().data();
  std::array<std::optional<double>, kBTableLabels.size()> score;
  // Each task writes only its own score slot, so no locking is needed.
  tbb::parallel_for(std::size_t{0}, kBTableLabels.size(), [&](std::size_t i) {
    const kvf::DirTransform t = to_array(r * to_mat(signed_permutation(kBTableLabels[i])) * r_inv);
    if (chains) {
      std::vector<float> turned(dirs.size());
      // Directions are stored as flat x,y,z triples; a trailing incomplete triple would stay zero.
      for (std::size_t f = 0; f + 2 < dirs.size(); f += 3) {
        const double x = dirs[f], y = dirs[f + 1], z = dirs[f + 2];
        turned[f] = static_cast<float>(t[0] * x + t[1] * y + t[2] * z);
        turned[f + 1] = static_cast<float>(t[3] * x + t[4] * y + t[5] * z);
        turned[f + 2] = static_cast<float>(t[6] * x + t[7] * y + t[8] * z);
      }
      score[i] = prepared_chains->run(offsets, turned).mean_length_mm;
    } else {
      const kvf::PrimaryScore s = prepared_primary->score(t);
      // A zero total weight leaves the score empty, so that candidate can never be chosen.
      if (s.total_weight > 0.0) score[i] = s.coherent_weight / s.total_weight;
    }
  });

  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < score.size(); ++i)
    if (score[i] && (!best || *score[i] > *score[*best])) best = i;
  // When nothing scored, the result falls back to "012" with both lengths empty.
  const std::size_t b = best.value_or(0);
  GradientTableCheck out;
  out.best = std::string(kBTableLabels[b]);
  out.current_is_best = b == 0;
  out.current_chain_length_mm = score[0];
  out.best_chain_length_mm = score[b];
  return out;
}

}  // namespace taloqen::qc
