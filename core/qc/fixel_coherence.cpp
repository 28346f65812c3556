/*
 * Builds a coherence report from a tensor fit. The three inputs are first checked to share one
 * grid and are reoriented to the canonical grid. They are then turned into a fixel dataset that
 * gives each masked voxel at most one fixel: its direction is the principal direction rotated by
 * rd and normalised, and its amplitude is the FA. Four kvf measures then run in parallel on that
 * dataset with the same options, except that the gradient-table check uses its own threshold, and
 * their results are copied into the report. Errors from the reorientation, dataset and measure
 * stages come out as TaloqenError with a stage prefix, except internal and allocation failures,
 * which pass unchanged.
 */
#include "core/qc/fixel_coherence.hpp"

#include <cmath>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tbb/parallel_invoke.h>

#include "core/error.hpp"
#include "kvf/container/builder.hpp"
#include "kvf/sphere/orientation.hpp"

namespace taloqen::qc {

namespace {

// Keeps the message text of a KvfError or TaloqenError (their text(), not what()) and puts the
// stage name in front; any other exception contributes what(). The result is always of the other
// kind, whatever kind the caught error had.
TaloqenError staged(const char* stage, const std::exception& e) {
  if (const auto* k = dynamic_cast<const kvf::KvfError*>(&e)) return TaloqenError::other(kvf::message("{}: {}", stage, k->text()));
  if (const auto* t = dynamic_cast<const TaloqenError*>(&e)) return TaloqenError::other(kvf::message("{}: {}", stage, t->text()));
  return TaloqenError::other(kvf::message("{}: {}", stage, e.what()));
}

// The three inputs after one and the same canonical reorientation, so index i addresses the same
// voxel in each, with dirs holding three floats per voxel.
struct Canonical {
  kvf::Reoriented<float> dirs, fa;
  kvf::Reoriented<std::uint8_t> mask;
};

// Copies the row-major 4x4 affine into kvf's flat form and derives the axis permutation and flips
// from its io orientation. It then applies that single transform to all three arrays, so they stay
// aligned.
Canonical canonical_grid(const kvf::NdArray<float>& principal_dir, const kvf::NdArray<float>& fa,
                         const kvf::NdArray<std::uint8_t>& mask, const Affine& affine) {
  kvf::Affine4 a{};
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) a[4 * r + c] = affine[r][c];
  const auto canon = kvf::CanonTransform::from_io_orientation(kvf::nibabel_io_orientation(a));
  return {canon.apply<float>(principal_dir.shape, principal_dir.data, a), canon.apply<float>(fa.shape, fa.data, a),
          canon.apply<std::uint8_t>(mask.shape, mask.data, a)};
}

// Walks the mask in data order. Voxels outside the mask are skipped entirely, so offsets gets one
// cumulative fixel count per masked voxel, each 0 or 1 above the previous. The direction is rd
// times the principal direction divided by its length; e.g. (0, 3, 4) becomes (0, 0.6, 0.8).
kvf::KvfDataset one_fixel_dataset(const Canonical& g, const Rotation& rd) {
  const auto& shape = g.mask.shape;
  kvf::KvfBuilder b(g.mask.affine, {shape[0], shape[1], shape[2]}, g.mask.data);
  std::vector<float> amplitude;
  for (std::size_t i = 0; i < g.mask.data.size(); ++i) {
    if (!g.mask.data[i]) continue;
    const double px = g.dirs.data[3 * i], py = g.dirs.data[3 * i + 1], pz = g.dirs.data[3 * i + 2];
    double d[3];
    for (int r = 0; r < 3; ++r) d[r] = rd[r][0] * px + rd[r][1] * py + rd[r][2] * pz;
    const double n = std::hypot(d[0], d[1], d[2]);
    const float w = g.fa.data[i];
    // Voxels without a usable direction or weight (NaN, infinite, zero, negative) get no fixel.
    if (n > 0.0 && std::isfinite(n) && std::isfinite(w) && w > 0.0f) {
      b.directions.push_back({static_cast<float>(d[0] / n), static_cast<float>(d[1] / n), static_cast<float>(d[2] / n)});
      amplitude.push_back(w);
    }
    // Offsets are 32-bit, so the count is checked before it is narrowed.
    if (amplitude.size() > 0xFFFFFFFFull) throw kvf::KvfError::of(kvf::KvfErrorKind::Format, "too many fixels");
    b.offsets.push_back(static_cast<std::uint32_t>(amplitude.size()));
  }
  // Amplitudes are moved into the dataset as one value per fixel, in the same order as the
  // directions pushed into the builder.
  b.set_dpf_data("amplitude", kvf::DataArray::from_vector(std::move(amplitude), 1));
  return std::move(b).finalize();
}

}  // namespace

