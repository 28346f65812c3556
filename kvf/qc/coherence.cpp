/*
 * Scores how well each voxel's strongest fixel lines up with its neighbour's. A scalar per-fixel
 * metric is taken by explicit name or as the first usable of amplitude, afd and qa. The threshold
 * is resolved as a fixed value or a quantile, and the voxel-to-RAS frame and voxel lookup are
 * built from the header and mask. PreparedPrimary reduces the dataset once to a dense grid of
 * per-voxel primary values and directions. score_at can then be evaluated repeatedly under
 * different direction transforms and thresholds. Coherence is the metric-weighted share of
 * evaluated voxels whose lattice neighbour along their direction holds an aligned primary fixel.
 */
#include "kvf/qc/coherence.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <Eigen/Dense>

#include "kvf/base/message.hpp"

namespace kvf {

namespace {

KvfError invalid(const std::string& text) { return KvfError::of(KvfErrorKind::InvalidArgument, text); }

// Ascending IEEE total order of floats as unsigned keys (-0 before +0, NaNs at the ends).
std::uint32_t total_order_key(float v) {
  const auto b = std::bit_cast<std::uint32_t>(v);
  // Positive floats get the sign bit set, so they sort above all negatives; negative floats are
  // inverted, which reverses their magnitude order. Example: 1.0f (0x3F800000) becomes 0xBF800000,
  // and -1.0f (0xBF800000) becomes 0x407FFFFF.
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

float from_total_order_key(std::uint32_t k) {
  // Inverse of total_order_key: a set top bit marks an originally non-negative value.
  return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k);
}

// The transform is a row-major 3×3 matrix, indexed 3r+c.
std::array<double, 3> apply(const DirTransform& t, const std::array<double, 3>& d) {
  return {t[0] * d[0] + t[1] * d[1] + t[2] * d[2], t[3] * d[0] + t[4] * d[1] + t[5] * d[2],
          t[6] * d[0] + t[7] * d[1] + t[8] * d[2]};
}

double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

}  // namespace

// Returns nullopt only when the array is absent. A wrong column count, an unsupported dtype, or a
// non-finite or negative value throws InvalidArgument, so every returned value can serve as a
// weight.
std::optional<PrimaryMetric> load_primary_metric(const KvfDataset& dataset, const std::string& name) {
  const auto it = dataset.dpf.find(name);
  if (it == dataset.dpf.end()) return std::nullopt;
  const DataArray& array = it->second;
  if (array.ncols != 1)
    throw invalid(message("primary DPF '{}' has {} columns; expected a scalar field", name, array.ncols));
  PrimaryMetric m{name, {}};
  try {
    m.values = array.to_f32_vec();
  } catch (const KvfError& e) {
    // Other error kinds propagate unchanged.
    if (e.kind() != KvfErrorKind::UnsupportedDtype) throw;
    throw invalid(message("primary DPF '{}' uses unsupported scalar dtype {}", name, dtype_name(array.dtype)));
  }
  for (std::size_t row = 0; row < m.values.size(); ++row) {
    const float v = m.values[row];
    if (!std::isfinite(v)) throw invalid(message("primary DPF '{}' contains a non-finite value at row {}", name, row));
    if (v < 0.0f) throw invalid(message("primary DPF '{}' contains a negative value at row {}", name, row));
  }
  return m;
}

PrimaryMetric resolve_primary_metric(const KvfDataset& dataset, const std::optional<std::string>& name) {
  if (name) {
    if (*name == "qc_class")
      throw invalid(message("'{}' is a reserved QC classification DPF and cannot be used as the primary metric", *name));
    auto m = load_primary_metric(dataset, *name);
    if (!m) throw invalid(message("requested primary DPF '{}' does not exist", *name));
    return std::move(*m);
  }
  std::string reasons;
  // Candidates are tried in fixed order. An absent one is skipped silently; one that is present
  // but unusable adds its reason and the search moves on.
  for (const char* candidate : {"amplitude", "afd", "qa"}) {
    try {
      if (auto m = load_primary_metric(dataset, candidate)) return std::move(*m);
    } catch (const KvfError& e) {
      reasons += (reasons.empty() ? "" : "; ") + message("{}: {}", candidate, e.text());
    }
  }
  throw invalid("no usable primary DPF metric found; tried amplitude, afd, qa; " + reasons);
}

std::optional<float> resolve_threshold_value(std::span<const float> sample, const ThresholdSpec& spec) {
  // A fixed value ignores the sample entirely.
  if (spec.kind == ThresholdSpec::Kind::Value) {
    if (!std::isfinite(spec.value)) throw invalid("numeric threshold override must be finite");
    return spec.value;
  }
  const float q = spec.value;
  if (!(q >= 0.0f && q < 1.0f)) throw invalid(message("threshold quantile must be within [0, 1), found {}", q));
  if (sample.empty()) return std::nullopt;
  std::vector<std::uint32_t> keys(sample.size());
  // Sorting keys instead of floats gives nth_element a strict order even when NaNs are present.
  std::transform(sample.begin(), sample.end(), keys.begin(), total_order_key);
  // Example: 10 values with q 0.95 give floor(9.5) = 9, the largest value; 4 values with q 0.5
  // give index 2, the third smallest. The min keeps the index in range.
  const auto k = std::min(keys.size() - 1,
                          static_cast<std::size_t>(std::floor(static_cast<double>(keys.size()) * static_cast<double>(q))));
  std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k), keys.end());
  return from_total_order_key(keys[k]);
}

