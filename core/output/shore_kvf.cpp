/*
 * Converts a 4-D volume of SHORE coefficients into a KVF dataset builder. shore_coeffs_to_kvf
 * reorients coefficients, mask and diagnostic maps to a canonical grid, resolves lmax and takes or
 * derives a mask, then calls build_shore_kvf. That function projects each masked voxel onto
 * Tournier SH in parallel blocks, optionally rescales by the largest voxel QA, and adds
 * anisotropic power, fixels with QA, amplitude and dispersion, and GFA. Every per-voxel array
 * follows the masked voxel list, which the build keeps so that embed_microstructure_dpvs can
 * gather further maps in the same order.
 */
#include "core/output/shore_kvf.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include <Eigen/Core>
#include <fmt/format.h>

#include "core/error.hpp"
#include "core/output/fixel_dispersion.hpp"
#include "core/parallel/progress.hpp"
#include "core/shore/odf.hpp"
#include "kvf/container/filename.hpp"
#include "kvf/sphere/odf8.hpp"
#include "kvf/sphere/peaks.hpp"

namespace taloqen {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Also the unit that per-block outputs are indexed by: the block starting at voxel begin writes
// slot begin / kBlock.
constexpr std::size_t kBlock = 256;  // voxels per parallel block

std::vector<std::size_t> spatial(const kvf::NdArray<float>& a) { return {a.dim(0), a.dim(1), a.dim(2)}; }

// C-order flat index over the spatial shape: for shape (4, 5, 6), voxel (1, 2, 3) gives
// (1*5+2)*6+3 = 45. Multiplying by K gives the voxel's coefficient offset.
std::size_t flat(const Voxel& v, const std::vector<std::size_t>& s) { return (v[0] * s[1] + v[1]) * s[2] + v[2]; }

/// Reorients a C-order volume of three spatial axes (and any trailing ones) in place.
template <class T>
kvf::Affine4 reorient(const kvf::CanonTransform& canon, kvf::NdArray<T>& a, const kvf::Affine4& affine) {
  // An identity orientation leaves the array untouched and returns the same affine; otherwise data
  // and shape are replaced by the transformed copy.
  if (canon.is_identity()) return affine;
  auto r = canon.apply<T>(a.shape, std::span<const T>(a.data), affine);
  a.data = std::move(r.data);
  a.shape = std::move(r.shape);
  return r.affine;
}

std::chrono::milliseconds interval(const ShoreExportOptions& o) {
  // A zero interval is raised to one second; 30 s gives 30000 ms.
  return std::chrono::milliseconds(std::max<std::uint64_t>(o.progress_interval_s, 1) * 1000);
}

void diagnostic(const ShoreExportOptions& o, const std::string& line) {
  if (!o.quiet) std::fputs((line + "\n").c_str(), stderr);
}

kvf::RowSamplePlan hemisphere_plan(std::size_t n_sh, const char* stage) {
  try {
    // Failures while building the plan become Other errors, prefixed by the caller's stage text.
    return kvf::RowSamplePlan::for_sh_rows_nonnegative(kvf::odf8::hemisphere(), n_sh);
  } catch (const kvf::KvfError& e) {
    throw TaloqenError::other(kvf::message("{}: {}", stage, e.text()));
  }
}

/// Fixels of one block of voxels, concatenated in voxel order.
struct BlockPeaks {
  std::vector<std::uint32_t> counts;
  std::vector<kvf::Direction> directions;
  std::vector<float> qa, amplitude, dispersion;
};

float gfa(std::span<const float> a) {
  const float n = static_cast<float>(a.size());
  if (a.size() <= 1) return 0.0f;
  float s1 = 0.0f, s2 = 0.0f;
  for (float x : a) s1 += x, s2 += x * x;
  // The negated test also catches a NaN sum.
  if (!(s2 > 0.0f)) return 0.0f;
  const float g = (n / (n - 1.0f)) * (s2 - s1 * s1 / n) / s2;
  return g > 0.0f ? std::sqrt(g) : 0.0f;
}

/// Whether `name` can name an array file: non-empty, no "/" or NUL (it must stay inside the
/// dataset), and read back as the same name for any column count.
bool usable_array_name(const std::string& name, std::uint64_t ncols) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  // The name must survive encoding and parsing both as a single-column file and with ncols
  // columns.
  for (std::uint64_t c : {std::uint64_t{1}, ncols}) {
    const auto back = kvf::KvfFilename::parse(kvf::KvfFilename{name, c, kvf::DType::Float32}.to_filename());
    if (!back || back->name != name || back->ncols != c) return false;
  }
  return true;
}

