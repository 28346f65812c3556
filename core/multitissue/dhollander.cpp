/*
 * Estimates single-fibre white-matter, grey-matter and CSF responses from diffusion data with one
 * b=0 and one diffusion-weighted shell, plus a per-voxel tensor fit. Voxels are chosen either in
 * stages (erode the brain mask, compute a signal decay metric, split by FA, split the rest into GM
 * and CSF by optimal thresholds, refine each class and keep a percentage of it) or by the legacy
 * rule of an MD percentile for CSF and FA with an eigenvalue ratio for WM. GM and CSF responses
 * are class means of the two shells' signals, and the WM response averages per-voxel zonal
 * spherical-harmonic fits about the principal direction. Masks index voxels as (x·Y + y)·Z + z,
 * and errors are thrown as TaloqenError of kind Other.
 */
#include "core/multitissue/dhollander.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "core/error.hpp"
#include "kvf/base/constants.hpp"
#include "kvf/base/message.hpp"

namespace taloqen {

namespace {

// √(4π): a constant signal m has the l = 0 spherical-harmonic coefficient m·√(4π).
constexpr double kSqrtFourPi = 3.5449077018110318;
// Upper bound applied to each voxel's signal decay metric.
constexpr double kSdmCap = 10.0;

TaloqenError selection_error(const std::string& m) { return TaloqenError::other("dhollander selection: " + m); }
TaloqenError estimation_error(const std::string& m) { return TaloqenError::other("response estimation: " + m); }

// Counts entries equal to exactly 1; the masks built here hold only 0 and 1.
std::size_t count(const VoxelMask& m) { return static_cast<std::size_t>(std::count(m.begin(), m.end(), 1)); }

VoxelMask unite(const VoxelMask& a, const VoxelMask& b) {
  VoxelMask out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] | b[i];
  return out;
}

VoxelMask difference(const VoxelMask& a, const VoxelMask& b) {
  VoxelMask out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] && !b[i];
  return out;
}

// Infinity when the mask selects nothing.
double masked_min(const std::vector<double>& v, const VoxelMask& m) {
  double out = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < v.size(); ++i)
    if (m[i] && v[i] < out) out = v[i];
  return out;
}

// Median of the finite |v − x| inside the mask.
double masked_median_of(const std::vector<double>& v, const VoxelMask& m, double x) {
  std::vector<double> d(v.size(), 0.0);
  VoxelMask keep(v.size(), 0);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!m[i]) continue;
    d[i] = std::abs(v[i] - x);
    // Voxels outside the mask, and non-finite differences, do not enter the median.
    keep[i] = std::isfinite(d[i]) ? 1 : 0;
  }
  return masked_median(d, keep);
}

// Candidate values for select_top / select_bottom: finite and non-zero, in no particular order.
std::vector<double> nonzero_masked_values(const std::vector<double>& v, const VoxelMask& m) {
  std::vector<double> out;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (m[i] && std::isfinite(v[i]) && v[i] != 0.0) out.push_back(v[i]);
  return out;
}

// The value of ascending rank k (k < v.size()); v is reordered.
double ranked(std::vector<double>& v, std::size_t k) {
  const auto it = v.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(v.begin(), it, v.end());
  return *it;
}

// One erosion pass: a voxel survives when it and its six face neighbours are set and it is
// not on the border of the grid.
VoxelMask erode_once(const VoxelMask& m, std::size_t X, std::size_t Y, std::size_t Z) {
  VoxelMask out(m.size(), 0);
  // A grid thinner than three voxels in any axis has no interior voxel, so everything is eroded.
  if (X < 3 || Y < 3 || Z < 3) return out;
  const auto at = [&](std::size_t x, std::size_t y, std::size_t z) { return m[(x * Y + y) * Z + z]; };
  // Border voxels stay cleared because they lack a full set of face neighbours.
  for (std::size_t x = 1; x + 1 < X; ++x)
    for (std::size_t y = 1; y + 1 < Y; ++y)
      for (std::size_t z = 1; z + 1 < Z; ++z)
        out[(x * Y + y) * Z + z] = at(x, y, z) && at(x - 1, y, z) && at(x + 1, y, z) && at(x, y - 1, z) &&
                                   at(x, y + 1, z) && at(x, y, z - 1) && at(x, y, z + 1);
  return out;
}

