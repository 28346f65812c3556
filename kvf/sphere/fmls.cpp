/*
 * Segments amplitudes sampled on a vertex mesh into lobes with a watershed. Vertices are visited
 * from largest to smallest magnitude and attached to same-sign lobes among their already-labelled
 * neighbours, and a union–find over lobe records tracks merges. Per-vertex integration weights
 * scale each vertex's share of a lobe's integral and mean direction; they come from a
 * pseudo-inverse quadrature fit or fall back to uniform 4π/n. segment reuses member buffers
 * between calls and returns the positive lobes that pass the thresholds, largest integral first.
 */
#include "kvf/sphere/fmls.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <Eigen/SVD>

#include "kvf/base/error.hpp"
#include "kvf/sphere/odf8.hpp"

namespace kvf {

// B is n directions by R basis functions. The weights are the minimum-norm least-squares solution
// of Bᵀ·w = b, where b is √(4π) on the first basis function and zero elsewhere, obtained from the
// thin SVD. An empty input, a size mismatch, a non-finite entry, an SVD failure or a non-finite
// weight gives nothing.
std::optional<IntegrationWeights> IntegrationWeights::solve(std::size_t n, std::size_t R,
                                                            std::span<const float> B) {
  if (n == 0 || R == 0 || B.size() != n * R) return std::nullopt;
  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::MatrixXd Bt = Eigen::Map<const RowMajor>(B.data(), n, R).cast<double>().transpose();
  if (!Bt.allFinite()) return std::nullopt;
  Eigen::BDCSVD<Eigen::MatrixXd> svd(Bt, Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (svd.info() != Eigen::Success) return std::nullopt;
  Eigen::VectorXd b = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(R));
  b(0) = 3.5449077018110318;  // √(4π)
  // w = V·S⁺·Uᵀ·b with the cut-off applied explicitly.
  const Eigen::VectorXd& S = svd.singularValues();
  Eigen::VectorXd y = svd.matrixU().transpose() * b;
  // Singular values at or below 1e-12 are zeroed instead of inverted, which keeps the weights
  // finite for rank-deficient samplings.
  for (Eigen::Index k = 0; k < S.size(); ++k) y(k) = S(k) > 1e-12 ? y(k) / S(k) : 0.0;
  const Eigen::VectorXd w = svd.matrixV() * y;
  IntegrationWeights out;
  out.w_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.w_[i] = static_cast<float>(w(static_cast<Eigen::Index>(i)));
    if (!std::isfinite(out.w_[i])) return std::nullopt;
  }
  return out;
}

IntegrationWeights IntegrationWeights::uniform(std::size_t n) {
  IntegrationWeights out;
  // 12.566371 is 4π. n = 0 yields an empty vector, and the max only guards the division.
  out.w_.assign(n, 12.566371f / static_cast<float>(std::max<std::size_t>(n, 1)));
  return out;
}

IntegrationWeights IntegrationWeights::dsistudio_odf8_hemisphere() {
  const auto hemi = odf8::hemisphere();
  // The fit is made at degree 22 in the basis of sh2amp_cart; uniform weights are used when it
  // fails.
  const AmplitudeMatrix B = sh2amp_cart(hemi, 22);
  auto w = solve(hemi.size(), B.cols, B.values);
  return w ? std::move(*w) : uniform(hemi.size());
}

Fmls::Fmls(std::span<const Direction> vertices, std::vector<std::vector<std::uint32_t>> adjacency,
           const IntegrationWeights& weights, FmlsThresholds thresholds)
    : vertices_(vertices.begin(), vertices.end()), weights_(weights), thresholds_(thresholds) {
  KVF_ASSERT(adjacency.size() == vertices_.size(), "FMLS: one adjacency list per vertex");
  KVF_ASSERT(weights_.weights().size() == vertices_.size(), "FMLS: one weight per vertex");
  // first_ holds n + 1 offsets and nbr_ holds the concatenated lists, so vertex v's neighbours are
  // nbr_[first_[v] … first_[v+1]). Duplicates within one list are dropped: {{1, 1, 2}, {0}} packs
  // to nbr_ = {1, 2, 0} and first_ = {0, 2, 3}.
  first_.push_back(0);
  for (const auto& list : adjacency) {
    const std::size_t start = nbr_.size();
    for (std::uint32_t j : list) {
      KVF_ASSERT(j < vertices_.size(), "FMLS: adjacency index out of range");
      if (std::find(nbr_.begin() + static_cast<std::ptrdiff_t>(start), nbr_.end(), j) == nbr_.end()) nbr_.push_back(j);
    }
    first_.push_back(static_cast<std::uint32_t>(nbr_.size()));
  }
}