nlohmann::json number_or_null(std::optional<float> v) {
  // Non-finite values become JSON null, since JSON has no NaN or infinity.
  if (!v || !std::isfinite(*v)) return nullptr;
  return static_cast<double>(*v);
}

}  // namespace

kvf::NdArray<std::uint8_t> auto_mask_from_coeffs(const kvf::NdArray<float>& coefficients) {
  kvf::NdArray<std::uint8_t> mask(spatial(coefficients));
  // Channels are the last axis, so voxel v's coefficients are the K contiguous floats starting at
  // v*K.
  const std::size_t k = coefficients.dim(3);
  for (std::size_t v = 0; v < mask.size(); ++v) {
    const float* c = coefficients.ptr() + v * k;
    mask.data[v] = std::any_of(c, c + k, [](float x) { return x != 0.0f; }) ? 1 : 0;  // NaN != 0
  }
  return mask;
}

// Returns a byte view of the same memory without copying, so it stays valid only while the storage
// of values does.
std::span<const std::byte> floats_to_le_bytes(std::span<const float> values) { return std::as_bytes(values); }

ShoreKvfBuild shore_coeffs_to_kvf(kvf::NdArray<float> coefficients, const kvf::Affine4& affine,
                                  std::optional<kvf::NdArray<std::uint8_t>> mask, const ShoreBasis& basis,
                                  std::vector<DiagnosticMap> dpvs, const ShoreExportOptions& options) {
  KVF_ASSERT(coefficients.ndim() == 4, "SHORE coefficients must be (X, Y, Z, K)");
  // The transform is derived once from the original affine and reused for the mask and the maps,
  // so all three end up on the same grid.
  const auto canon = kvf::CanonTransform::from_io_orientation(kvf::nibabel_io_orientation(affine));
  const kvf::Affine4 canonical_affine = reorient(canon, coefficients, affine);

  // The default is the radial order rounded down to even: radial_order 7 gives 6 (7 & ~1). An
  // explicit lmax is not rounded; it is checked below instead.
  const std::uint32_t lmax = options.lmax ? *options.lmax : basis.radial_order() & ~1u;
  if (lmax % 2 != 0) throw TaloqenError::other(kvf::message("lmax must be even, got {}", lmax));
  if (lmax > basis.radial_order())
    throw TaloqenError::other(kvf::message(
        "lmax {} exceeds radial_order {}; the SHORE basis has no ℓ > radial_order blocks", lmax, basis.radial_order()));

  kvf::NdArray<std::uint8_t> m;
  if (mask) {
    m = std::move(*mask);
    KVF_ASSERT(m.ndim() == 3, "mask must be (X, Y, Z)");
    // Only the mask's data and shape are reoriented; its returned affine is ignored, and the shape
    // check below catches a mask that lands on a different grid.
    reorient(canon, m, affine);
    if (m.shape != spatial(coefficients))
      throw TaloqenError::other(kvf::message("mask canonical shape {} does not match coefficient spatial shape {}",
                                             m.shape, spatial(coefficients)));
  } else {
    m = auto_mask_from_coeffs(coefficients);
  }
  for (auto& [name, map] : dpvs) {
    KVF_ASSERT(map.ndim() == 3, "diagnostic maps must be (X, Y, Z)");
    reorient(canon, map, affine);
  }

  ShoreKvfBuild build = build_shore_kvf(coefficients, canonical_affine, m, basis, lmax, dpvs, options);
  if (options.microstructure) {
    MicrostructureOptions mo;
    mo.outlier_factor = options.microstructure->outlier_factor;
    mo.units = options.microstructure->units;
    mo.quiet = options.quiet;
    mo.statistics = true;
    // Uses the reoriented coefficients and the build's voxel list, so its maps line up with the
    // rows already added.
    embed_microstructure_dpvs(build, compute_microstructure(basis, coefficients, build.voxels, std::nullopt, mo));
  }
  return build;
}