// The shells the signal decay metric averages over: small shells merged into their nearest
// neighbour (the first shell never takes part), then sorted by b.
std::vector<Shell> sdm_shells(const GradientTable& table, const ResponseEstimationOptions& opt) {
  std::vector<Shell> shells = table.shells(opt.shell_tolerance);
  // Merging needs at least three shells; the smallest shell from index 1 on (first found on ties)
  // is merged until it has min_shell_volumes volumes.
  while (shells.size() >= 3) {
    std::size_t small = 1;
    for (std::size_t s = 2; s < shells.size(); ++s)
      if (shells[s].indices.size() < shells[small].indices.size()) small = s;
    if (shells[small].indices.size() >= opt.min_shell_volumes) break;
    // target = 0 means none found yet; shell 0 is never a target.
    std::size_t target = 0;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t s = 1; s < shells.size(); ++s) {
      if (s == small) continue;
      const double d = std::abs(shells[s].bval - shells[small].bval);
      if (target == 0 || d < best) {
        target = s;
        best = d;
      }
    }
    Shell& t = shells[target];
    const double nt = static_cast<double>(t.indices.size()), ns = static_cast<double>(shells[small].indices.size());
    // The merged b is the count-weighted mean: 30 volumes at b = 1000 and 5 at b = 1200 give 36000
    // / 35 ≈ 1028.6.
    t.bval = (t.bval * nt + shells[small].bval * ns) / (nt + ns);
    t.indices.insert(t.indices.end(), shells[small].indices.begin(), shells[small].indices.end());
    shells.erase(shells.begin() + static_cast<std::ptrdiff_t>(small));
  }
  if (shells.size() < 2) {
    throw selection_error(kvf::message("need at least 2 distinct b-value shells (including b=0), found {}", shells.size()));
  }
  // Shells with equal b keep their order.
  std::stable_sort(shells.begin(), shells.end(), [](const Shell& a, const Shell& b) { return a.bval < b.bval; });
  if (shells.front().bval > table.b0_threshold) {
    throw selection_error(kvf::message("lowest shell is b={}, above the b=0 threshold {} — the signal decay metric "
                                       "needs a b=0 reference",
                                       shells.front().bval, table.b0_threshold));
  }
  return shells;
}

double mean_over(const float* s, const std::vector<std::uint32_t>& idx, bool clamp_negative) {
  double acc = 0.0;
  for (std::uint32_t i : idx) {
    const double v = static_cast<double>(s[i]);
    acc += clamp_negative ? std::max(v, 0.0) : v;
  }
  return acc / static_cast<double>(idx.size());
}

// Cost of threshold t: minus the correlation between the values and their binarisation.
double threshold_cost(const std::vector<double>& v, double t, double mean, double sd) {
  // The cost is minus the Pearson correlation between x and the indicator x > t: the covariance is
  // S/n − (c/n)·mean, and with p = c/n the indicator's standard deviation is √(p − p²).
  const double n = static_cast<double>(v.size());
  double c = 0.0, S = 0.0;
  for (double x : v)
    if (x > t) {
      c += 1.0;
      S += x;
    }
  return -(S / n - (c / n) * mean) / (std::sqrt((c - c * c / n) / n) * sd);
}

struct Candidate {
  std::size_t flat;
  double fa, md;
};

}  // namespace

std::string DhollanderStageCounts::display() const {
  return kvf::message(
      "DhollanderStageCounts {{ mask: {}, eroded: {}, safe: {}, crude_wm: {}, crude_gm: {}, crude_csf: {}, "
      "refined_wm: {}, refined_gm: {}, refined_csf: {}, sfwm: {}, gm: {}, csf: {} }}",
      mask, eroded, safe, crude_wm, crude_gm, crude_csf, refined_wm, refined_gm, refined_csf, sfwm, gm, csf);
}

nlohmann::json DhollanderStageCounts::to_json() const {
  return nlohmann::json{{"mask", mask},       {"eroded", eroded},         {"safe", safe},
                        {"crude_wm", crude_wm}, {"crude_gm", crude_gm},   {"crude_csf", crude_csf},
                        {"refined_wm", refined_wm}, {"refined_gm", refined_gm}, {"refined_csf", refined_csf},
                        {"sfwm", sfwm},       {"gm", gm},                 {"csf", csf}};
}

