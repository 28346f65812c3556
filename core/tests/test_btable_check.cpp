// The gradient-table check: its 24 candidates and the choice among them.
#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "core/qc/btable_check.hpp"
#include "kvf/container/builder.hpp"

namespace {

using namespace taloqen::qc;

TEST(BTableCheck, CandidatesAreTheTwentyFourSignedPermutations) {
  std::set<std::vector<double>> seen;
  for (std::string_view label : kBTableLabels) {
    const auto m = signed_permutation(label);
    // One ±1 per row and per column.
    for (std::size_t i = 0; i < 3; ++i) {
      int row = 0, col = 0;
      for (std::size_t j = 0; j < 3; ++j) {
        row += m[3 * i + j] != 0;
        col += m[3 * j + i] != 0;
        EXPECT_TRUE(m[3 * i + j] == 0 || std::abs(m[3 * i + j]) == 1);
      }
      EXPECT_EQ(row, 1);
      EXPECT_EQ(col, 1);
    }
    seen.insert(std::vector<double>(m.begin(), m.end()));
  }
  EXPECT_EQ(seen.size(), 24u);
  // "102fx": output x takes input y and is negated; output y takes input x.
  EXPECT_EQ(signed_permutation("102fx"), (kvf::DirTransform{0, -1, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(signed_permutation("012"), kvf::kIdentityTransform);
}

/// A line of voxels along y, one voxel thick, every direction along `dir`.
kvf::KvfDataset line(std::array<float, 3> dir) {
  kvf::KvfBuilder b({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, 12, 1}, std::vector<std::uint8_t>(12, 1));
  std::vector<float> metric;
  for (int i = 0; i < 12; ++i) {
    b.directions.push_back(dir);
    metric.push_back(1.0f);
    b.offsets.push_back(static_cast<std::uint32_t>(metric.size()));
  }
  b.set_dpf_data("amplitude", kvf::DataArray::from_vector(std::move(metric), 1));
  return std::move(b).finalize();
}

TEST(BTableCheck, BothModesUndoASwappedTable) {
  const kvf::FixelQcOptions options{std::nullopt, kvf::ThresholdSpec::quantile(0.0f), 15.0f};
  // Directions along x on a line along y, as a table with x and y swapped gives: "102" is
  // the first candidate carrying x to y ("201" scores the same and loses the tie).
  const auto swapped = line({1, 0, 0});
  const auto chains = check_btable(swapped, options, kvf::CoherenceMode::Chains);
  EXPECT_EQ(chains.best, "102");
  EXPECT_FALSE(chains.current_is_best);
  EXPECT_EQ(chains.current_chain_length_mm, 0.0);
  EXPECT_EQ(chains.best_chain_length_mm, 11.0);
  const auto coherence = check_btable(swapped, options, kvf::CoherenceMode::Coherence);
  EXPECT_EQ(coherence.best, "102");
  EXPECT_EQ(coherence.current_chain_length_mm, 0.0);
  EXPECT_EQ(coherence.best_chain_length_mm, 1.0);

  const auto right = check_btable(line({0, -1, 0}), options, kvf::CoherenceMode::Chains);
  EXPECT_EQ(right.best, "012");
  EXPECT_TRUE(right.current_is_best);
  EXPECT_EQ(right.current_chain_length_mm, 11.0);

  // Nothing eligible: no candidate has a score and the table as used stands.
  const kvf::FixelQcOptions none{std::nullopt, kvf::ThresholdSpec::fixed(2.0f), 15.0f};
  const auto empty = check_btable(swapped, none, kvf::CoherenceMode::Chains);
  EXPECT_EQ(empty.best, "012");
  EXPECT_TRUE(empty.current_is_best);
  EXPECT_EQ(empty.current_chain_length_mm, std::nullopt);
  EXPECT_EQ(empty.best_chain_length_mm, std::nullopt);
}

}  // namespace
