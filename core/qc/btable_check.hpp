#pragma once
// The gradient-table check: a permuted or flipped gradient table turns every fitted direction
// by the same signed axis permutation, which tears apart fibre continuity. Each of the 24
// signed permutations is applied to the directions and scored; the one that gives the most
// continuous fibres names the table that should have been used ("012" is the table as used).
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "kvf/qc/coherence.hpp"

namespace taloqen::qc {

/// The candidates in evaluation order: digits d0 d1 d2 pick, for output axis k, input axis
/// dk; a suffix "fx"/"fy"/"fz" negates that output axis. Axes are those of the dataset grid.
inline constexpr std::array<std::string_view, 24> kBTableLabels = {
    "012", "012fx", "012fy", "012fz", "021", "021fx", "021fy", "021fz", "102", "102fx", "102fy", "102fz",
    "120", "120fx", "120fy", "120fz", "210", "210fx", "210fy", "210fz", "201", "201fx", "201fy", "201fz"};

/// The signed permutation matrix of a label (row-major).
kvf::DirTransform signed_permutation(std::string_view label);

struct GradientTableCheck {
  std::string best = "012";
  bool current_is_best = true;
  std::optional<double> current_chain_length_mm;
  std::optional<double> best_chain_length_mm;
};

/// Scores every candidate on one preparation (chains: weighted mean chain length; coherence:
/// primary coherence); ties keep the earlier candidate. Throws kvf::KvfError.
GradientTableCheck check_btable(const kvf::KvfDataset& dataset, const kvf::FixelQcOptions& options,
                                kvf::CoherenceMode mode);

}  // namespace taloqen::qc