GridFrame GridFrame::from_header(const KvfDataset& dataset) {
  // The header matrix is read as a row-major 4×4, and its upper-left 3×3 is the linear part.
  const auto& m = dataset.header.voxel_to_rasmm;
  Eigen::Matrix3d a;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a(r, c) = m[static_cast<std::size_t>(4 * r + c)];
  const double det = a.determinant();
  if (det == 0.0 || !std::isfinite(det))
    throw KvfError::of(KvfErrorKind::Format, "VOXEL_TO_RASMM has a singular linear part");
  const Eigen::Matrix3d inv = a.inverse();
  // The inverse is checked separately, because a nearly singular matrix can pass the determinant
  // test yet produce an infinite inverse.
  if (!inv.allFinite()) throw KvfError::of(KvfErrorKind::Format, "VOXEL_TO_RASMM has a singular linear part");
  GridFrame f;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      f.a[static_cast<std::size_t>(3 * r + c)] = a(r, c);
      f.a_inv[static_cast<std::size_t>(3 * r + c)] = inv(r, c);
    }
  f.dims = dataset.header.dimensions;
  return f;
}

VoxelLookup build_voxel_lookup(const KvfDataset& dataset) {
  const auto [nx, ny, nz] = dataset.header.dimensions;
  const auto mask = dataset.mask_view();
  KVF_ASSERT(mask.size() == nx * ny * nz, "voxel lookup: mask length differs from the grid");
  VoxelLookup lk;
  // Maps each dense C-order grid index to its voxel row; unmasked cells stay kNoVoxel.
  lk.index.assign(mask.size(), kNoVoxel);
  const std::uint64_t yz = ny * nz;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    // kNoVoxel is reserved as the sentinel, so row numbers must stay below it.
    if (lk.coords.size() >= kNoVoxel) throw KvfError::of(KvfErrorKind::Format, "mask holds too many voxels");
    lk.index[i] = static_cast<std::uint32_t>(lk.coords.size());
    // Decodes the C-order index. Example: ny 4, nz 5, i 27 give x 1, y (27 % 20) / 5 = 1, z 2.
    lk.coords.push_back({static_cast<std::uint32_t>(i / yz), static_cast<std::uint32_t>((i % yz) / nz),
                         static_cast<std::uint32_t>(i % nz)});
  }
  if (lk.coords.size() != dataset.header.nb_voxels)
    throw KvfError::of(KvfErrorKind::Format, message("mask contains {} voxels but NB_VOXELS is {}", lk.coords.size(),
                                                     dataset.header.nb_voxels));
  return lk;
}

