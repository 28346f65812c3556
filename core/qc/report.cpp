/*
 * Builds the QC report for a diffusion series. It checks shapes and options, counts volumes and
 * mask voxels, then runs the slice-outlier sweep, which also sums the values of every volume that
 * a pair or triple uses. Those sums become volume means that are handed to evaluate for NDC and
 * contrast ratio over all voxels and over the mask. warnings compares the masked value, or else
 * the unmasked one, with fixed thresholds, and to_json writes every field with non-finite numbers
 * as null.
 */
#include "core/qc/report.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/qc/intervolume.hpp"
#include "core/qc/pair_metrics.hpp"
#include "kvf/base/message.hpp"

namespace taloqen::qc {

namespace {

// JSON has no NaN or infinity, so such values are written as null.
nlohmann::json real(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

template <class T>
nlohmann::json optional_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) return real(*v);
  else return *v;
}

nlohmann::json to_json(const OutlierSliceOptions& o) {
  return {{"axis", o.axis},
          {"min_voxels", o.min_voxels},
          {"smoothing_sigma", real(o.smoothing_sigma)},
          {"threshold", real(o.threshold)}};
}

std::string three_decimals(double v) { return std::isnan(v) ? "NaN" : fmt::format("{:.3f}", v); }

// The masked value when present, else the unmasked one; nothing when both are absent.
std::optional<double> preferred(const std::optional<double>& masked, const std::optional<double>& all) {
  return masked ? masked : all;
}

}  // namespace

std::vector<std::string> QcReport::warnings() const {
  std::vector<std::string> out;
  // A NaN value also raises the warning; without the isnan test it would pass, since every
  // comparison with NaN is false.
  if (const auto v = preferred(ndc_masked, ndc); v && (std::isnan(*v) || *v < kLowNdc))
    out.push_back(kvf::message("neighboring DWI correlation {} is below {} (Yeh et al. 2019 low-quality threshold)",
                               three_decimals(*v), kLowNdc));
  if (const auto v = preferred(dwi_contrast_ratio_masked, dwi_contrast_ratio); v && (std::isnan(*v) || *v < kPoorContrastRatio))
    out.push_back(kvf::message("DWI contrast ratio {} is below {} (conventionally poor)", three_decimals(*v),
                               kPoorContrastRatio));
  return out;
}

QcReport assess(const Series& data, const GradientTable& table, const kvf::NdArray<std::uint8_t>* mask,
                const QcOptions& options) {
  check_shapes(data, table.size(), mask);
  // Option errors can only end the call; finding them before the metrics run saves that work.
  check_outlier_options(options.outlier_slices);

  QcReport rep;
  rep.dimensions = {data.shape[0], data.shape[1], data.shape[2]};
  rep.n_volumes = data.shape[3];
  rep.n_dwi_volumes = dwi_indices(table.bvals, options.b0_threshold).size();
  // Every volume that the threshold does not count as a DWI is counted as a b0 volume.
  rep.n_b0_volumes = rep.n_volumes - rep.n_dwi_volumes;
  // fmax returns the other argument when one is NaN, so a NaN b-value does not make max_b NaN.
  for (double b : table.bvals) rep.max_b = std::fmax(rep.max_b, b);
  rep.options = options;

  if (mask) rep.mask_voxels = static_cast<std::size_t>(std::count_if(mask->data.begin(), mask->data.end(),
                                                                      [](std::uint8_t m) { return m != 0; }));

  // One sweep over the series serves the slice outliers and the means of the volumes the
  // metrics correlate; a second one the centred sums of the pairs, both voxel sets at once.
  const QspacePlan plan = plan_qspace(table, options.b0_threshold);
  const std::uint8_t* keep = mask ? mask->ptr() : nullptr;
  const std::size_t n_vox = data.n_voxels(), n_kept = count_kept(data, keep);
  const simd::Isa isa = simd::best_isa();
  const std::vector<std::size_t> paired = plan.volumes();
  std::vector<std::uint8_t> is_paired(rep.n_volumes, 0);
  // The byte per volume gives the sweep callback a constant-time test, so volumes outside every
  // pair and triple are not summed.
  for (std::size_t v : paired) is_paired[v] = 1;
  std::vector<RowLanes> sums(rep.n_volumes);
  // The outlier sweep calls this with runs of one volume's values that start at voxel first; keep
  // is shifted to that same voxel so the mask bytes line up with the values, and first % 4 is
  // passed along with the run.
  VolumeRuns runs{[&](std::size_t v, std::size_t first, const float* values, std::size_t n) {
                    if (is_paired[v])
                      add_row_sums(isa, values, SweepSets{n, true, keep ? keep + first : nullptr}, sums[v], first % 4);
                  },
                  false};
  rep.outlier_slices = outlier_slices(data, mask, options.outlier_slices, runs);
  VolumeMeans means(rep.n_volumes);
  // The sums become means only when the sweep reports having visited the runs; otherwise means is
  // passed on as constructed.
  if (runs.visited)
    for (std::size_t v : paired) means.set(v, sums[v], n_vox, n_kept);
  // Unmasked metrics and the contrast ratio are always asked for; the masked set is filled only
  // when keep is non-null.
  const PairMetricSets sets = evaluate(plan, data, true, keep, true, &means);
  rep.ndc = sets.all.ndc;
  rep.dwi_contrast_ratio = sets.all.contrast_ratio;
  if (mask) {
    rep.ndc_masked = sets.masked.ndc;
    rep.dwi_contrast_ratio_masked = sets.masked.contrast_ratio;
  }
  return rep;
}

nlohmann::json to_json(const QcReport& r) {
  nlohmann::json flagged = nlohmann::json::array();
  // Each flagged entry is written as a two-element array.
  for (auto [v, s] : r.outlier_slices.flagged) flagged.push_back({v, s});
  return {{"dimensions", {r.dimensions[0], r.dimensions[1], r.dimensions[2]}},
          {"n_volumes", r.n_volumes},
          {"n_dwi_volumes", r.n_dwi_volumes},
          {"n_b0_volumes", r.n_b0_volumes},
          {"max_b", real(r.max_b)},
          {"mask_voxels", optional_value(r.mask_voxels)},
          {"ndc", optional_value(r.ndc)},
          {"ndc_masked", optional_value(r.ndc_masked)},
          {"dwi_contrast_ratio", optional_value(r.dwi_contrast_ratio)},
          {"dwi_contrast_ratio_masked", optional_value(r.dwi_contrast_ratio_masked)},
          {"outlier_slices", {{"flagged", flagged}, {"options", to_json(r.outlier_slices.options)}}},
          {"options", {{"b0_threshold", real(r.options.b0_threshold)}, {"outlier_slices", to_json(r.options.outlier_slices)}}}};
}

}  // namespace taloqen::qc