// Only the gradient-table check can warn, and only when it ran and found a better candidate than
// the table as used. The ratio prints with two decimals, or n/a when gradient_table_ratio has
// none.
std::vector<std::string> CoherenceReport::warnings() const {
  std::vector<std::string> out;
  if (gradient_table && !gradient_table->current_is_best) {
    const auto ratio = gradient_table_ratio();
    out.push_back(kvf::message(
        "gradient table: the axis permutation/flip {} gives {} times longer fiber chains than the table as used "
        "(labels are in the axes of the RAS+-reoriented grid); check the bvec orientation",
        gradient_table->best, ratio ? fmt::format("{:.2f}", *ratio) : std::string("n/a")));
  }
  return out;
}

// Both lengths must be present and the current one positive, and a NaN current fails the > test as
// well. E.g. a best of 30 mm over a current of 12 mm gives 2.5.
std::optional<double> CoherenceReport::gradient_table_ratio() const {
  if (!gradient_table || !gradient_table->best_chain_length_mm || !gradient_table->current_chain_length_mm ||
      !(*gradient_table->current_chain_length_mm > 0.0))
    return std::nullopt;
  return *gradient_table->best_chain_length_mm / *gradient_table->current_chain_length_mm;
}

CoherenceReport fixel_coherence(const kvf::NdArray<float>& principal_dir, const kvf::NdArray<float>& fa,
                                const kvf::NdArray<std::uint8_t>& mask, const Affine& affine, bool world_directions,
                                const CoherenceOptions& options) {
  const auto& ps = principal_dir.shape;
  // principal_dir must be exactly (X, Y, Z, 3) and fa and mask exactly (X, Y, Z); e.g. (96, 96,
  // 60, 3) with (96, 96, 60) passes, while a 4-D fa or a 2-channel direction fails.
  const bool shared = ps.size() == 4 && ps[3] == 3 && fa.shape.size() == 3 && mask.shape.size() == 3 &&
                      fa.shape == std::vector<std::size_t>(ps.begin(), ps.begin() + 3) && mask.shape == fa.shape;
  if (!shared)
    throw TaloqenError::dimension(
        kvf::message("principal_dir {}, fa {} and mask {} must share a grid (principal_dir with 3 channels)", ps,
                     fa.shape, mask.shape));

  // Directions already in world axes get the identity; otherwise they are turned by
  // affine_rotation of the affine when each fixel is built.
  Rotation rd{};
  if (world_directions) rd = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  else rd = affine_rotation(affine);

  Canonical grid;
  try {
    grid = canonical_grid(principal_dir, fa, mask, affine);
  } catch (const kvf::InternalError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw staged("fixel coherence", e);
  }
  kvf::KvfDataset dataset;
  try {
    dataset = one_fixel_dataset(grid, rd);
  } catch (const kvf::KvfError& e) {
    throw staged("fixel coherence KVF", e);
  }
  // The reoriented arrays are emptied here, because the measures below read only the dataset.
  grid = {};

  kvf::FixelQcOptions fo;
  fo.primary = "amplitude";
  fo.threshold = kvf::ThresholdSpec::quantile(options.quantile);
  fo.angle_degrees = options.angle_degrees;
  // The gradient-table check uses the same primary, angle and options, apart from its own FA
  // quantile.
  kvf::FixelQcOptions check = fo;
  check.threshold = kvf::ThresholdSpec::quantile(options.gradient_table_quantile);

  CoherenceReport report;
  report.options = options;
  try {
    // The three measures read the dataset only; each reports into its own fields.
    kvf::PrimaryCoherence primary;
    kvf::ChainStats chains;
    // Each job has its own slot, so failures from concurrent jobs never write to the same element.
    std::optional<std::exception_ptr> failure[4];
    // Wraps a job so that its exception is stored in its slot instead of escaping parallel_invoke.
    // slot and job are captured by value because the job lambdas are temporaries of the call
    // expression; everything else is captured by reference.
    const auto guarded = [&](int slot, auto&& job) {
      return [&, slot, job] {
        try {
          job();
        } catch (...) {
          failure[slot] = std::current_exception();
        }
      };
    };
    tbb::parallel_invoke(
        guarded(0, [&] { primary = kvf::compute_primary_coherence(dataset, fo); }),
        guarded(1, [&] {
          report.threshold_elasticity =
              kvf::coherence_threshold_elasticity(dataset, fo, kvf::CoherenceMode::Coherence);
        }),
        guarded(2, [&] { chains = kvf::compute_fixel_chains(dataset, fo); }),
        guarded(3, [&] {
          // When the check is off, gradient_table stays empty, and to_json writes null for it.
          if (options.check_gradient_table)
            report.gradient_table = check_btable(dataset, check, kvf::CoherenceMode::Chains);
        }));
    // The first failure in the order of the steps, whatever finished first.
    for (const auto& f : failure)
      if (f) std::rethrow_exception(*f);
    // Reached only when no job failed, so every field is copied from a completed measure.
    report.coherence = primary.coherence;
    report.evaluated_voxels = primary.evaluated_voxels;
    report.connected_voxels = primary.connected_voxels;
    report.fa_threshold = primary.threshold;
    report.chain_length_mm = chains.mean_length_mm;
    report.chain_weight_over_20mm = chains.weight_over_20mm;
  } catch (const kvf::KvfError& e) {
    throw staged("fixel coherence", e);
  }
  return report;
}

