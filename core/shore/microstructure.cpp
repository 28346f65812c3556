/*
 * Turns fitted SHORE coefficient volumes into six scalar maps (RTOP, RTAP, RTPP, MSD, QIV, NG)
 * and, on request, outlier rejection and display statistics. make_weights reduces the basis once
 * to weight tables; the block kernels then evaluate the mask voxels of each grid block into a
 * double scratch, which is scaled into float maps. reference_scalars repeats the same sums for one
 * voxel in double precision and serves the single-voxel functions. After the maps are filled, each
 * scalar is rejected by a p99 rule and summarised independently, and the diagnostic lines are
 * collected and printed in one fixed order.
 */
#include "core/shore/microstructure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "core/error.hpp"
#include "core/shore/kernels/microstructure_kernel.hpp"
#include "core/shore/math.hpp"
#include "kvf/base/constants.hpp"
#include "kvf/base/message.hpp"

namespace taloqen {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kSixteenPi = 50.26548245743669;
constexpr double kEightPiPow6 = 7691.113548602434;
constexpr double kSixSqrtTwoPi = 15.039769647786002;

// (−1)^k, without pow.
double sign_pow(std::uint32_t k) { return k % 2 == 0 ? 1.0 : -1.0; }

// Generalised Laguerre L_n^{(1/2)}(0) for n = 0 … N.
std::vector<double> laguerre_half_at_zero(std::uint32_t n_max) {
  // Three-term recurrence in k at x = 0; l[1] = 1.5 seeds it, and n_max = 0 leaves a single entry.
  // Example: l[2] = (1.5·3.5 − 1·1.5)/2 = 1.875.
  std::vector<double> l(n_max + 1);
  l[0] = 1.0;
  if (n_max >= 1) l[1] = 1.5;
  for (std::uint32_t k = 1; k < n_max; ++k)
    l[k + 1] = (l[k] * (2.0 * k + 1.5) - l[k - 1] * (k + 0.5)) / (k + 1.0);
  return l;
}

// Everything that depends only on the basis, so that a voxel costs a few dot products.
struct ScalarWeights {
  microstructure_kernel::RadialWeights radial;  // E0, RTOP, MSD, QIV
  microstructure_kernel::AxialWeights axial;    // RTAP, RTPP
};

// Radial tables hold one entry per radial order n = 0 … N, each read at the offset of that order's
// l = 0 coefficient; axial tables hold one entry per coefficient, with the RTAP and RTPP weights
// only at the last coefficient of each (n, l) block.
ScalarWeights make_weights(const ScalarBasisInfo& info) {
  ScalarWeights w;
  const double zeta = info.zeta;
  const double z15 = std::pow(zeta, 1.5);
  const std::uint32_t N = info.radial_order;
  const std::vector<double> lag = laguerre_half_at_zero(N);
  microstructure_kernel::RadialWeights& r = w.radial;
  r.k = info.indices.size();
  // An order with no l = 0 block keeps offset 0.
  r.offset.assign(N + 1, 0);
  for (const NlBlock& b : info.blocks)
    if (b.l == 0) r.offset[b.n] = b.offset;
  for (std::uint32_t n = 0; n <= N; ++n) {
    const double fact = math::factorial(n);
    const double g = math::gamma(n + 1.5);
    const double kappa = std::sqrt(2.0 * fact / (z15 * g));
    // Terminates because a = −n. Example n = 1: 1 + (−1)(2.5)/(1.5·1)·2 = −7/3.
    const double f = math::hyp2f1_at_two(-static_cast<double>(n), 2.5, 1.5);
    r.e0.push_back(kappa * lag[n] * kShoreY00);
    r.rtop.push_back(sign_pow(n) * std::sqrt(kSixteenPi * z15 * g / fact));
    r.msd.push_back(sign_pow(n) * std::sqrt(9.0 * g / (kEightPiPow6 * std::pow(zeta, 3.5) * fact)) * f);
    r.qiv.push_back(kappa * g / fact * f);
  }
  r.qiv_scale = kSixSqrtTwoPi * std::pow(zeta, 2.5);

  // Angular values of every even degree ≤ N, one after the other.
  microstructure_kernel::AxialWeights& a = w.axial;
  a.k = info.indices.size();
  // Even degrees only; l_max ends at the largest even l ≤ N and degree_offset[l / 2] is where
  // degree l's 2l + 1 values start. Example N = 4: offsets 0, 1, 6 and sh_size 15.
  for (std::uint32_t l = 0; l <= N; l += 2) {
    a.degree_offset.push_back(a.sh_size);
    a.sh_size += 2 * l + 1;
    a.l_max = l;
  }
  // One row per even degree, l_max + 1 columns indexed by m; entries with m > l stay 0.
  a.sh_norm.assign(a.degree_offset.size() * (a.l_max + 1), 0.0);
  for (std::uint32_t l = 0; l <= a.l_max; l += 2)
    for (std::uint32_t m = 0; m <= l; ++m)
      a.sh_norm[l / 2 * (a.l_max + 1) + m] =
          (m > 0 ? kvf::kSqrt2 : 1.0) *
          std::sqrt((2.0 * l + 1.0) / kvf::kFourPi * math::factorial(l - m) / math::factorial(l + m));
  a.sh_index.assign(a.k, 0);
  a.block_end.assign(a.k, 0);
  a.rtap.assign(a.k, 0.0);
  a.rtpp.assign(a.k, 0.0);
  for (const NlBlock& b : info.blocks) {
    const std::uint32_t n = b.n, l = b.l;
    const double gn = math::gamma(n + 1.5);
    double t = 0.0;
    // Sum over i = 0 … n − l; the unsigned n − l assumes l ≤ n for every block.
    for (std::uint32_t i = 0; i <= n - l; ++i) {
      const double e = (l + 1) / 2.0 + i;
      t += sign_pow(i) * gn / (math::factorial(n - l - i) * math::gamma(l + i + 1.5)) * math::gamma(e) *
           std::pow(2.0, e) / math::factorial(i);
    }
    const double wnl =
        sign_pow(l / 2) * std::sqrt(2.0 * kvf::kPi * z15 * gn / (std::pow(2.0, l) * math::factorial(n - l)));
    const double ta = sign_pow(n - l) * std::pow(2.0, -(l + 3.0) / 2.0) * (2.0 / kvf::kPi) * t;
    const double tb = std::pow(-0.5, l / 2) / std::sqrt(kvf::kPi) * t;
    // The block's 2l + 1 coefficients map in order onto degree l's 2l + 1 angular values.
    for (std::size_t m = 0; m < b.size; ++m) a.sh_index[b.offset + m] = a.degree_offset[l / 2] + m;
    const std::size_t last = b.offset + b.size - 1;
    // Marks where the kernels and reference_scalars close a block's running sum and apply its
    // weights.
    a.block_end[last] = 1;
    // A zero numerator gives a weight of exactly 0, and both evaluation paths then skip that
    // block's product.
    a.rtap[last] = ta == 0.0 ? 0.0 : 4.0 * kvf::kPi * kvf::kPi * zeta * ta / wnl;
    a.rtpp[last] = tb == 0.0 ? 0.0 : 2.0 * kvf::kPi * std::sqrt(zeta) * tb / wnl;
  }
  return w;
}

double clamp_nonnegative(double v) { return v > 0.0 ? v : 0.0; }  // NaN → 0

// The six scalars of one voxel of double coefficients, native units: the reference forms.
std::array<double, 6> reference_scalars(std::span<const double> c, const ScalarBasisInfo& info,
                                        const std::optional<std::array<double, 3>>& direction) {
  KVF_ASSERT(c.size() == info.indices.size(), "microstructure: coefficient count does not match the basis");
  const ScalarWeights w = make_weights(info);
  const microstructure_kernel::RadialWeights& r = w.radial;
  std::array<double, 6> out;
  out.fill(kNaN);
  double e0 = 0.0;
  // Same order of sums as the block kernel's E0.
  for (std::size_t n = 0; n < r.e0.size(); ++n) e0 += r.e0[n] * c[r.offset[n]];
  // E0 of 0 or not finite leaves all six scalars NaN, as the kernel's `usable` mask does.
  if (e0 == 0.0 || !std::isfinite(e0)) return out;
  const double inv = 1.0 / e0;
  double s_rtop = 0.0, s_msd = 0.0, s_qiv = 0.0;
  for (std::size_t n = 0; n < r.e0.size(); ++n) {
    const double cn = c[r.offset[n]] * inv;
    s_rtop += r.rtop[n] * cn;
    s_msd += r.msd[n] * cn;
    s_qiv += r.qiv[n] * cn;
  }
  out[kRtop] = clamp_nonnegative(s_rtop);
  out[kMsd] = clamp_nonnegative(s_msd);
  const double v = r.qiv_scale * s_qiv;
  // QIV is 1/v only for a positive, finite v; otherwise NaN.
  out[kQiv] = (v > 0.0 && std::isfinite(v)) ? 1.0 / v : kNaN;
  double ss = 0.0;
  for (double x : c) ss += x * x;
  // Example c = (3, 4): ss = 25, 1 − 9/25 = 0.64, NG = 0.8. The max guards a rounding result below
  // 0.
  out[kNg] = ss == 0.0 ? 0.0 : std::sqrt(std::max(1.0 - c[0] * c[0] / ss, 0.0));
  if (direction) {
    // Along u = d/|d| with the basis's own angular values; NaN for a length of 0 or not finite.
    const auto& d = *direction;
    const double len2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    if (len2 > 0.0 && std::isfinite(len2)) {
      const microstructure_kernel::AxialWeights& a = w.axial;
      const double len = std::sqrt(len2);
      // The clamp keeps acos in its domain when rounding puts d[2]/len just outside [−1, 1].
      const double phi = std::atan2(d[1] / len, d[0] / len), theta = std::acos(std::clamp(d[2] / len, -1.0, 1.0));
      std::vector<double> sh(a.sh_size);
      for (std::uint32_t l = 0; l <= a.l_max; l += 2)
        brainsuite_sh_block_into(l, phi, theta, sh.data() + a.degree_offset[l / 2]);
      double ra = 0.0, rp = 0.0, sum = 0.0;
      for (std::size_t k = 0; k < c.size(); ++k) {
        // Same per-coefficient order as the kernel's `take`, so both paths add in the same
        // sequence.
        sum += c[k] * inv * sh[a.sh_index[k]];
        if (!a.block_end[k]) continue;
        if (a.rtap[k] != 0.0) ra += a.rtap[k] * sum;
        if (a.rtpp[k] != 0.0) rp += a.rtpp[k] * sum;
        sum = 0.0;
      }
      out[kRtap] = clamp_nonnegative(ra);
      out[kRtpp] = clamp_nonnegative(rp);
    }
  }
  return out;
}

// "3.246e-3": three decimals, the exponent without sign padding or leading zeros.
std::string sci3(double v) {
  // Example: 0.003246 formats as "3.246e-03", and stoi("-03") = −3 gives "3.246e-3"; "1.000e+05"
  // becomes "1.000e5".
  std::string s = fmt::format("{:.3e}", v);
  const std::size_t e = s.find('e');
  // Non-finite values format without an 'e' and are returned as they are.
  if (e == std::string::npos) return s;
  const int exponent = std::stoi(s.substr(e + 1));
  return s.substr(0, e + 1) + std::to_string(exponent);
}

// Index ⌊q·w + 0.5⌋ capped at w of the ascending order of values[0 … w].
std::size_t rank_index(double q, std::size_t w) {
  // Example q = 0.99, w = 99: ⌊98.01 + 0.5⌋ = 98. The cap at w keeps q above 1 in range.
  return std::min(static_cast<std::size_t>(std::floor(q * static_cast<double>(w) + 0.5)), w);
}

// One scalar's values: v[i] counts where keep[i] ≠ 0 (every i without `keep`) and v[i] is finite.
struct Column {
  float* v;
  const std::uint8_t* keep;
  std::size_t size;
  bool counts(std::size_t i) const { return (keep == nullptr || keep[i] != 0) && std::isfinite(v[i]); }
};

// The counted values, in order of position.
void gather(const Column& col, std::vector<float>& out) {
  // Cleared first, so a reused buffer holds only this column's values.
  out.clear();
  for (std::size_t i = 0; i < col.size; ++i)
    if (col.counts(i)) out.push_back(col.v[i]);
}

struct RankedValue {
  std::size_t count = 0;  // of counted values
  float value = 0.0f;     // of rank rank_index(q, count − 1)
  float max = 0.0f;
};

// The value of rank ⌊q·(n − 1) + 0.5⌋ among the n counted values in ascending order, n and
// the largest; nothing when no value counts. A strided sample brackets the rank between two
// of its values; one pass counts the values below the bracket and keeps the few inside it, and
// only those are selected from. A bracket that missed the rank falls back to selecting from all
// values. Exact either way: the sample decides the cost, never the result.
std::optional<RankedValue> ranked_value(const Column& col, double q, simd::Isa isa) {
  // Example: a column of 1 000 000 values gives step 976 and about 1024 sampled positions starting
  // at 488; a column below 1024 values is sampled whole. Fewer than 64 counted samples go straight
  // to the full selection.
  constexpr std::size_t kSample = 1024, kMinSample = 64;
  RankedValue out;
  std::vector<float> sample;
  const std::size_t step = std::max<std::size_t>(col.size / kSample, 1);
  for (std::size_t i = step / 2; i < col.size; i += step)
    if (col.counts(i)) sample.push_back(col.v[i]);
  if (sample.size() >= kMinSample) {
    const double m = static_cast<double>(sample.size());
    // Example m = 1024, q = 0.99: at ≈ 1012.8, margin ≈ 4·3.18 + 2 ≈ 14.7; at + margin exceeds
    // 1023, so hi is +∞, and lo is the sample's value of rank 998.
    const double at = q * (m - 1.0), margin = 4.0 * std::sqrt(m * q * (1.0 - q)) + 2.0;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    auto sample_at = [&](double rank) {
      // Each call reorders the sample around its rank; the two calls read their values before the
      // sample is reused.
      const auto it = sample.begin() + static_cast<std::ptrdiff_t>(rank);
      std::nth_element(sample.begin(), it, sample.end());
      return *it;
    };
    const float lo = at - margin < 0.0 ? -kInf : sample_at(std::floor(at - margin));
    const float hi = at + margin > m - 1.0 ? kInf : sample_at(std::ceil(at + margin));
    // The sample's storage is cleared and refilled with the counted values lying between lo and
    // hi.
    std::vector<float>& inside = sample;  // reused
    inside.clear();
    // About three margins' share of the column, plus slack, to limit reallocation while the scan
    // appends.
    inside.reserve(static_cast<std::size_t>(3.0 * margin / m * static_cast<double>(col.size)) + 64);
    microstructure_kernel::BracketScan scan;
    // Fills count (all counted values), below (those under lo), inside (those from lo to hi) and
    // max_above (the largest above hi).
    microstructure_kernel::scan_bracket(isa, col.v, col.keep, col.size, lo, hi, scan, inside);
    out.count = scan.count;  // at least the sample's, so never 0
    const std::size_t k = rank_index(q, scan.count - 1);
    // The rank lies among the values kept inside: it is the (k − below)-th of them in ascending
    // order, so only they need selecting.
    if (k >= scan.below && k - scan.below < inside.size()) {
      // With values above hi their largest is the maximum; otherwise the largest kept value, which
      // exists because inside is non-empty here.
      out.max = scan.count > scan.below + inside.size() ? scan.max_above
                                                          : *std::max_element(inside.begin(), inside.end());
      const auto at_k = inside.begin() + static_cast<std::ptrdiff_t>(k - scan.below);
      std::nth_element(inside.begin(), at_k, inside.end());
      out.value = *at_k;
      return out;
    }
  }
  // Bracket missed the rank, or the sample was too small: exact selection from every counted
  // value.
  std::vector<float> all;
  gather(col, all);
  if (all.empty()) return std::nullopt;
  out.count = all.size();
  out.max = *std::max_element(all.begin(), all.end());
  const auto at_k = all.begin() + static_cast<std::ptrdiff_t>(rank_index(q, all.size() - 1));
  std::nth_element(all.begin(), at_k, all.end());
  out.value = *at_k;
  return out;
}

// Rejection by the p99 rule (see `reject_outliers`).
ScalarOutlierStat reject_column(const Column& col, float factor, simd::Isa isa) {
  // Example: p99 = 2e-3 with factor 10 gives threshold 2e-2; only counted values strictly above it
  // become NaN, and later passes no longer count them. No counted value leaves the stat at its
  // defaults.
  ScalarOutlierStat st;
  const std::optional<RankedValue> p99 = ranked_value(col, 0.99, isa);
  if (!p99) return st;
  st.finite_count_before = p99->count;
  const float threshold = p99->value * factor;
  // When even the largest value is below the threshold, the second pass over the column is
  // skipped.
  if (p99->max > threshold)
    for (std::size_t i = 0; i < col.size; ++i)
      if (col.counts(i) && col.v[i] > threshold) {
        col.v[i] = std::numeric_limits<float>::quiet_NaN();
        ++st.rejected_count;
      }
  st.threshold = threshold;
  st.p99 = p99->value;
  return st;
}

// Display ranks of finite values `f` (reordered).
std::optional<ScalarDisplayStat> describe(std::vector<float>& f, bool unit_interval) {
  // Every rank below comes from rank_index and rises with q, so each selection works on the part
  // right of the previous one without disturbing it. Example: one value gives w = 0 and every rank
  // 0.
  if (f.empty()) return std::nullopt;
  // Ascending ranks by successive selections, each on the part right of the previous rank.
  const std::size_t w = f.size() - 1;
  std::size_t lo = 0;
  auto at_rank = [&](std::size_t k) {
    std::nth_element(f.begin() + static_cast<std::ptrdiff_t>(lo), f.begin() + static_cast<std::ptrdiff_t>(k), f.end());
    lo = k;
    return f[k];
  };
  ScalarDisplayStat st;
  st.finite_count = f.size();
  st.min = at_rank(0);
  st.median = at_rank(rank_index(0.5, w));
  st.p95 = at_rank(rank_index(0.95, w));
  st.p99 = at_rank(rank_index(0.99, w));
  st.max = at_rank(w);
  // For NG the suggested colormap top is capped at 1.
  st.suggested_max = unit_interval ? std::min(*st.p99, 1.0f) : *st.p99;
  return st;
}

// Rejection and display statistics of one scalar; their diagnostic lines go to `reject_lines`
// and `stat_lines`.
void reject_and_describe(std::size_t which, const Column& col, const MicrostructureOptions& opt, simd::Isa isa,
                         std::size_t n_mask, std::optional<ScalarOutlierStat>& report,
                         std::optional<ScalarDisplayStat>& display, std::string& reject_lines,
                         std::string& stat_lines) {
  const std::string name = kMicrostructureNames[which];
  if (opt.outlier_factor) {
    const ScalarOutlierStat st = reject_column(col, *opt.outlier_factor, isa);
    // An unset p99 means no value counted, so there is no percentage to report.
    if (!opt.quiet && !st.p99) {
      reject_lines += kvf::message(
          "[microstructure] {}: no finite values (e.g. RTAP/RTPP without peaks); skipped rejection\n", name);
    } else if (!opt.quiet) {
      // finite_count_before is at least 1 here, so the division is defined.
      const double pct = 100.0 * static_cast<double>(st.rejected_count) / static_cast<double>(st.finite_count_before);
      reject_lines += kvf::message("[microstructure] {}: rejected {}/{} ({}%) as fit failures above {} ({}× p99={})\n",
                                   name, st.rejected_count, st.finite_count_before, fmt::format("{:.3f}", pct),
                                   sci3(*st.threshold), fmt::format("{}", *opt.outlier_factor), sci3(*st.p99));
    }
    report = st;
  }
  if (!opt.statistics) return;
  std::vector<float> finite;
  // Gathered after rejection, so rejected values are excluded from the statistics.
  gather(col, finite);
  display = describe(finite, which == kNg);
  if (opt.quiet) return;
  if (!display) {
    stat_lines += kvf::message("[microstructure] {}: no finite values (e.g. RTAP/RTPP without peaks)\n", name);
  } else {
    stat_lines += kvf::message("[microstructure] {}: median={} p99={} max={} (suggested colormap [0, {}]; finite {}/{})\n",
                               name, sci3(*display->median), sci3(*display->p99), sci3(*display->max),
                               sci3(*display->p99), display->finite_count, n_mask);
  }
}

}  // namespace