double alignment_cosine(float angle_degrees) {
  if (!(std::isfinite(angle_degrees) && angle_degrees >= 0.0f && angle_degrees <= 90.0f))
    throw invalid(message("angle_degrees must be finite and within [0, 90], found {}", angle_degrees));
  // Converts degrees to radians before the cosine: 0° gives 1, 30° about 0.866, and 90° about 0,
  // which accepts nearly any pair.
  return std::cos(static_cast<double>(angle_degrees) * 0.017453292519943295);
}

PreparedPrimary PreparedPrimary::make(const KvfDataset& dataset, const FixelQcOptions& options) {
  PreparedPrimary p;
  p.cos_angle = alignment_cosine(options.angle_degrees);
  PrimaryMetric metric = resolve_primary_metric(dataset, options.primary);
  p.frame = GridFrame::from_header(dataset);
  const VoxelLookup lookup = build_voxel_lookup(dataset);
  const auto offsets = dataset.offsets_view();
  const auto dirs = dataset.directions_view();
  KVF_ASSERT(offsets.size() == lookup.coords.size() + 1, "coherence: offsets do not match NB_VOXELS");
  KVF_ASSERT(metric.values.size() == dirs.nrows(), "coherence: metric rows differ from the fixel count");
  const auto [nx, ny, nz] = p.frame.dims;
  p.value.assign(nx * ny * nz, 0.0f);
  p.direction.assign(nx * ny * nz, {0.0, 0.0, 0.0});
  std::vector<float> sample;
  // For each voxel, only the fixel with the largest metric is kept, on a dense grid, so scoring
  // needs no fixel lookup.
  for (std::size_t j = 0; j < lookup.coords.size(); ++j) {
    const std::uint32_t lo = offsets[j], hi = offsets[j + 1];
    // Voxels without fixels keep a zero value and a zero direction, which score_at skips.
    if (lo >= hi) continue;
    std::uint32_t best = lo;
    for (std::uint32_t f = lo + 1; f < hi; ++f)
      if (metric.values[f] > metric.values[best]) best = f;  // the first maximum wins
    const auto [x, y, z] = lookup.coords[j];
    const std::size_t cell = (static_cast<std::size_t>(x) * ny + y) * nz + z;
    const auto d = dirs.row(best);
    p.value[cell] = metric.values[best];
    p.direction[cell] = {d[0], d[1], d[2]};
    ++p.voxels_with_fixel;
  }
  // The quantile sample comes only from cells with a non-zero primary direction. A fixed value
  // needs no sample.
  if (options.threshold.kind == ThresholdSpec::Kind::Quantile) {
    for (std::size_t c = 0; c < p.value.size(); ++c)
      if (p.direction[c] != std::array<double, 3>{0.0, 0.0, 0.0}) sample.push_back(p.value[c]);
  }
  p.threshold = resolve_threshold_value(sample, options.threshold);
  p.threshold_kind = options.threshold.kind;
  p.metric = std::move(metric.name);
  return p;
}