ShoreKvfBuild build_shore_kvf(const kvf::NdArray<float>& coefficients, const kvf::Affine4& affine,
                              const kvf::NdArray<std::uint8_t>& mask, const ShoreBasis& basis, std::uint32_t lmax,
                              const std::vector<DiagnosticMap>& dpvs, const ShoreExportOptions& options) {
  const std::size_t K = coefficients.dim(3);
  // Checked before any work, together with the mask and map shapes below.
  if (K != basis.size())
    throw TaloqenError::other(kvf::message("coefficients have {} channels, but SHORE(radial_order={}, ζ={}) expects {}",
                                           K, basis.radial_order(), basis.zeta(), basis.size()));
  const std::vector<std::size_t> shape = spatial(coefficients);
  if (mask.shape != shape)
    throw TaloqenError::other(
        kvf::message("mask shape {} does not match coefficient spatial shape {}", mask.shape, shape));
  for (const auto& [name, map] : dpvs)
    if (map.shape != shape)
      throw TaloqenError::other(kvf::message("diagnostic DPV {} shape {} does not match coefficient spatial shape {}",
                                             kvf::quoted(name), map.shape, shape));
  // Names become file names inside the dataset; one that would leave it or read back as
  // another array is refused.
  const std::uint64_t n_sh_cols = kvf::sh_count(lmax);
  for (const auto& [name, map] : dpvs)
    if (!usable_array_name(name, 1))
      throw TaloqenError::other(kvf::message(
          "diagnostic DPV {} is not a usable array name (it must be non-empty, without '/' or NUL, and not end in "
          "'.' and digits)",
          kvf::quoted(name)));
  if (!usable_array_name(options.field_name, n_sh_cols))
    throw TaloqenError::other(kvf::message(
        "field_name {} is not a usable array name (it must be non-empty, without '/' or NUL, and not end in '.' "
        "and digits)",
        kvf::quoted(options.field_name)));

  // From here on, row v of every per-voxel array belongs to voxels[v].
  const std::vector<Voxel> voxels = collect_masked_voxels(mask);
  const std::size_t n = voxels.size();
  const std::size_t n_sh = kvf::sh_count(lmax);
  {
    std::vector<std::size_t> full = shape;
    full.push_back(K);
    diagnostic(options, kvf::message("[shore-kvf] coeffs {}, lmax={} (n_sh={}), masked voxels: {}", full, lmax, n_sh, n));
  }

  // Projection onto Tournier SH, a block of voxels at a time as one matrix product.
  const RowMatrix Mt = shore_to_tournier_sh_matrix(basis, lmax).transpose();  // K × n_sh
  std::vector<float> sh(n * n_sh);
  {
    Heartbeat hb("shore-kvf project", n, interval(options), options.quiet);
    // Each worker owns a pair of kBlock-row scratch matrices that it reuses across blocks. The
    // last block may be shorter, so only its first rows rows are filled and multiplied.
    for_each_block(
        n, kBlock, [&] { return std::pair<RowMatrix, RowMatrix>(RowMatrix(kBlock, K), RowMatrix(kBlock, n_sh)); },
        [&](auto& scratch, std::size_t begin, std::size_t end) {
          auto& [C, S] = scratch;
          const std::size_t rows = end - begin;
          for (std::size_t r = 0; r < rows; ++r) {
            const float* c = coefficients.ptr() + flat(voxels[begin + r], shape) * K;
            for (std::size_t k = 0; k < K; ++k) C(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(k)) = c[k];
          }
          S.topRows(static_cast<Eigen::Index>(rows)).noalias() = C.topRows(static_cast<Eigen::Index>(rows)) * Mt;
          // Blocks write disjoint slices of sh, so parallel blocks need no locking.
          for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t j = 0; j < n_sh; ++j)
              sh[(begin + r) * n_sh + j] = static_cast<float>(S(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(j)));
          hb.tick(rows);
        });
    hb.finish();
  }

  std::optional<kvf::RowSamplePlan> plan;
  const std::size_t n_hemi = kvf::odf8::kHemisphereCount;

  // Each voxel's QA is max minus min of its hemisphere amplitudes, or 0 when either is non-finite.
  // The largest QA over all voxels, G, then divides every SH coefficient.
  if (options.global_normalize) {
    plan.emplace(hemisphere_plan(n_sh, "failed to build sphere sampling plan"));
    // One maximum per block, stored at begin / kBlock, avoids shared writes; the slots are reduced
    // after the loop.
    std::vector<float> block_max((n + kBlock - 1) / kBlock, 0.0f);
    for_each_block(
        n, kBlock, [&] { return std::vector<float>(n_hemi); },
        [&](std::vector<float>& amp, std::size_t begin, std::size_t end) {
          float g = 0.0f;
          for (std::size_t v = begin; v < end; ++v) {
            plan->apply_row_into(std::span<const float>(sh).subspan(v * n_sh, n_sh), amp);
            const auto [lo, hi] = std::minmax_element(amp.begin(), amp.end());
            const float qa = (std::isfinite(*lo) && std::isfinite(*hi)) ? std::max(*hi - *lo, 0.0f) : 0.0f;
            g = std::max(g, qa);
          }
          block_max[begin / kBlock] = g;
        });
    const float G = block_max.empty() ? 0.0f : *std::max_element(block_max.begin(), block_max.end());
    // With no masked voxels or only flat ODFs G is 0; then, as with a non-finite G, the
    // coefficients stay unscaled.
    if (std::isfinite(G) && G > 0.0f) {
      const float scale = 1.0f / G;
      for (float& c : sh) c *= scale;
      diagnostic(options, fmt::format("[shore-kvf] global QA normalization: max(QA)={:e}, scale=1/{:e}", G, G));
    } else {
      diagnostic(options, "[shore-kvf] global QA is zero or non-finite; skipping normalization");
    }
  }

  std::vector<std::uint8_t> mask_bytes(mask.size());
  // Only the value 1 counts as inside; any other non-zero byte is stored as 0.
  for (std::size_t i = 0; i < mask.size(); ++i) mask_bytes[i] = mask.data[i] == 1 ? 1 : 0;
  ShoreKvfBuild build{kvf::KvfBuilder(affine, {shape[0], shape[1], shape[2]}, std::move(mask_bytes)), voxels};
  kvf::KvfBuilder& b = build.builder;
  b.sh_order = lmax;
  b.sh_basis = "tournier07";
  b.canonical_dense_representation = kvf::CanonicalRepresentation::Sh;

  for (const auto& [name, map] : dpvs) {
    std::vector<float> values(n);
    // Each map is gathered at the masked voxels in the same order as the SH rows.
    for (std::size_t v = 0; v < n; ++v) values[v] = map.data[flat(voxels[v], shape)];
    b.set_dpv_data(name, kvf::DataArray::from_vector(std::move(values), 1));
  }

  if (options.anisotropic_power) {
    std::vector<float> ap(n);
    // The floor's log is subtracted and the result clamped at 0: with floor 1e-5, any power p ≤
    // 1e-5 stores 0.
    const double log_floor = std::log(options.anisotropic_power_floor);
    for (std::size_t v = 0; v < n; ++v) {
      const float* c = sh.data() + v * n_sh;
      double p = 0.0;
      // Sums even degrees from 2, leaving out the l = 0 term. Degree l's coefficients run from
      // index l(l−1)/2 up to (l+1)(l+2)/2, exclusive: l = 2 covers indices 1 to 5 and l = 4 covers
      // 6 to 14, i.e. 2l+1 each.
      for (std::uint32_t l = 2; l <= lmax; l += 2) {
        double s = 0.0;
        for (std::size_t j = l * (l - 1) / 2; j < (l + 1) * (l + 2) / 2; ++j) s += double(c[j]) * c[j];
        p += s / (2.0 * l + 1.0);
      }
      // A non-positive power, when all anisotropic coefficients are zero, stores 0 instead of
      // taking log of 0.
      ap[v] = p > 0.0 ? static_cast<float>(std::max(std::log(p) - log_floor, 0.0)) : 0.0f;
    }
    b.set_dpv_data("anisotropic_power", kvf::DataArray::from_vector(std::move(ap), 1));
  }

  if (!options.peaks) {
    // Without peaks every voxel gets an empty fixel range: n+1 zero offsets.
    b.offsets.assign(n + 1, 0);
  } else {
    // npeaks is clamped to the 32-bit range that the peak parameters take.
    const kvf::PeakParameters params{
        static_cast<std::uint32_t>(std::min<std::uint64_t>(options.npeaks, std::numeric_limits<std::uint32_t>::max())),
        options.peak_relative_threshold, options.peak_min_separation_deg};
    const kvf::SpherePeakFinder finder = kvf::SpherePeakFinder::for_dsistudio_odf8(params);
    // Reuses the sampling plan from normalisation when that step ran.
    if (!plan) plan.emplace(hemisphere_plan(n_sh, "sphere sampling plan"));
    const FixelDispersion& dispersion = FixelDispersion::shared_odf8();
    const kvf::ShBasisKind basis_kind = kvf::ShBasisKind::tournier(lmax);

    // Scratch space created once per worker and reused across its blocks; each worker gets its own
    // segmenter from the shared dispersion tables.
    struct Worker {
      std::vector<float> amp;
      DispersionSegmenter segmenter;
      kvf::SpherePeakFinder::Workspace ws;
      std::vector<kvf::Peak> peaks;
    };
    // Each block collects its fixels in its own slot, so blocks may run in any order;
    // concatenating the slots in block order afterwards restores voxel order.
    std::vector<BlockPeaks> blocks((n + kBlock - 1) / kBlock);
    std::vector<float> gfa_values(n);
    Heartbeat hb("shore-kvf peaks", n, interval(options), options.quiet);
    for_each_block(
        n, kBlock, [&] { return Worker{std::vector<float>(n_hemi), dispersion.segmenter(), {}, {}}; },
        [&](Worker& w, std::size_t begin, std::size_t end) {
          BlockPeaks& out = blocks[begin / kBlock];
          out.counts.reserve(end - begin);
          for (std::size_t v = begin; v < end; ++v) {
            const auto row = std::span<const float>(sh).subspan(v * n_sh, n_sh);
            plan->apply_row_into(row, w.amp);
            gfa_values[v] = gfa(w.amp);
            finder.find_peaks_with_sh_into(w.amp, row, basis_kind, w.ws, w.peaks);
            w.segmenter.push_voxel(w.amp, w.peaks, out.dispersion);
            // A fixel's QA is its amplitude above the voxel's smallest sampled amplitude, clamped
            // at 0: amplitude 0.8 with minimum 0.3 gives 0.5 before the rescaling below.
            const float lo = *std::min_element(w.amp.begin(), w.amp.end());
            for (const kvf::Peak& p : w.peaks) {
              out.directions.push_back(p.direction);
              out.amplitude.push_back(p.amplitude);
              out.qa.push_back(std::max(p.amplitude - lo, 0.0f));
            }
            out.counts.push_back(static_cast<std::uint32_t>(w.peaks.size()));
          }
          hb.tick(end - begin);
        });
    hb.finish();

    std::size_t total = 0;
    for (const BlockPeaks& bp : blocks) total += bp.qa.size();
    // Offsets are 32-bit, so the total fixel count must fit in uint32.
    if (total > std::numeric_limits<std::uint32_t>::max())
      throw TaloqenError::other(kvf::message("too many fixels for one dataset: {}", total));
    std::vector<float> qa, amplitude, disp;
    qa.reserve(total), amplitude.reserve(total), disp.reserve(total);
    b.directions.reserve(total);
    b.offsets.reserve(n + 1);
    std::uint32_t running = 0;
    for (BlockPeaks& bp : blocks) {
      // Each voxel's entry is the running fixel total after that voxel: counts 2, 0, 3 push 2, 2,
      // 5.
      for (std::uint32_t c : bp.counts) b.offsets.push_back(running += c);
      b.directions.insert(b.directions.end(), bp.directions.begin(), bp.directions.end());
      qa.insert(qa.end(), bp.qa.begin(), bp.qa.end());
      amplitude.insert(amplitude.end(), bp.amplitude.begin(), bp.amplitude.end());
      disp.insert(disp.end(), bp.dispersion.begin(), bp.dispersion.end());
      // Frees each block's storage once copied, which lowers peak memory.
      bp = BlockPeaks{};
    }
    // QA is rescaled so that its largest fixel value is 1, separately from the SH normalisation;
    // it is left as is when that maximum is zero or non-finite.
    float q = 0.0f;
    for (float x : qa) q = std::max(q, x);
    if (std::isfinite(q) && q > 0.0f)
      for (float& x : qa) x /= q;
    diagnostic(options, kvf::message("[shore-kvf] extracted {} peaks across {} voxels (npeaks≤{}, rel-thr={}, sep≥{}°); max QA={}",
                                     total, n, options.npeaks, options.peak_relative_threshold,
                                     options.peak_min_separation_deg, q));
    b.set_dpf_data("qa", kvf::DataArray::from_vector(std::move(qa), 1));
    b.set_dpf_data("amplitude", kvf::DataArray::from_vector(std::move(amplitude), 1));
    b.set_dpf_data("dispersion", kvf::DataArray::from_vector(std::move(disp), 1));
    b.set_dpv_data("gfa", kvf::DataArray::from_vector(std::move(gfa_values), 1));
  }

  // Added last because every earlier step reads sh; it is moved into the builder here.
  b.set_sh_data(options.field_name, kvf::DataArray::from_vector(std::move(sh), n_sh));
  return build;
}