ScalarOutlierStat reject_outliers(std::vector<float>& values, float factor) {
  // A plain vector has no keep mask: every finite value counts.
  return reject_column({values.data(), nullptr, values.size()}, factor, simd::best_isa());
}

std::optional<ScalarDisplayStat> display_statistics(const std::vector<float>& values, bool unit_interval) {
  // Copies the finite values so the caller's vector keeps its order.
  std::vector<float> f;
  for (float x : values)
    if (std::isfinite(x)) f.push_back(x);
  return describe(f, unit_interval);
}

MicrostructureUnits parse_microstructure_units(std::string_view text) {
  if (text == "um") return MicrostructureUnits::Micrometres;
  if (text == "mm") return MicrostructureUnits::Millimetres;
  throw TaloqenError::other(kvf::message("units must be 'um' or 'mm', got {}", text));
}

ScalarBasisInfo ScalarBasisInfo::from_basis(const ShoreBasis& basis) {
  ScalarBasisInfo info;
  info.radial_order = basis.radial_order();
  info.zeta = basis.zeta();
  info.indices = basis.indices();
  // Assumes indices run in consecutive groups of 2l + 1 sharing n and l; each block takes (n, l)
  // from its first index. Example: an l = 2 index opens a block of 5 and k jumps by 5.
  for (std::size_t k = 0; k < info.indices.size();) {
    const ShoreIndex& ix = info.indices[k];
    const std::size_t size = 2 * static_cast<std::size_t>(ix.l) + 1;
    info.blocks.push_back({k, size, ix.n, ix.l});
    k += size;
  }
  return info;
}