PrimaryScore PreparedPrimary::score_at(const DirTransform& t, ThresholdSpec::Kind kind,
                                       std::optional<float> threshold) const {
  const auto [nx, ny, nz] = frame.dims;
  // The spec carries only the kind; the threshold itself is passed separately to passes.
  const ThresholdSpec spec{kind, 0.0f};
  const auto& ai = frame.a_inv;
  PrimaryScore s;
  const auto aligned = [&](const std::array<double, 3>& d, double dn, std::int64_t x, std::int64_t y, std::int64_t z) {
    if (x < 0 || y < 0 || z < 0 || x >= static_cast<std::int64_t>(nx) || y >= static_cast<std::int64_t>(ny) ||
        z >= static_cast<std::int64_t>(nz))
      return false;
    const auto& raw = direction[(static_cast<std::size_t>(x) * ny + static_cast<std::size_t>(y)) * nz +
                                static_cast<std::size_t>(z)];
    const auto e = apply(t, raw);
    const double en = std::sqrt(dot(e, e));
    // Compares against cos_angle·dn·en instead of dividing, so neither vector needs normalising.
    // The absolute value makes opposite directions count as aligned.
    return en > 0.0 && std::abs(dot(d, e)) >= cos_angle * dn * en;
  };
  std::size_t cell = 0;
  for (std::uint64_t x = 0; x < nx; ++x)
    for (std::uint64_t y = 0; y < ny; ++y)
      for (std::uint64_t z = 0; z < nz; ++z, ++cell) {
        // The transform is applied both here and to the neighbour inside aligned, so a candidate
        // flip or permutation is tested consistently.
        const auto d = apply(t, direction[cell]);
        const double dn = std::sqrt(dot(d, d));
        if (!(dn > 0.0) || !spec.passes(value[cell], threshold)) continue;
        // a_inv expresses the direction along the voxel-index axes, which is where lattice steps
        // are taken.
        const std::array<double, 3> g = apply(ai, d);
        const double gn = std::sqrt(dot(g, g));
        // The cell is counted before the step check, so a cell without a usable step still adds to
        // the total weight.
        ++s.evaluated;
        s.total_weight += value[cell];
        if (!(gn > 0.0 && std::isfinite(gn))) continue;  // no lattice step to take
        // Rounding the unit components picks the nearest of the 26 neighbour steps. The largest
        // component is at least about 0.577, so at least one axis rounds to ±1. Example: (0.9,
        // 0.3, 0.3) gives (1, 0, 0).
        const std::int64_t sx = std::lround(g[0] / gn), sy = std::lround(g[1] / gn), sz = std::lround(g[2] / gn);
        const auto ix = static_cast<std::int64_t>(x), iy = static_cast<std::int64_t>(y),
                   iz = static_cast<std::int64_t>(z);
        // The neighbour one step forward or one step back is enough.
        const bool coherent =
            aligned(d, dn, ix + sx, iy + sy, iz + sz) || aligned(d, dn, ix - sx, iy - sy, iz - sz);
        if (coherent) {
          ++s.connected;
          s.coherent_weight += value[cell];
        }
      }
  return s;
}

PrimaryCoherence compute_primary_coherence(const KvfDataset& dataset, const FixelQcOptions& options) {
  const PreparedPrimary p = PreparedPrimary::make(dataset, options);
  const PrimaryScore s = p.score(kIdentityTransform);
  PrimaryCoherence r;
  // With zero total weight, coherence keeps its default.
  if (s.total_weight > 0.0) r.coherence = s.coherent_weight / s.total_weight;
  r.metric = p.metric;
  r.threshold = p.threshold;
  r.evaluated_voxels = s.evaluated;
  r.connected_voxels = s.connected;
  return r;
}

std::optional<double> coherence_threshold_elasticity(const KvfDataset& dataset, const FixelQcOptions& options,
                                                     CoherenceMode mode) {
  KVF_ASSERT(mode == CoherenceMode::Coherence, "threshold elasticity is defined for the coherence mode only");
  // The preparation does not depend on the threshold; the three evaluations share it.
  const PreparedPrimary p = PreparedPrimary::make(dataset, options);
  // A positive threshold is required because the two test thresholds are multiples of it.
  if (!p.threshold || !(*p.threshold > 0.0f)) return std::nullopt;
  const float c = *p.threshold;
  const auto coherence_at = [&](float v) -> std::optional<double> {
    // With a fixed spec this only checks that the scaled value is finite and returns it.
    const auto resolved = resolve_threshold_value({}, ThresholdSpec::fixed(v));
    const PrimaryScore s = p.score_at(kIdentityTransform, ThresholdSpec::Kind::Value, resolved);
    if (s.total_weight > 0.0) return s.coherent_weight / s.total_weight;
    return std::nullopt;
  };
  // Example: c 0.5 evaluates coherence at 0.4 and at 0.625.
  const auto coh_low = coherence_at(c * 0.8f);
  const auto coh_high = coherence_at(c * 1.25f);
  // The logarithm needs both coherences present and positive.
  if (!coh_low || !coh_high || !(*coh_low > 0.0) || !(*coh_high > 0.0)) return std::nullopt;
  return std::log(*coh_high / *coh_low) / 0.44628710262841953;
}

}  // namespace kvf