nlohmann::json ResponseEstimationDiagnostics::to_json() const {
  const auto num = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); };
  return nlohmann::json{{"n_brain_voxels", n_brain_voxels},
                        {"n_wm_voxels", n_wm_voxels},
                        {"n_gm_voxels", n_gm_voxels},
                        {"n_csf_voxels", n_csf_voxels},
                        {"md_csf_threshold", num(md_csf_threshold)},
                        {"stages", stages ? stages->to_json() : nlohmann::json(nullptr)},
                        {"wm_b0_median", num(wm_b0_median)}};
}

// NaN for an empty mask; for even counts the mean of the two middle values.
double masked_median(const std::vector<double>& values, const VoxelMask& mask) {
  std::vector<double> v;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (mask[i]) v.push_back(values[i]);
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t n = v.size();
  // After nth_element every value before the upper middle is no greater than it, so for {1, 5, 2,
  // 8} the upper is 5, the lower is max(1, 2) = 2 and the median 3.5.
  const double upper = ranked(v, n / 2);
  // The lower middle value is the largest of those placed below the upper one.
  return n % 2 ? upper : 0.5 * (*std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2)) + upper);
}

std::size_t pct_count(std::size_t n, double pct, const std::string& label) {
  // 10% of 25 voxels is 2.5, which rounds to 2.
  const double k = std::nearbyint(pct * static_cast<double>(n) / 100.0);  // default mode: ties to even
  // The negated test also rejects a NaN percentage.
  if (!(k >= 1.0)) {
    throw selection_error(kvf::message("{}% of {} refined {} voxels rounds to zero — raise the percentage", pct, n, label));
  }
  // Very large results saturate at the largest size_t.
  return k >= static_cast<double>(std::numeric_limits<std::size_t>::max()) ? std::numeric_limits<std::size_t>::max()
                                                                            : static_cast<std::size_t>(k);
}

// Ranking uses only finite non-zero masked values; the threshold is the k-th largest, and every
// masked voxel at or above it is kept, so ties can give more than k voxels.
VoxelMask select_top(const std::vector<double>& values, const VoxelMask& mask, std::size_t k) {
  std::vector<double> v = nonzero_masked_values(values, mask);
  if (k == 0 || k > v.size()) {
    throw selection_error(kvf::message("asked for the top {} of {} candidate voxels", k, v.size()));
  }
  const double threshold = ranked(v, v.size() - k);
  VoxelMask out(mask.size(), 0);
  for (std::size_t i = 0; i < mask.size(); ++i) out[i] = mask[i] && values[i] >= threshold;
  return out;
}

// The threshold is the k-th smallest candidate; ties at it can give more than k voxels.
VoxelMask select_bottom(const std::vector<double>& values, const VoxelMask& mask, std::size_t k) {
  std::vector<double> v = nonzero_masked_values(values, mask);
  if (k == 0 || k > v.size()) {
    throw selection_error(kvf::message("asked for the bottom {} of {} candidate voxels", k, v.size()));
  }
  const double threshold = ranked(v, k - 1);
  VoxelMask out(mask.size(), 0);
  for (std::size_t i = 0; i < mask.size(); ++i) out[i] = mask[i] && values[i] <= threshold;
  return out;
}