// The same E0 sum as reference_scalars, returned without the zero or finiteness check.
double predict_e0(std::span<const double> c, const ScalarBasisInfo& info) {
  KVF_ASSERT(c.size() == info.indices.size(), "microstructure: coefficient count does not match the basis");
  const ScalarWeights w = make_weights(info);
  double e0 = 0.0;
  for (std::size_t n = 0; n < w.radial.e0.size(); ++n) e0 += w.radial.e0[n] * c[w.radial.offset[n]];
  return e0;
}

// Each single-scalar form runs the full reference evaluation, weights included, and keeps one
// entry.
double rtop(std::span<const double> c, const ScalarBasisInfo& info) { return reference_scalars(c, info, {})[kRtop]; }
double msd(std::span<const double> c, const ScalarBasisInfo& info) { return reference_scalars(c, info, {})[kMsd]; }
double qiv(std::span<const double> c, const ScalarBasisInfo& info) { return reference_scalars(c, info, {})[kQiv]; }
double ng(std::span<const double> c, const ScalarBasisInfo& info) { return reference_scalars(c, info, {})[kNg]; }
double rtap(std::span<const double> c, const ScalarBasisInfo& info, const std::array<double, 3>& direction) {
  return reference_scalars(c, info, direction)[kRtap];
}
double rtpp(std::span<const double> c, const ScalarBasisInfo& info, const std::array<double, 3>& direction) {
  return reference_scalars(c, info, direction)[kRtpp];
}

