/*
 * Finds ODF peaks on a triangulated sphere. The constructor turns triangle edges among the first n
 * vertices into sorted, deduplicated neighbour lists. find_peaks_into keeps positive local maxima,
 * orders them by amplitude and accepts them under a relative threshold, an angular separation and
 * a count limit. find_peaks_with_sh_into moves each accepted peak uphill on an SH function with
 * refine_with_sh, and hemisphere_adjacency folds a full-sphere mesh onto its first half.
 */
#include "kvf/sphere/peaks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

#include "kvf/base/error.hpp"
#include "kvf/sphere/odf8.hpp"

namespace kvf {

namespace {

/// Key of IEEE total order: larger key, larger float (NaN above +inf).
std::int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  // Negative floats have the sign bit set; flipping the other 31 bits reverses their order, so
  // comparing keys as signed integers matches float order across both signs.
  return bits < 0 ? (bits ^ 0x7FFFFFFF) : bits;
}

}  // namespace

SpherePeakFinder::SpherePeakFinder(std::span<const Direction> vertices, std::size_t n, std::span<const Triangle> faces,
                                   PeakParameters parameters)
    : vertices_(vertices.begin(), vertices.begin() + static_cast<std::ptrdiff_t>(std::min(n, vertices.size()))),
      parameters_(parameters),
      cos_separation_(std::cos(parameters.min_separation_deg * 0.017453292f)) {
  KVF_ASSERT(n <= vertices.size(), "peak finder: more vertices requested than the sphere has");
  std::vector<std::set<std::uint32_t>> sets(n);
  for (const Triangle& f : faces) {
    // Faces touching a vertex at or beyond n are dropped whole; the sets sort and deduplicate each
    // neighbour list.
    if (f[0] >= n || f[1] >= n || f[2] >= n) continue;
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t a = f[e], b = f[(e + 1) % 3];
      sets[a].insert(b);
      sets[b].insert(a);
    }
  }
  // Compressed layout: the neighbours of i are neighbours_[first_[i] … first_[i+1]).
  first_.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    first_[i + 1] = first_[i] + static_cast<std::uint32_t>(sets[i].size());
    neighbours_.insert(neighbours_.end(), sets[i].begin(), sets[i].end());
  }
}

SpherePeakFinder SpherePeakFinder::for_dsistudio_odf8(PeakParameters parameters) {
  return SpherePeakFinder(odf8::VERTICES_RAS(), odf8::kHemisphereCount, odf8::FACES(), parameters);
}

const SpherePeakFinder& SpherePeakFinder::shared_dsistudio_odf8() {
  // Built once on first use; concurrent first callers wait, and the finder is then shared
  // read-only.
  static const SpherePeakFinder finder = for_dsistudio_odf8(PeakParameters{5, 0.5f, 25.0f});
  return finder;
}

std::vector<Peak> SpherePeakFinder::find_peaks(std::span<const float> amplitudes) const {
  Workspace ws;
  std::vector<Peak> out;
  find_peaks_into(amplitudes, ws, out);
  return out;
}