// Golden-section search for the threshold that best correlates the shifted values with their
// binarisation; keep_below keeps values under it, otherwise those at or above it.
VoxelMask threshold_optimal(const std::vector<double>& values, const VoxelMask& mask, bool keep_below, double offset) {
  std::vector<double> v;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (mask[i]) v.push_back(values[i] - offset);
  const std::size_t n = v.size();
  double lo = std::numeric_limits<double>::infinity(), hi = -lo, mean = 0.0, sd = 0.0;
  if (n > 0) {
    for (double x : v) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
      mean += x;
    }
    mean /= static_cast<double>(n);
    for (double x : v) sd += (x - mean) * (x - mean);
    sd = std::sqrt(sd / static_cast<double>(n));
  }
  // The search needs at least two distinct values and a finite, non-zero spread.
  if (n == 0 || !(lo < hi) || sd == 0.0 || !std::isfinite(sd)) {
    throw selection_error(kvf::message("could not determine an optimal threshold — the signal decay metric is constant "
                                       "over the {} candidate voxels",
                                       n));
  }
  // g is the golden-ratio conjugate and h = 1 − g.
  constexpr double g = 0.61803399, h = 0.38196601;
  // Staying 0.1% inside the range keeps both classes non-empty at every probed t, so the cost is
  // always finite.
  double a = lo + 0.001 * (hi - lo), b = hi - 0.001 * (hi - lo);
  const double x = 0.5 * (lo + hi);
  double x1, x2;
  // The second probe goes into the larger side of the midpoint.
  if (std::abs(b - x) > std::abs(x - a)) {
    x1 = x;
    x2 = x + h * (b - x);
  } else {
    x2 = x;
    x1 = x - h * (x - a);
  }
  double f1 = threshold_cost(v, x1, mean, sd), f2 = threshold_cost(v, x2, mean, sd);
  // Stops once the interval is narrower than 1% of |x1| + |x2|, or after 200 steps.
  for (int step = 0; step < 200 && 0.01 * (std::abs(x1) + std::abs(x2)) < std::abs(b - a); ++step) {
    // The interval keeps the side with the lower cost, moving one probe and computing one new cost
    // per step.
    if (f2 < f1) {
      a = x1;
      x1 = x2;
      f1 = f2;
      x2 = g * x1 + h * b;
      f2 = threshold_cost(v, x2, mean, sd);
    } else {
      b = x2;
      x2 = x1;
      f2 = f1;
      x1 = g * x2 + h * a;
      f1 = threshold_cost(v, x1, mean, sd);
    }
  }
  const double t = f1 < f2 ? x1 : x2;
  VoxelMask out(mask.size(), 0);
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    const double y = values[i] - offset;
    out[i] = keep_below ? (y < t) : (y >= t);
  }
  return out;
}