MicrostructureScalars compute_microstructure(const ShoreBasis& basis, const kvf::NdView<float>& coefficients,
                                             const kvf::NdArray<std::uint8_t>& mask,
                                             const std::optional<kvf::NdView<float>>& directions,
                                             const MicrostructureOptions& opt) {
  const std::size_t K = basis.size();
  KVF_ASSERT(coefficients.ndim() == 4 && coefficients.dim(3) == K,
             "microstructure: coefficient volume does not match the basis");
  const std::size_t X = coefficients.dim(0), Y = coefficients.dim(1), Z = coefficients.dim(2);
  const std::vector<std::size_t> grid{X, Y, Z};
  KVF_ASSERT(mask.shape == grid, "microstructure: mask does not match the coefficient grid");
  KVF_ASSERT(!directions || directions->shape == std::vector<std::size_t>({X, Y, Z, 3}),
             "microstructure: direction volume does not match the coefficient grid");
  const ScalarBasisInfo info = ScalarBasisInfo::from_basis(basis);
  const ScalarWeights w = make_weights(info);
  // The radial kernel takes c(0,0,0) for NG from the first order's offset and keeps one register
  // per order in a fixed array of kMaxRadialOrders.
  KVF_ASSERT(w.radial.offset.front() == 0 && w.radial.offset.size() <= microstructure_kernel::kMaxRadialOrders,
             "microstructure: basis beyond the block kernel");
  const simd::Isa isa = simd::usable_isa(opt.isa);

  // Native units to µm: mm⁻³, mm⁻², mm⁻¹, mm², mm⁵ (single-precision products); NG is unitless.
  std::array<float, 6> scale = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  // Example: an RTOP of 5e5 mm⁻³ becomes 5e-4 µm⁻³. The order of the six factors follows the order
  // of `value` below.
  if (opt.units == MicrostructureUnits::Micrometres) scale = {1e-9f, 1e-6f, 1e-3f, 1e6f, 1e15f, 1.0f};

  // Zero-filled (0 outside the mask) side by side: fresh pages cost as much as the filling.
  MicrostructureScalars out;
  std::array<float*, 6> map;
  // Each task writes only its own entries of out.maps and map.
  tbb::parallel_for(std::size_t{0}, std::size_t{6}, [&](std::size_t j) {
    out.maps[j] = kvf::NdArray<float>(grid);
    map[j] = out.maps[j].ptr();
  });
  const std::size_t total = X * Y * Z;
  const std::uint8_t* in_mask = mask.ptr();
  const float* coef = coefficients.ptr();
  const float* dirs = directions ? directions->ptr() : nullptr;

  // Blocks of the grid: each gathers its mask voxels, evaluates them together and writes them
  // into the maps at their own positions.
  constexpr std::size_t kBlock = 512;
  struct Workspace {
    microstructure_kernel::BlockScratch scratch;
    std::vector<std::size_t> voxel;  // flat indices of the block's mask voxels
  };
  for_each_block(
      total, kBlock,
      [&] {
        return Workspace{microstructure_kernel::BlockScratch(w.axial.sh_size, kBlock),
                         std::vector<std::size_t>(kBlock)};
      },
      [&](Workspace& ws, std::size_t begin, std::size_t end) {
        std::size_t m = 0;
        for (std::size_t f = begin; f < end; ++f) {
          // Branch-free compaction: every index is written, but m advances only for mask voxels,
          // so a later write overwrites an index outside the mask. ws.voxel holds kBlock entries,
          // so a block spans at most kBlock voxels.
          ws.voxel[m] = f;  // kept when in the mask
          m += in_mask[f] != 0 ? 1 : 0;
        }
        // No mask voxel: the block keeps the maps' zero fill.
        if (m == 0) return;
        microstructure_kernel::BlockScratch& s = ws.scratch;
        // Runs before the axial kernel, which reads the s.inv_e0 it writes.
        microstructure_kernel::radial_scalars(isa, w.radial, coef, ws.voxel.data(), m, s);
        if (dirs != nullptr) microstructure_kernel::axial_scalars(isa, w.axial, coef, dirs, ws.voxel.data(), m, s);
        const std::array<const double*, 6> value = {s.rtop.data(), dirs ? s.rtap.data() : nullptr,
                                                    dirs ? s.rtpp.data() : nullptr, s.msd.data(),
                                                    s.qiv.data(), s.ng.data()};
        // When the whole block is in the mask, the writes are contiguous from begin.
        const bool whole = m == end - begin;  // every voxel in the mask: one run of each map
        for (std::size_t j = 0; j < 6; ++j) {
          const double* src = value[j];  // none: RTAP, RTPP without directions
          const float sc = scale[j];
          float* dst = map[j];
          if (whole && src != nullptr) {
            for (std::size_t i = 0; i < m; ++i) dst[begin + i] = static_cast<float>(src[i]) * sc;
          } else if (whole) {
            // Without directions RTAP and RTPP are NaN inside the mask and 0 outside.
            std::fill_n(dst + begin, m, kNaNf);
          } else if (src != nullptr) {
            for (std::size_t i = 0; i < m; ++i) dst[ws.voxel[i]] = static_cast<float>(src[i]) * sc;
          } else {
            for (std::size_t i = 0; i < m; ++i) dst[ws.voxel[i]] = kNaNf;
          }
        }
      });

  // Scalar by scalar and independent of each other: rejection and statistics, on the maps.
  const std::size_t n_mask = total - static_cast<std::size_t>(std::count(in_mask, in_mask + total, 0));
  std::array<std::optional<ScalarOutlierStat>, 6> reports;
  std::array<std::string, 6> reject_lines, stat_lines;
  if (opt.outlier_factor || opt.statistics)
    tbb::parallel_for(std::size_t{0}, std::size_t{6}, [&](std::size_t j) {
      // Without directions RTAP and RTPP are NaN throughout: nothing to look at.
      const bool none = dirs == nullptr && (j == kRtap || j == kRtpp);
      // A column of size 0 yields no ranked value and no statistics, which the messages report as
      // no finite values.
      reject_and_describe(j, Column{map[j], in_mask, none ? 0 : total}, opt, isa, n_mask, reports[j],
                          out.display[j], reject_lines[j], stat_lines[j]);
    });
  if (opt.outlier_factor) {
    MicrostructureOutlierReport r;
    r.p99_factor = *opt.outlier_factor;
    for (std::size_t j = 0; j < 6; ++j) r.scalars[j] = reports[j].value_or(ScalarOutlierStat{});
    out.outliers = r;
  }
  if (!opt.quiet) {
    // Rejection lines of every scalar first, then the statistics: the order of a sequential run.
    std::string all;
    for (const std::string& l : reject_lines) all += l;
    for (const std::string& l : stat_lines) all += l;
    std::fputs(all.c_str(), stderr);
  }
  return out;
}

