/*
 * Holds a series' b-values, directions and diffusion timing: make checks the lengths and takes Δ
 * and δ from the caller or estimates them from the largest b-value, qval turns a b-value into q
 * through τ = Δ − δ/3, and shells splits the volumes into a b=0 group plus diffusion shells by a
 * tolerance.
 */
#include "core/acquisition/gradient_table.hpp"

#include <algorithm>
#include <cmath>

#include "core/error.hpp"
#include "kvf/base/constants.hpp"
#include "kvf/base/message.hpp"

namespace taloqen {

const char* to_string(DeltaSource s) {
  // Any value other than UserSupplied maps to the estimated label.
  return s == DeltaSource::UserSupplied ? "user_supplied" : "estimated_tortoise";
}

const char* to_string(BvecFrame f) { return f == BvecFrame::ImageAxis ? "image-axis" : "world-ras"; }

BvecFrame bvec_frame_from(std::string_view text) {
  // Exact, case-sensitive match.
  if (text == "image-axis") return BvecFrame::ImageAxis;
  if (text == "world-ras") return BvecFrame::WorldRas;
  throw TaloqenError::other(
      kvf::message("bvec_frame must be 'image-axis' or 'world-ras', got {}", kvf::quoted(std::string(text))));
}

GradientTable GradientTable::make(std::vector<double> bvals, std::vector<Vec3> bvecs,
                                  std::optional<double> big_delta, std::optional<double> small_delta,
                                  std::optional<double> g_max) {
  if (bvals.size() != bvecs.size()) {
    throw TaloqenError::dimension(
        kvf::message("bvals ({}) and bvecs ({}) must have the same length", bvals.size(), bvecs.size()));
  }
  GradientTable t;
  t.bvals = std::move(bvals);
  t.bvecs = std::move(bvecs);
  // A lone Δ or δ is discarded; both are then estimated.
  if (big_delta && small_delta) {
    t.big_delta = *big_delta;
    t.small_delta = *small_delta;
    t.delta_source = DeltaSource::UserSupplied;
  } else {
    // Shortest pulse timing that reaches b_max at amplitude G with Δ = 3δ.
    const double G = g_max.value_or(kDefaultGmax);
    double b_max = 0.0;
    // NaN b-values are skipped so they cannot poison the maximum.
    for (double b : t.bvals)
      if (!std::isnan(b) && b > b_max) b_max = b;
    // Without any positive b-value the timings fall back to fixed values of 0.003 s and 0.001 s.
    if (t.bvals.empty() || b_max <= 0.0) {
      t.big_delta = 0.003;
      t.small_delta = 0.001;
    } else {
      const double gamma = 267515320.0;
      const double x = b_max / gamma / gamma / G / G * 0.5 * 1e6;
      const double d = std::pow(x, 0.3333333333333333);
      // The millisecond step round-trips, so δ = d and Δ = 3d seconds, keeping Δ = 3δ.
      const double ms = d * 1000.0;
      t.big_delta = ms * 3.0 * 0.001;
      t.small_delta = ms * 0.001;
    }
    t.delta_source = DeltaSource::EstimatedTortoise;
  }
  t.b0_threshold = kDefaultB0Threshold;
  return t;
}

double GradientTable::qval(std::size_t i) const {
  const double b = bvals[i];
  // Returning here also keeps b=0 volumes away from the square root and the division by τ.
  if (b <= b0_threshold) return 0.0;
  return std::sqrt(b / (kvf::kFourPiSquared * tau()));
}

std::vector<Shell> GradientTable::shells(double tolerance) const {
  Shell b0;
  std::vector<Shell> dw;
  for (std::size_t v = 0; v < bvals.size(); ++v) {
    const double b = bvals[v];
    if (b <= b0_threshold) {
      b0.indices.push_back(static_cast<std::uint32_t>(v));
      continue;
    }
    bool joined = false;
    for (Shell& s : dw) {
      // The first shell within tolerance of its running mean wins, so grouping depends on volume
      // order; e.g. with tolerance 50, b = 1000 then 1020 give one shell of mean (1020 + 1000·1)/2
      // = 1010.
      if (std::abs(s.bval - b) <= tolerance) {
        const double c = static_cast<double>(s.indices.size());
        s.bval = (b + s.bval * c) / (c + 1.0);
        s.indices.push_back(static_cast<std::uint32_t>(v));
        joined = true;
        break;
      }
    }
    if (!joined) dw.push_back(Shell{{static_cast<std::uint32_t>(v)}, b});
  }
  // Ascending means; NaN shells after every number and, being equivalent among themselves,
  // in creation order. Plain `<` would not be a strict weak ordering once a NaN is present.
  std::stable_sort(dw.begin(), dw.end(), [](const Shell& a, const Shell& b) {
    if (std::isnan(a.bval)) return false;
    return std::isnan(b.bval) || a.bval < b.bval;
  });
  std::vector<Shell> out;
  // The b=0 group is emitted only when some volume is at or below the threshold.
  if (!b0.indices.empty()) out.push_back(std::move(b0));
  for (Shell& s : dw) out.push_back(std::move(s));
  return out;
}

}  // namespace taloqen