// Each stage must leave voxels or it throws; the counts of every stage are recorded in sel.counts.
DhollanderSelection select_voxels(const DwiData& dwi, const DtiVolumeResult& dti, const ResponseEstimationOptions& opt) {
  const std::size_t X = dwi.nx(), Y = dwi.ny(), Z = dwi.nz(), V = X * Y * Z;
  DhollanderSelection sel;
  DhollanderStageCounts& c = sel.counts;
  VoxelMask brain(dwi.mask.data.begin(), dwi.mask.data.end());
  c.mask = count(brain);
  if (c.mask == 0) throw selection_error("brain mask is empty");

  VoxelMask eroded = brain;
  // Erosion stops early once the mask is empty.
  for (std::uint32_t p = 0; p < opt.erode && count(eroded) > 0; ++p) eroded = erode_once(eroded, X, Y, Z);
  c.eroded = count(eroded);
  if (c.eroded == 0) {
    throw selection_error(kvf::message("eroding the brain mask {} pass(es) left no voxels ({} before) — lower the "
                                       "erosion count",
                                       opt.erode, c.mask));
  }

  const std::vector<Shell> shells = sdm_shells(dwi.table, opt);
  double n_dw = 0.0;
  // The metric is divided by the number of diffusion-weighted volumes, over all shells after the
  // first.
  for (std::size_t s = 1; s < shells.size(); ++s) n_dw += static_cast<double>(shells[s].indices.size());
  std::vector<double> sdm(V, 0.0);
  VoxelMask safe(V, 0);
  // The metric is the volume-weighted mean of log(mean b=0 / mean shell signal), with negative
  // samples counted as zero; with one shell, m0 = 1000 and ms = 400 give log 2.5 ≈ 0.92.
  for (std::size_t v = 0; v < V; ++v) {
    if (!eroded[v]) continue;
    const float* s = dwi.data.ptr() + v * dwi.nvol();
    const double m0 = mean_over(s, shells[0].indices, true);
    bool ok = std::isfinite(m0) && m0 > 0.0;
    double acc = 0.0;
    for (std::size_t k = 1; k < shells.size() && ok; ++k) {
      const double ms = mean_over(s, shells[k].indices, true);
      ok = std::isfinite(ms) && ms > 0.0;
      acc += static_cast<double>(shells[k].indices.size()) * std::log(m0 / ms);
    }
    const double metric = acc / n_dw;
    // Only voxels with positive finite means and a positive finite metric count as safe.
    if (ok && std::isfinite(metric) && metric > 0.0) {
      safe[v] = 1;
      sdm[v] = std::min(metric, kSdmCap);
    }
  }
  c.safe = count(safe);
  if (c.safe == 0) {
    throw selection_error("no voxels survived the signal-decay-metric validity check — check that the DWI has a usable "
                          "b=0 and that the mask is inside the brain");
  }

  std::vector<double> fa(V);
  for (std::size_t v = 0; v < V; ++v) fa[v] = static_cast<double>(dti.fa.data[v]);
  VoxelMask crude_wm(V, 0), non_wm(V, 0);
  for (std::size_t v = 0; v < V; ++v) {
    // FA strictly above the threshold is crude WM; a NaN FA fails the test and goes to non-WM.
    if (!safe[v]) continue;
    (fa[v] > opt.fa ? crude_wm : non_wm)[v] = 1;
  }
  if (count(crude_wm) == 0) {
    throw selection_error(kvf::message("no voxel exceeds the crude WM FA threshold ({}) — check the tensor fit", opt.fa));
  }
  if (count(non_wm) == 0) {
    throw selection_error(kvf::message("every voxel exceeds the crude WM FA threshold ({}) — no GM/CSF candidates", opt.fa));
  }
  c.crude_wm = count(crude_wm);

  // Subtracting the median only shifts the values the search runs on; the split is of the same
  // metric, and the shift changes only the search's relative stopping test.
  const VoxelMask crude_csf = threshold_optimal(sdm, non_wm, false, masked_median(sdm, non_wm));
  const VoxelMask crude_gm = difference(non_wm, crude_csf);
  c.crude_gm = count(crude_gm);
  c.crude_csf = count(crude_csf);
  if (c.crude_gm == 0 || c.crude_csf == 0) {
    throw selection_error(kvf::message("crude GM/CSF split degenerate ({} GM, {} CSF from {} non-WM voxels)", c.crude_gm,
                                       c.crude_csf, count(non_wm)));
  }

  // Median and 1.4826 times the median absolute deviation give a robust centre and spread; WM
  // voxels more than two spreads above the centre become outliers, later offered to CSF.
  const double mu_wm = masked_median(sdm, crude_wm);
  const double sigma_wm = 1.4826 * masked_median_of(sdm, crude_wm, mu_wm);
  VoxelMask wm_outliers(V, 0);
  for (std::size_t v = 0; v < V; ++v) wm_outliers[v] = crude_wm[v] && sdm[v] > mu_wm + 2.0 * sigma_wm;
  const VoxelMask refined_wm = difference(crude_wm, wm_outliers);
  c.refined_wm = count(refined_wm);
  if (c.refined_wm == 0) throw selection_error("refined WM is empty after outlier rejection");

  // GM is split at its median; each half keeps the part nearer the median by an optimal threshold.
  const double mu_gm = masked_median(sdm, crude_gm);
  VoxelMask upper(V, 0), lower(V, 0);
  for (std::size_t v = 0; v < V; ++v)
    if (crude_gm[v]) (sdm[v] > mu_gm ? upper : lower)[v] = 1;
  // An empty half contributes nothing.
  const VoxelMask part_a = count(upper) ? threshold_optimal(sdm, upper, true, mu_gm) : VoxelMask(V, 0);
  VoxelMask part_b(V, 0);
  if (count(lower)) {
    std::vector<double> mirrored(V, 0.0);
    for (std::size_t v = 0; v < V; ++v)
      if (lower[v]) mirrored[v] = mu_gm - sdm[v];
    // Mirroring the lower half as μ − sdm lets keep_below keep its values closest to the median.
    part_b = threshold_optimal(mirrored, lower, true, 0.0);
  }
  const VoxelMask refined_gm = unite(part_a, part_b);
  c.refined_gm = count(refined_gm);
  if (c.refined_gm == 0) throw selection_error("refined GM is empty");

  // WM outliers above the smallest crude-CSF metric join the CSF candidates.
  const double m_csf = masked_min(sdm, crude_csf);
  VoxelMask csf_candidates = crude_csf;
  for (std::size_t v = 0; v < V; ++v)
    if (wm_outliers[v] && sdm[v] > m_csf) csf_candidates[v] = 1;
  const VoxelMask refined_csf = threshold_optimal(sdm, csf_candidates, false, m_csf);
  c.refined_csf = count(refined_csf);
  if (c.refined_csf == 0) throw selection_error("refined CSF is empty");

  sel.csf = select_top(sdm, refined_csf, pct_count(c.refined_csf, opt.csf_pct, "CSF"));
  const double mu_rgm = masked_median(sdm, refined_gm);
  std::vector<double> deviation(V, 0.0);
  // Adding 1 keeps a voxel exactly at the median, whose deviation would be zero, among the
  // non-zero candidates select_bottom ranks.
  for (std::size_t v = 0; v < V; ++v)
    if (refined_gm[v]) deviation[v] = std::abs(sdm[v] - mu_rgm) + 1.0;
  sel.gm = select_bottom(deviation, refined_gm, pct_count(c.refined_gm, opt.gm_pct, "GM"));
  sel.sfwm = select_top(fa, refined_wm, pct_count(c.refined_wm, opt.sfwm_pct, "single-fiber WM"));
  // Ties can make these counts larger than the requested percentages.
  c.sfwm = count(sel.sfwm);
  c.gm = count(sel.gm);
  c.csf = count(sel.csf);
  return sel;
}

