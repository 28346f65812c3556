/*
 * Packs a three-tissue result into a KVF dataset on the canonical grid and writes it. The mask and
 * tissue volumes are reoriented together and checked for a shared shape. Masked voxels are
 * gathered into rows. When the SH count matches the order, each WM row is sampled on the ODF8
 * hemisphere to find peaks and their dispersion. The builder then validates everything before a
 * single byte is written.
 */
#include "core/output/multitissue_kvf.hpp"

#include <vector>

#include "core/error.hpp"
#include "core/output/fixel_dispersion.hpp"
#include "core/output/write_dataset.hpp"
#include "core/parallel/voxel_loop.hpp"
#include "kvf/container/builder.hpp"
#include "kvf/sphere/odf8.hpp"
#include "kvf/sphere/peaks.hpp"

namespace taloqen {

namespace {

/// (X, Y, Z) volumes as (X, Y, Z, 1): one channel per voxel.
void as_channels(kvf::NdArray<float>& a) {
  // Gives GM and CSF a channel axis so that the shape checks can compare them against `wm`.
  if (a.ndim() == 3) a.shape.push_back(1);
}

template <class T>
void reorient(const kvf::CanonTransform& canon, kvf::NdArray<T>& a, const kvf::Affine4& affine) {
  if (canon.is_identity()) return;
  auto r = canon.apply<T>(a.shape, std::span<const T>(a.data), affine);
  a.data = std::move(r.data);
  a.shape = std::move(r.shape);
}

std::vector<std::size_t> spatial(const std::vector<std::size_t>& s) { return {s[0], s[1], s[2]}; }

}  // namespace

nlohmann::json tissue_json(const TissueResponse& response) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& row : response.rows) rows.push_back(row);
  return {{"coeffs", rows}, {"lmax", response.lmax}};
}

nlohmann::json responses_json(const TissueResponse& wm, const TissueResponse& gm, const TissueResponse& csf) {
  return {{"csf", tissue_json(csf)}, {"gm", tissue_json(gm)}, {"wm", tissue_json(wm)}};
}