void SpherePeakFinder::find_peaks_into(std::span<const float> A, Workspace& ws, std::vector<Peak>& out) const {
  KVF_ASSERT(A.size() == vertices_.size(), "ODF length must match number of sphere vertices");
  out.clear();
  auto& cand = ws.candidates;
  cand.clear();
  for (std::size_t i = 0; i < A.size(); ++i) {
    const float a = A[i];
    if (a <= 0.0f) continue;  // NaN passes here on purpose
    bool is_max = true;
    for (std::uint32_t j : neighbours(i)) {
      // The negated test fails on any NaN: a vertex with a NaN neighbour, or a NaN vertex with any
      // neighbour, is no maximum. Ties pass, so a plateau yields several candidates.
      if (!(a >= A[j])) {
        is_max = false;
        break;
      }
    }
    if (is_max) cand.emplace_back(a, static_cast<std::uint32_t>(i));
  }
  if (cand.empty()) return;
  // Sorts by descending amplitude, lower vertex index first on equal keys, so the order does not
  // depend on the sort's stability.
  std::sort(cand.begin(), cand.end(), [](const auto& x, const auto& y) {
    const auto kx = total_order_key(x.first), ky = total_order_key(y.first);
    return kx != ky ? kx > ky : x.second < y.second;
  });
  // Example: with relative_threshold 0.5 and a strongest candidate of 2.0, every candidate below
  // 1.0 is dropped.
  const float floor = parameters_.relative_threshold * cand.front().first;
  for (const auto& [a, i] : cand) {
    if (!(floor <= a)) continue;
    const Direction& d = vertices_[i];
    bool separated = true;
    for (const Peak& p : out) {
      const float dot = d[0] * p.direction[0] + d[1] * p.direction[1] + d[2] * p.direction[2];
      // |dot| treats a direction and its negation alike: with 25° separation (cos ≈ 0.906), a
      // candidate within 25° of an accepted peak's axis is skipped.
      if (std::abs(dot) > cos_separation_) {
        separated = false;
        break;
      }
    }
    if (!separated) continue;
    out.push_back({a, d});
    // The count is checked after the push, so at least one peak is kept even when npeaks is 0.
    if (out.size() >= parameters_.npeaks) break;
  }
}

PeakRows SpherePeakFinder::find_peaks_rows(std::span<const float> amplitudes, std::size_t rows) const {
  const std::size_t n = vertices_.size();
  KVF_ASSERT(amplitudes.size() == rows * n, "ODF rows must hold rows × vertices amplitudes");
  PeakRows out;
  // Row r's peaks are entries offsets[r] … offsets[r+1] of directions and amplitudes; the
  // workspace and peak buffer are reused across rows.
  out.offsets.reserve(rows + 1);
  out.offsets.push_back(0);
  Workspace ws;
  std::vector<Peak> peaks;
  for (std::size_t r = 0; r < rows; ++r) {
    find_peaks_into(amplitudes.subspan(r * n, n), ws, peaks);
    for (const Peak& p : peaks) {
      out.directions.push_back(p.direction);
      out.amplitudes.push_back(p.amplitude);
    }
    out.offsets.push_back(static_cast<std::uint32_t>(out.directions.size()));
  }
  return out;
}

std::pair<Direction, float> SpherePeakFinder::refine_with_sh(const Direction& direction,
                                                             std::span<const float> coefficients,
                                                             const ShBasisKind& basis) {
  double x = direction[0], y = direction[1], z = direction[2];
  const double len0 = std::sqrt(x * x + y * y + z * z);
  if (len0 > 0.0) {
    x /= len0;
    y /= len0;
    z /= len0;
  }
  // Ascends along the steepest direction in (θ, φ), using d[1] and d[2] as the gradient and
  // d[3]…d[5] as second-derivative terms, for at most 50 steps.
  for (int iter = 0; iter < 50; ++iter) {
    const double phi = std::atan2(y, x);
    const double theta = std::atan2(std::sqrt(x * x + y * y), z);
    const auto d = ShBasisKind::derivatives(basis, coefficients, theta, phi);
    const double a = d[0];
    const double g = std::sqrt(d[1] * d[1] + d[2] * d[2]);
    const double et = g > 0.0 ? d[1] / g : 0.0;
    const double ep = g > 0.0 ? d[2] / g : 0.0;
    const double curv = d[3] * et * et + d[5] * ep * ep + 2.0 * d[4] * et * ep;
    // Takes a Newton step along that direction, −slope/curvature; the absolute value is used and
    // capped at 0.2, and zero curvature takes the cap.
    double t = curv != 0.0 ? -(d[1] * et + d[2] * ep) / curv : 0.2;
    t = std::min(std::abs(t), 0.2);
    const double ct = std::cos(theta), st = std::sin(theta), cp = std::cos(phi), sp = std::sin(phi);
    // Moves along the tangent vectors (cosθcosφ, cosθsinφ, −sinθ) and (−sinφ, cosφ, 0), then
    // renormalises.
    x += ct * cp * (et * t) - sp * (ep * t);
    y += cp * (ep * t) + ct * sp * (et * t);
    z -= st * (et * t);
    const double len = std::sqrt(x * x + y * y + z * z);
    if (len > 0.0) {
      x /= len;
      y /= len;
      z /= len;
    }
    // Converged once the step is below 1e-4; the amplitude returned is the one computed before
    // this last step.
    if (t < 0.0001) {
      return {Direction{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)}, static_cast<float>(a)};
    }
  }
  // No convergence: the start, normalised in single precision, and its amplitude.
  Direction start = direction;
  const float len = std::sqrt(start[0] * start[0] + start[1] * start[1] + start[2] * start[2]);
  if (len > 0.0f) {
    for (float& v : start) v /= len;
  }
  const double phi = std::atan2(double(start[1]), double(start[0]));
  const double theta = std::atan2(std::sqrt(double(start[0]) * start[0] + double(start[1]) * start[1]), double(start[2]));
  return {start, static_cast<float>(ShBasisKind::derivatives(basis, coefficients, theta, phi)[0])};
}