namespace {

void check_grid(const char* name, const kvf::NdArray<float>& a, const std::vector<std::size_t>& expect) {
  if (a.shape != expect) {
    throw estimation_error(kvf::message("tensor fit \"{}\" has shape {}, expected {} (the data grid)", name,
                                        kvf::shape_str(a.shape), kvf::shape_str(expect)));
  }
}

std::string shell_list(const std::vector<Shell>& shells) {
  std::string s = "[";
  for (std::size_t i = 0; i < shells.size(); ++i) s += (i ? ", " : "") + kvf::num(shells[i].bval);
  return s + "]";
}

// Row s is √(4π) times the mean over voxels of each voxel's mean signal on shell s, for shells 0
// and 1; negative samples are kept, and `voxels` must not be empty.
TissueResponse isotropic_response(const DwiData& dwi, const std::vector<std::size_t>& voxels,
                                  const std::vector<Shell>& shells) {
  TissueResponse r;
  r.lmax = 0;
  for (std::size_t s = 0; s < 2; ++s) {
    double acc = 0.0;
    for (std::size_t v : voxels) acc += mean_over(dwi.data.ptr() + v * dwi.nvol(), shells[s].indices, false);
    r.rows.push_back({kSqrtFourPi * acc / static_cast<double>(voxels.size())});
  }
  return r;
}

TissueResponse wm_response(const DwiData& dwi, const DtiVolumeResult& dti, const std::vector<std::size_t>& voxels,
                           const std::vector<Shell>& shells, std::uint32_t lmax_wm) {
  // Only even orders enter: lmax_wm = 8 gives K = 5 terms, l = 0, 2, 4, 6, 8.
  const std::size_t K = lmax_wm / 2 + 1;
  const std::vector<std::uint32_t>& dw = shells[1].indices;
  // K zonal terms need at least K measurements per voxel; checked before allocating so an
  // absurd order fails with the same message instead of exhausting memory.
  if (K > dw.size()) throw TaloqenError::other("zonal SH design matrix must be PD — check that cos_angles span enough range");
  const auto k = static_cast<Eigen::Index>(K);
  Eigen::MatrixXd A(static_cast<Eigen::Index>(dw.size()), k);
  Eigen::VectorXd s(static_cast<Eigen::Index>(dw.size()));
  Eigen::VectorXd mean_coef = Eigen::VectorXd::Zero(k);
  // Legendre values P_0..P_{2K−1}, of which the even ones are used.
  std::vector<double> P(2 * K);
  double b0_acc = 0.0;
  for (std::size_t v : voxels) {
    const float* sig = dwi.data.ptr() + v * dwi.nvol();
    b0_acc += mean_over(sig, shells[0].indices, false);
    const float* pd = dti.principal_dir.ptr() + v * 3;
    const double d0 = pd[0], d1 = pd[1], d2 = pd[2];
    // The 1e-12 floor avoids dividing by zero for a zero direction.
    const double nrm = std::max(std::sqrt(d0 * d0 + d1 * d1 + d2 * d2), 1e-12);
    for (std::size_t i = 0; i < dw.size(); ++i) {
      const Vec3& g = dwi.table.bvecs[dw[i]];
      const double c = (d0 * g[0] + d1 * g[1] + d2 * g[2]) / nrm;
      P[0] = 1.0;
      if (P.size() > 1) P[1] = c;
      // Bonnet's recurrence: n·P_n = (2n − 1)·c·P_{n−1} − (n − 1)·P_{n−2}.
      for (std::size_t n = 2; n < P.size(); ++n)
        P[n] = ((2.0 * n - 1.0) * c * P[n - 1] - (n - 1.0) * P[n - 2]) / static_cast<double>(n);
      for (std::size_t j = 0; j < K; ++j)
        A(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = std::sqrt((4.0 * j + 1.0) / kvf::kFourPi) * P[2 * j];
      s[static_cast<Eigen::Index>(i)] = static_cast<double>(sig[dw[i]]);
    }
    // The normal equations are positive definite only when the voxel's gradient angles give K
    // independent columns, so too few distinct angles throw.
    const Eigen::LLT<Eigen::MatrixXd> llt(A.transpose() * A);
    if (llt.info() != Eigen::Success) {
      throw TaloqenError::other("zonal SH design matrix must be PD — check that cos_angles span enough range");
    }
    // Coefficients are summed here and divided by the voxel count below.
    mean_coef += llt.solve(A.transpose() * s);
  }
  const double nv = static_cast<double>(voxels.size());
  TissueResponse r;
  r.lmax = lmax_wm;
  // The b=0 row holds only the l = 0 term.
  std::vector<double> row0(K, 0.0);
  row0[0] = kSqrtFourPi * b0_acc / nv;
  r.rows.push_back(std::move(row0));
  mean_coef /= nv;
  r.rows.emplace_back(mean_coef.data(), mean_coef.data() + k);
  return r;
}

kvf::NdArray<std::uint8_t> class_mask(const std::vector<std::size_t>& voxels, const std::vector<std::size_t>& shape) {
  kvf::NdArray<std::uint8_t> m(shape);
  for (std::size_t v : voxels) m.data[v] = 1;
  return m;
}

}  // namespace

Ss3tResponseEstimate estimate_responses(const DwiData& dwi, const DtiVolumeResult& dti,
                                        const ResponseEstimationOptions& opt) {
  const std::vector<std::size_t> grid{dwi.nx(), dwi.ny(), dwi.nz()};
  // Every tensor output must be on the data grid before any flat index is shared between them.
  check_grid("s0", dti.s0, grid);
  check_grid("fa", dti.fa, grid);
  check_grid("md", dti.md, grid);
  check_grid("outlier_fraction", dti.outlier_fraction, grid);
  check_grid("tensor", dti.tensor, {grid[0], grid[1], grid[2], 6});
  check_grid("principal_dir", dti.principal_dir, {grid[0], grid[1], grid[2], 3});

  // With a tolerance of 50 there must be exactly two shells: the first at or below the b=0
  // threshold and the second above it, agreeing with is_b0 on their first volumes.
  const std::vector<Shell> shells = dwi.table.shells(50.0);
  if (shells.size() != 2 || !(shells[0].bval <= dwi.table.b0_threshold) ||
      !(shells[1].bval > dwi.table.b0_threshold) || dwi.table.is_b0(shells[1].indices.front()) ||
      !dwi.table.is_b0(shells[0].indices.front())) {
    throw estimation_error(kvf::message("need exactly one b=0 + one DWI shell, got bvals {}", shell_list(shells)));
  }

  const std::size_t V = grid[0] * grid[1] * grid[2];
  std::vector<Candidate> cands;
  for (std::size_t v = 0; v < V; ++v) {
    if (dwi.mask.data[v] != 1) continue;
    // Voxels whose FA, MD and S0 are all exactly zero are left out.
    if (dti.fa.data[v] == 0.0f && dti.md.data[v] == 0.0f && dti.s0.data[v] == 0.0f) continue;
    cands.push_back({v, static_cast<double>(dti.fa.data[v]), static_cast<double>(dti.md.data[v])});
  }
  if (cands.empty()) throw estimation_error("no valid brain voxels");

  Ss3tResponseEstimate out;
  ResponseEstimationDiagnostics& diag = out.diagnostics;
  diag.n_brain_voxels = cands.size();
  std::vector<std::size_t> wm, gm, csf;
  if (!opt.legacy_selection) {
    const DhollanderSelection sel = select_voxels(dwi, dti, opt);
    // The staged masks are intersected with the candidates.
    for (const Candidate& c : cands) {
      if (sel.sfwm[c.flat]) wm.push_back(c.flat);
      if (sel.gm[c.flat]) gm.push_back(c.flat);
      if (sel.csf[c.flat]) csf.push_back(c.flat);
    }
    if (wm.empty() || gm.empty() || csf.empty()) {
      throw estimation_error(kvf::message("staged tissue selection produced an empty class (WM={}, GM={}, CSF={}) — "
                                          "stage counts {}",
                                          wm.size(), gm.size(), csf.size(), sel.counts.display()));
    }
    // In staged mode no MD threshold applies; NaN is written as null in the JSON.
    diag.md_csf_threshold = std::numeric_limits<double>::quiet_NaN();
    diag.stages = sel.counts;
  } else {
    std::vector<double> md;
    for (const Candidate& c : cands) md.push_back(c.md);
    std::sort(md.begin(), md.end());
    // The top md_csf_pct percent of MD becomes CSF: with 100 voxels and 5%, q = 0.95, r =
    // round(0.95·99) = 94 and voxels strictly above md[94] are CSF; a NaN percentage gives q = 0.
    double q = 1.0 - opt.md_csf_pct / 100.0;
    q = std::isnan(q) ? 0.0 : std::clamp(q, 0.0, 1.0);
    const auto r = static_cast<std::size_t>(std::round(q * static_cast<double>(md.size() - 1)));
    const double thr = md[std::min(md.size() - 1, r)];
    diag.md_csf_threshold = thr;
    for (const Candidate& c : cands) {
      if (c.md > thr) {
        csf.push_back(c.flat);
        continue;
      }
      // Only this rule needs the eigenvalues, and only below the CSF threshold.
      const float* t = dti.tensor.ptr() + c.flat * 6;  // Dxx, Dxy, Dxz, Dyy, Dyz, Dzz
      Eigen::Matrix3d D;
      D << t[0], t[1], t[2], t[1], t[3], t[4], t[2], t[4], t[5];
      const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(D, Eigen::EigenvaluesOnly);
      const Eigen::Vector3d ev = es.eigenvalues();  // ascending
      // The largest eigenvalue over the mean of the other two; a non-positive mean gives ratio 0,
      // which keeps the voxel out of WM.
      const double perp = 0.5 * (ev[1] + ev[0]);
      const double ratio = perp > 0.0 ? ev[2] / perp : 0.0;
      (c.fa > opt.fa_wm_threshold && ratio > opt.fiber_dominance_ratio ? wm : gm).push_back(c.flat);
    }
    if (wm.empty()) {
      throw estimation_error(kvf::message("no WM single-fiber voxels — lower --fa-wm-threshold ({}) or "
                                          "--fiber-dominance-ratio ({})",
                                          opt.fa_wm_threshold, opt.fiber_dominance_ratio));
    }
    if (gm.empty() || csf.empty()) {
      throw estimation_error("GM or CSF tissue class empty — check thresholds and brain mask");
    }
  }
  diag.n_wm_voxels = wm.size();
  diag.n_gm_voxels = gm.size();
  diag.n_csf_voxels = csf.size();

  out.gm = isotropic_response(dwi, gm, shells);
  out.csf = isotropic_response(dwi, csf, shells);
  // The WM fit uses shells[1] of the grouping checked above.
  out.wm = wm_response(dwi, dti, wm, shells, opt.lmax_wm);
  // Our own guard: a NaN or infinite signal in a selected voxel would otherwise leave a
  // response that every later fit silently inherits.
  for (const TissueResponse* r : {&out.wm, &out.gm, &out.csf})
    for (const auto& row : r->rows)
      for (double x : row)
        if (!std::isfinite(x)) {
          throw estimation_error("non-finite response coefficient — the selected voxels' signals hold NaN or infinity");
        }

  std::vector<double> b0_means;
  std::vector<std::uint32_t> b0_idx;
  // The b=0 volumes come from is_b0 over the whole table, not from the shell grouping.
  for (std::size_t i = 0; i < dwi.table.size(); ++i)
    if (dwi.table.is_b0(i)) b0_idx.push_back(static_cast<std::uint32_t>(i));
  for (std::size_t v : wm) b0_means.push_back(mean_over(dwi.data.ptr() + v * dwi.nvol(), b0_idx, false));
  std::sort(b0_means.begin(), b0_means.end());
  // For an even count this takes the upper of the two middle values; WM is known to be non-empty
  // here.
  diag.wm_b0_median = b0_means[b0_means.size() / 2];

  out.wm_mask = class_mask(wm, grid);
  out.gm_mask = class_mask(gm, grid);
  out.csf_mask = class_mask(csf, grid);
  return out;
}

}  // namespace taloqen