MicrostructureScalars compute_microstructure(const ShoreBasis& basis, const kvf::NdArray<float>& coefficients,
                                             const std::vector<Voxel>& voxels,
                                             const std::optional<kvf::NdArray<float>>& directions,
                                             const MicrostructureOptions& opt) {
  KVF_ASSERT(coefficients.ndim() == 4, "microstructure: coefficient volume does not match the basis");
  const std::size_t X = coefficients.dim(0), Y = coefficients.dim(1), Z = coefficients.dim(2);
  kvf::NdArray<std::uint8_t> mask({X, Y, Z});
  for (const Voxel& v : voxels) {
    KVF_ASSERT(v[0] < X && v[1] < Y && v[2] < Z, "microstructure: voxel outside the grid");
    // Row-major flat index with z fastest, the order the block loop and maps use; a voxel listed
    // twice simply sets its byte again.
    mask.data[(v[0] * Y + v[1]) * Z + v[2]] = 1;
  }
  std::optional<kvf::NdView<float>> dirs;
  if (directions) dirs = kvf::NdView<float>(*directions);
  return compute_microstructure(basis, kvf::NdView<float>(coefficients), mask, dirs, opt);
}

MicrostructureScalars shore_microstructure(const kvf::NdView<float>& coefficients, std::uint32_t radial_order,
                                           double zeta, const kvf::NdArray<std::uint8_t>& mask,
                                           const std::optional<kvf::NdView<float>>& directions,
                                           std::string_view units, std::optional<double> outlier_factor) {
  MicrostructureOptions opt;
  // Only "um" and "mm" are accepted; anything else throws.
  opt.units = parse_microstructure_units(units);
  opt.quiet = true;
  opt.statistics = false;  // the caller receives the maps only
  KVF_ASSERT(coefficients.ndim() == 4 && mask.ndim() == 3, "microstructure: coefficient or mask rank");
  const std::vector<std::size_t> grid(coefficients.shape.begin(), coefficients.shape.begin() + 3);
  if (mask.shape != grid) throw TaloqenError::other("mask does not match the coefficient grid");
  // Bad input throws TaloqenError here instead of reaching the assertions of the inner call.
  if (!(zeta > 0.0) || !std::isfinite(zeta))
    throw TaloqenError::other(kvf::message("zeta must be a positive number, got {}", zeta));
  check_radial_order(radial_order);
  check_channels(coefficients.dim(3), radial_order);
  if (directions) {
    const std::vector<std::size_t> expect{grid[0], grid[1], grid[2], 3};
    if (directions->shape != expect)
      throw TaloqenError::other(kvf::message("directions must have shape {}, got {}", expect, directions->shape));
  }
  if (outlier_factor) {
    // Checked after conversion to float: a factor too large for a float becomes infinite and is
    // rejected.
    if (!(*outlier_factor > 0.0) || !std::isfinite(static_cast<float>(*outlier_factor)))
      throw TaloqenError::other(
          kvf::message("outlier_factor must be a positive number or None, got {}", *outlier_factor));
    opt.outlier_factor = static_cast<float>(*outlier_factor);
  }
  const ShoreBasis basis(radial_order, zeta);
  return compute_microstructure(basis, coefficients, mask, directions, opt);
}

}  // namespace taloqen