std::vector<Peak> SpherePeakFinder::find_peaks_with_sh(std::span<const float> amplitudes,
                                                       std::span<const float> coefficients,
                                                       const ShBasisKind& basis) const {
  Workspace ws;
  std::vector<Peak> out;
  find_peaks_with_sh_into(amplitudes, coefficients, basis, ws, out);
  return out;
}

void SpherePeakFinder::find_peaks_with_sh_into(std::span<const float> amplitudes, std::span<const float> coefficients,
                                               const ShBasisKind& basis, Workspace& ws, std::vector<Peak>& out) const {
  find_peaks_into(amplitudes, ws, out);
  std::size_t kept = 0;
  for (const Peak& p : out) {
    // Peaks keep the order find_peaks_into gave them. Those refined to a non-positive or
    // non-finite amplitude are compacted out, and the rest are neither re-sorted nor re-tested for
    // separation.
    const auto [dir, amp] = refine_with_sh(p.direction, coefficients, basis);
    if (amp > 0.0f && std::isfinite(amp)) out[kept++] = {amp, dir};
  }
  out.resize(kept);
}

std::vector<std::vector<std::uint32_t>> hemisphere_adjacency(std::span<const Direction> vertices,
                                                             std::span<const Triangle> faces) {
  const std::size_t N = vertices.size();
  if (N < 2) return {};
  // The first N/2 vertices are taken as the hemisphere. Each later vertex folds onto the
  // first-half vertex nearest its negation (least |v_i + v_j|²), e.g. odf8 row i + 321 folds to
  // row i.
  const std::size_t h = N / 2;
  std::vector<std::uint32_t> fold(N);
  for (std::size_t i = 0; i < N; ++i) {
    if (i < h) {
      fold[i] = static_cast<std::uint32_t>(i);
      continue;
    }
    double best = INFINITY;
    std::size_t arg = 0;
    for (std::size_t j = 0; j < h; ++j) {
      double s = 0.0;
      for (int a = 0; a < 3; ++a) {
        const double v = double(vertices[i][a]) + double(vertices[j][a]);
        s += v * v;
      }
      if (s < best) {
        best = s;
        arg = j;
      }
    }
    fold[i] = static_cast<std::uint32_t>(arg);
  }
  std::vector<std::vector<std::uint32_t>> adj(h);
  for (const Triangle& f : faces) {
    if (f[0] >= N || f[1] >= N || f[2] >= N) continue;
    const std::uint32_t c[3] = {fold[f[0]], fold[f[1]], fold[f[2]]};
    for (int a = 0; a < 3; ++a) {
      for (int b = 1; b < 3; ++b) {
        const std::uint32_t other = c[(a + b) % 3];
        // Edges that fold onto one vertex are dropped; repeated pairs are kept, once per face that
        // holds them.
        if (other != c[a]) adj[c[a]].push_back(other);
      }
    }
  }
  return adj;
}

}  // namespace kvf