// The direction sum adds d or −d, whichever agrees with the current sum, weighted by |x|·w, so
// antipodal samples of one axis reinforce. The first vertex enters as −d because the dot is 0. The
// peak keeps the first vertex that reached the largest |x|.
void Fmls::add_vertex(Work& lobe, std::uint32_t v, float x, float w) const {
  lobe.vertices.push_back(v);
  const double ax = std::abs(static_cast<double>(x));
  lobe.integral += std::abs(static_cast<double>(x) * w);
  if (std::abs(x) > lobe.peak_value) {
    lobe.peak_value = std::abs(x);
    lobe.peak_vertex = v;
  }
  const Direction& d = vertices_[v];
  const double dot = lobe.sum[0] * d[0] + lobe.sum[1] * d[1] + lobe.sum[2] * d[2];
  const double s = dot > 0.0 ? 1.0 : -1.0;
  for (int a = 0; a < 3; ++a) lobe.sum[a] += s * ax * w * d[a];
}

std::vector<Lobe> Fmls::segment(std::span<const float> A) {
  const std::size_t n = vertices_.size();
  if (A.size() != n || n == 0) return {};
  samples_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(A[i]) && A[i] != 0.0f) {
      // |A| is positive and finite, so its bits order like its values.
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(std::abs(A[i]));
      // Putting ~bits in the high word makes the ascending sort run from largest to smallest |A|,
      // with ties broken by vertex index in the low word. Zero and non-finite samples never join a
      // lobe.
      samples_.push_back((static_cast<std::uint64_t>(~bits) << 32) | i);
    }
  }
  if (samples_.empty()) return {};
  std::sort(samples_.begin(), samples_.end());
  // lobe_of_ = −1 marks unlabelled vertices. lobes_ never shrinks, and live_ counts the records in
  // use for this call.
  lobe_of_.assign(n, -1);
  live_ = 0;
  deferred_.clear();
  const auto w = weights_.weights();

  auto new_lobe = [&](bool negative) -> std::uint32_t {
    if (live_ == lobes_.size()) lobes_.emplace_back();
    Work& l = lobes_[live_];
    l.vertices.clear();
    l.peak_vertex = 0;
    l.integral = 0.0;
    l.peak_value = 0.0f;
    l.sum[0] = l.sum[1] = l.sum[2] = 0.0;
    l.negative = negative;
    l.parent = static_cast<std::uint32_t>(live_);
    return static_cast<std::uint32_t>(live_++);
  };

  // Follows parent links to the root and halves the path as it goes, so later lookups are short.
  auto root = [this](std::uint32_t i) {
    while (lobes_[i].parent != i) {
      lobes_[i].parent = lobes_[lobes_[i].parent].parent;  // path halving
      i = lobes_[i].parent;
    }
    return i;
  };

  // Raw pointers for the hot loop: members would be reloaded after every store.
  const std::uint32_t* first = first_.data();
  const std::uint32_t* nbr = nbr_.data();
  std::int32_t* lobe_of = lobe_of_.data();
  for (const std::uint64_t key : samples_) {
    const auto v = static_cast<std::uint32_t>(key & 0xFFFFFFFFu);
    const float x = A[v];
    const bool negative = x < 0.0f;
    touching_.clear();
    // Re-read for every sample because new_lobe may grow lobes_ and move its storage.
    const Work* lobes = lobes_.data();
    for (std::uint32_t k = first[v], end = first[v + 1]; k < end; ++k) {
      const std::int32_t l = lobe_of[nbr[k]];
      if (l < 0) continue;
      const std::uint32_t r = lobes[l].parent == static_cast<std::uint32_t>(l) ? static_cast<std::uint32_t>(l)
                                                                              : root(static_cast<std::uint32_t>(l));
      // Lobes of opposite sign never join, so positive and negative regions grow separately.
      if (lobes[r].negative != negative) continue;
      if (std::find(touching_.begin(), touching_.end(), r) == touching_.end()) touching_.push_back(r);
    }
    // With no labelled neighbour, v is a local maximum of |A| and starts a lobe.
    if (touching_.empty()) {
      const std::uint32_t l = new_lobe(negative);
      add_vertex(lobes_[l], v, x, w[v]);
      lobe_of_[v] = static_cast<std::int32_t>(l);
    } else if (touching_.size() == 1) {
      add_vertex(lobes_[touching_[0]], v, x, w[v]);
      lobe_of_[v] = static_cast<std::int32_t>(touching_[0]);
    } else {
      const float P = lobes_[touching_.back()].peak_value;
      // A vertex that is weak relative to the last touching lobe's peak is held back. It stays
      // unlabelled, so smaller neighbours cannot bridge lobes through it. Example: with
      // merge_ratio 0.5 and P = 1.0, |x| = 0.4 is deferred and |x| = 0.6 merges.
      if (P <= 0.0f || std::abs(x) / P <= thresholds_.merge_ratio) {
        deferred_.emplace_back(v, touching_.front());
        continue;
      }
      // The lowest record index survives, and every absorbed vertex is relabelled, so lobe_of_
      // mostly holds roots and the fast path above usually skips root().
      const std::uint32_t keep = *std::min_element(touching_.begin(), touching_.end());
      Work& dst = lobes_[keep];
      for (std::uint32_t other : touching_) {
        if (other == keep) continue;
        Work& src = lobes_[other];
        dst.vertices.insert(dst.vertices.end(), src.vertices.begin(), src.vertices.end());
        for (std::uint32_t u : src.vertices) lobe_of_[u] = static_cast<std::int32_t>(keep);
        dst.integral += src.integral;
        if (src.peak_value > dst.peak_value) {
          dst.peak_value = src.peak_value;
          dst.peak_vertex = src.peak_vertex;
        }
        const double dot = dst.sum[0] * src.sum[0] + dst.sum[1] * src.sum[1] + dst.sum[2] * src.sum[2];
        const double s = dot > 0.0 ? 1.0 : -1.0;
        // Sums are added sign-aligned for the same antipodal reason as in add_vertex.
        for (int a = 0; a < 3; ++a) dst.sum[a] += s * src.sum[a];
        src.parent = keep;
        src.vertices.clear();
      }
      add_vertex(dst, v, x, w[v]);
      lobe_of_[v] = static_cast<std::int32_t>(keep);
    }
  }
  // The stored lobe may have been merged since, so the vertex joins its current root.
  for (const auto& [v, l] : deferred_) {
    const std::uint32_t r = root(l);
    add_vertex(lobes_[r], v, A[v], w[v]);
    lobe_of_[v] = static_cast<std::int32_t>(r);
  }

  std::vector<Lobe> out;
  for (std::size_t i = 0; i < live_; ++i) {
    const Work& l = lobes_[i];
    // Absorbed, negative and empty records are skipped, and the negated comparisons reject a NaN
    // integral or peak.
    if (l.parent != i || l.negative || l.vertices.empty()) continue;
    const auto integral = static_cast<float>(l.integral);
    if (!(integral >= thresholds_.min_integral) || !(l.peak_value >= thresholds_.min_peak_value)) continue;
    // The floor on the length avoids dividing by zero when the sum cancels out.
    const double len = std::max(std::sqrt(l.sum[0] * l.sum[0] + l.sum[1] * l.sum[1] + l.sum[2] * l.sum[2]), 1e-12);
    out.push_back({l.vertices, l.peak_vertex, integral, l.peak_value,
                   Direction{static_cast<float>(l.sum[0] / len), static_cast<float>(l.sum[1] / len),
                             static_cast<float>(l.sum[2] / len)}});
  }
  // The key maps float bits to an integer that orders like the float. The stable sort keeps record
  // order among equal integrals.
  std::stable_sort(out.begin(), out.end(), [](const Lobe& a, const Lobe& b) {
    auto key = [](float f) {
      const auto bits = std::bit_cast<std::int32_t>(f);
      return bits < 0 ? (bits ^ 0x7FFFFFFF) : bits;
    };
    return key(a.integral) > key(b.integral);
  });
  return out;
}

}  // namespace kvf