void write_multitissue_kvf(const std::filesystem::path& path, const kvf::Affine4& affine,
                           kvf::NdArray<std::uint8_t> mask, kvf::NdArray<float> wm, kvf::NdArray<float> gm,
                           kvf::NdArray<float> csf, std::uint32_t lmax_wm, const MultitissueResponses& responses,
                           const std::string& responses_member, OutputFormat format, bool overwrite) {
  KVF_ASSERT(mask.ndim() == 3 && wm.ndim() == 4 && gm.ndim() >= 3 && csf.ndim() >= 3,
             "tissue volumes must be (X, Y, Z[, C]) with a (X, Y, Z) mask");
  // The channel axis is added before reorienting so that all four arrays are reoriented as 4-D or
  // 3-D consistently.
  as_channels(gm);
  as_channels(csf);
  const auto canon = kvf::CanonTransform::from_io_orientation(kvf::nibabel_io_orientation(affine));
  // Uses the mask's shape from before reorientation; this must run before the `reorient` calls
  // change it.
  const kvf::Affine4 canonical_affine =
      canon.is_identity() ? affine : kvf::compose_affines(affine, kvf::nibabel_inv_ornt_aff(canon.ornt, mask.shape));
  reorient(canon, mask, affine);
  reorient(canon, wm, affine);
  reorient(canon, gm, affine);
  reorient(canon, csf, affine);

  const auto shape = mask.shape;
  if (spatial(wm.shape) != shape || spatial(gm.shape) != shape || spatial(csf.shape) != shape)
    throw TaloqenError::other(kvf::message("tissue volumes do not share spatial shape {}: wm={} gm={} csf={}", shape,
                                           wm.shape, gm.shape, csf.shape));
  if (gm.dim(3) != 1 || csf.dim(3) != 1)
    throw TaloqenError::other(kvf::message(
        "expected GM and CSF to have one channel each (l=0); got gm={} csf={}", gm.dim(3), csf.dim(3)));

  // Rows follow the masked-voxel order and use the row-major flat index (x·ny + y)·nz + z.
  const std::vector<Voxel> voxels = collect_masked_voxels(mask);
  const std::size_t n = voxels.size(), R = wm.dim(3);
  const auto flat = [&](const Voxel& v) { return (v[0] * shape[1] + v[1]) * shape[2] + v[2]; };
  std::vector<float> wm_rows(n * R), gm_rows(n), csf_rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t f = flat(voxels[i]);
    std::copy(wm.ptr() + f * R, wm.ptr() + (f + 1) * R, wm_rows.begin() + static_cast<std::ptrdiff_t>(i * R));
    gm_rows[i] = gm.data[f];
    csf_rows[i] = csf.data[f];
  }

  std::vector<std::uint8_t> mask_bytes(mask.size());
  // Only mask values exactly equal to 1 become 1; any other nonzero value becomes 0.
  for (std::size_t i = 0; i < mask.size(); ++i) mask_bytes[i] = mask.data[i] == 1 ? 1 : 0;
  kvf::KvfBuilder b(canonical_affine, {shape[0], shape[1], shape[2]}, std::move(mask_bytes));
  b.sh_order = lmax_wm;
  b.sh_basis = "tournier07";
  b.canonical_dense_representation = kvf::CanonicalRepresentation::Sh;
  b.set_extra_value(responses_member, responses_json(responses.wm, responses.gm, responses.csf));

  std::optional<kvf::RowSamplePlan> plan;
  try {
    // An SH count the hemisphere sampling can't handle fails here and is rethrown as
    // `TaloqenError`.
    plan.emplace(kvf::RowSamplePlan::for_sh_rows_nonnegative(kvf::odf8::hemisphere(), R));
  } catch (const kvf::KvfError& e) {
    throw TaloqenError::other(kvf::message("sphere sampling plan: {}", e.text()));
  }
  std::vector<float> amplitude, dispersion;
  b.offsets.reserve(n + 1);
  // Peaks are found only when R equals the coefficient count for `lmax_wm`.
  if (R == kvf::sh_count(lmax_wm)) {
    const kvf::SpherePeakFinder& finder = kvf::SpherePeakFinder::shared_dsistudio_odf8();
    DispersionSegmenter segmenter = FixelDispersion::shared_odf8().segmenter();
    const kvf::ShBasisKind basis = kvf::ShBasisKind::tournier(lmax_wm);
    kvf::SpherePeakFinder::Workspace ws;
    std::vector<kvf::Peak> peaks;
    std::vector<float> a(kvf::odf8::kHemisphereCount);
    for (std::size_t i = 0; i < n; ++i) {
      const auto row = std::span<const float>(wm_rows).subspan(i * R, R);
      // Samples the WM row onto the 321 hemisphere amplitudes, then refines peaks against the SH
      // row. `push_voxel` appends one dispersion per peak, so `dispersion` stays aligned with
      // `amplitude` and the directions.
      plan->apply_row_into(row, a);
      finder.find_peaks_with_sh_into(a, row, basis, ws, peaks);
      segmenter.push_voxel(a, peaks, dispersion);
      for (const kvf::Peak& p : peaks) {
        b.directions.push_back(p.direction);
        amplitude.push_back(p.amplitude);
      }
      // Pushes the running direction total, so a voxel's fixels lie between its offset and the
      // previous one.
      b.offsets.push_back(static_cast<std::uint32_t>(b.directions.size()));
    }
  } else {
    // An SH count that does not match lmax_wm has no basis to refine peaks in; the dataset
    // check below refuses it.
    b.offsets.assign(n + 1, 0);
  }

  b.set_sh_data("coefficients", kvf::DataArray::from_vector(std::move(wm_rows), R));
  b.set_dpv_data("gm", kvf::DataArray::from_vector(std::move(gm_rows), 1));
  b.set_dpv_data("csf", kvf::DataArray::from_vector(std::move(csf_rows), 1));
  b.set_dpf_data("amplitude", kvf::DataArray::from_vector(std::move(amplitude), 1));
  b.set_dpf_data("dispersion", kvf::DataArray::from_vector(std::move(dispersion), 1));

  kvf::KvfDataset dataset;
  try {
    // `finalize` does the validation, so an invalid dataset is reported here and `write_dataset`
    // is never reached.
    dataset = std::move(b).finalize();
  } catch (const kvf::KvfError& e) {
    throw TaloqenError::other(kvf::message("KVF validation failed: {}", e.text()));
  }
  write_dataset(dataset, path, format, overwrite);
}

}  // namespace taloqen