void embed_microstructure_dpvs(ShoreKvfBuild& build, const MicrostructureScalars& scalars) {
  const std::size_t n = build.voxels.size();
  kvf::KvfBuilder& b = build.builder;
  nlohmann::json display = nlohmann::json::object();
  // Each map is gathered at the build's voxels, using the map's own shape for the flat index.
  for (std::size_t s = 0; s < kMicrostructureNames.size(); ++s) {
    const kvf::NdArray<float>& map = scalars.maps[s];
    const std::vector<std::size_t> shape = map.shape;
    std::vector<float> values(n);
    for (std::size_t v = 0; v < n; ++v) values[v] = map.data[flat(build.voxels[v], shape)];
    b.set_dpv_data(kMicrostructureNames[s], kvf::DataArray::from_vector(std::move(values), 1));

    const auto& d = scalars.display[s];
    // Per-scalar display statistics for the header; a missing entry gives finite_count 0 and null
    // numbers.
    display[kMicrostructureNames[s]] = {
        {"finite_count", d ? d->finite_count : 0},     {"max", number_or_null(d ? d->max : std::nullopt)},
        {"median", number_or_null(d ? d->median : std::nullopt)}, {"min", number_or_null(d ? d->min : std::nullopt)},
        {"p95", number_or_null(d ? d->p95 : std::nullopt)},       {"p99", number_or_null(d ? d->p99 : std::nullopt)},
        {"suggested_max", number_or_null(d ? d->suggested_max : std::nullopt)}};
  }
  b.set_extra_value("taloqen_microstructure_display", {{"n_voxels", n}, {"scalars", display}});
  // Written only when rejection ran and produced statistics.
  if (scalars.outliers) {
    nlohmann::json per = nlohmann::json::object();
    for (std::size_t s = 0; s < kMicrostructureNames.size(); ++s) {
      const ScalarOutlierStat& o = scalars.outliers->scalars[s];
      per[kMicrostructureNames[s]] = {{"finite_count_before", o.finite_count_before},
                                      {"p99", number_or_null(o.p99)},
                                      {"rejected_count", o.rejected_count},
                                      {"threshold", number_or_null(o.threshold)}};
    }
    b.set_extra_value("taloqen_microstructure_outliers",
                      {{"n_voxels", n}, {"p99_factor", static_cast<double>(scalars.outliers->p99_factor)}, {"scalars", per}});
  }
}

}  // namespace taloqen