// Every optional number goes through opt, which maps absent and non-finite values to null and
// widens floats to double; e.g. an fa_threshold of NaN becomes null. The two voxel counts are
// written as integers.
nlohmann::json to_json(const CoherenceReport& r) {
  const auto opt = [](const auto& v) -> nlohmann::json {
    if (!v || !std::isfinite(static_cast<double>(*v))) return nullptr;
    return static_cast<double>(*v);
  };
  nlohmann::json j;
  j["coherence"] = opt(r.coherence);
  j["threshold_elasticity"] = opt(r.threshold_elasticity);
  j["evaluated_voxels"] = r.evaluated_voxels;
  j["connected_voxels"] = r.connected_voxels;
  j["fa_threshold"] = opt(r.fa_threshold);
  j["chain_length_mm"] = opt(r.chain_length_mm);
  j["chain_weight_over_20mm"] = opt(r.chain_weight_over_20mm);
  if (r.gradient_table) {
    const auto& g = *r.gradient_table;
    j["gradient_table"] = {{"best", g.best},
                           {"current_is_best", g.current_is_best},
                           {"current_chain_length_mm", opt(g.current_chain_length_mm)},
                           {"best_chain_length_mm", opt(g.best_chain_length_mm)}};
  } else {
    j["gradient_table"] = nullptr;
  }
  // The float options are widened to double, so the JSON carries the float's exact value rather
  // than its decimal literal.
  j["options"] = {{"quantile", static_cast<double>(r.options.quantile)},
                  {"angle_degrees", static_cast<double>(r.options.angle_degrees)},
                  {"check_gradient_table", r.options.check_gradient_table},
                  {"gradient_table_quantile", static_cast<double>(r.options.gradient_table_quantile)}};
  return j;
}

}  // namespace taloqen::qc
