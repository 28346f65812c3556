/*
 * Binds the QC core to Python. Each entry point declares its parameters in a constexpr Signature,
 * and `call` parses the Python arguments into an Args from which the handler reads each value by
 * name. The series-taking handlers read the 4-D float32 data in place, build a gradient table from
 * bvals and bvecs with the b0 threshold, and check that the volume counts agree. They then run the
 * core under `run` with the requested thread count and convert the result into a dict, list, tuple
 * of arrays or float. The pair finders skip the series, and the column catalogue takes no
 * arguments at all.
 */
#include "python/src/api/qc.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/qc/columns.hpp"
#include "core/qc/intervolume.hpp"
#include "core/qc/report.hpp"
#include "core/qc/slice_outliers.hpp"
#include "kvf/base/message.hpp"
#include "python/src/boundary/inputs.hpp"
#include "python/src/boundary/pool.hpp"
#include "python/src/boundary/results.hpp"

namespace tqpy::api {

namespace {

using MaskPtr = const kvf::NdArray<std::uint8_t>*;

// The series as the QC core reads it: in place when the caller's array is in C order, so a
// large series is never copied whole.
taloqen::qc::Series series_of(const InPlaceF32& data) {
  // The returned Series points into `data`'s buffer, so the InPlaceF32 must outlive it. Each
  // caller therefore keeps it in a named local declared just before the Series. The four extents
  // are taken in order as the series' dimensions.
  const auto& s = data.shape();
  return taloqen::qc::Series(data.data(), {s[0], s[1], s[2], s[3]});
}

// The table must describe every volume before any metric runs; the plain message, as the
// other functions that take a series report it.
void check_volumes(const taloqen::qc::Series& data, const taloqen::GradientTable& table) {
  // Runs before any core call, so a mismatch fails fast. For example, 65 volumes against a 64-row
  // table raises "data has 65 volumes but the gradient table has 64".
  if (data.n_volumes() != table.size())
    throw taloqen::TaloqenError::other(
        kvf::message("data has {} volumes but the gradient table has {}", data.n_volumes(), table.size()));
}

// The pointer aims into the optional itself, so the optional must stay alive until the core call
// that reads it has returned.
MaskPtr mask_ptr(const std::optional<kvf::NdArray<std::uint8_t>>& m) { return m ? &*m : nullptr; }

// An absent value becomes Python None; a present one becomes a new float reference.
PyObject* optional_float(const std::optional<double>& v) {
  if (!v) Py_RETURN_NONE;
  return check(PyFloat_FromDouble(*v));
}

PyObject* string_list(const std::vector<std::string>& texts) {
  // Ref holds the list, so a throw partway through the loop drops it, and release hands the caller
  // the only reference. PyList_Append does not steal its item, so each string's Ref drops its own
  // reference at the end of the iteration.
  Ref list(check(PyList_New(0)));
  for (const std::string& t : texts) {
    Ref s(check(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()))));
    if (PyList_Append(list.p, s.p) != 0) throw PyErrSet{};
  }
  return list.release();
}

PyObject* pair_list(const taloqen::qc::PairList& pairs) {
  Ref list(check(PyList_New(0)));
  for (auto [a, b] : pairs) {
    // Each index pair becomes a 2-tuple of Python ints through the "n" (Py_ssize_t) format, e.g.
    // (3, 17).
    Ref t(check(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(a), static_cast<Py_ssize_t>(b))));
    if (PyList_Append(list.p, t.p) != 0) throw PyErrSet{};
  }
  return list.release();
}

// ---- qc_assess --------------------------------------------------------------------------

constexpr Param kQcAssessParams[] = {
    f32_in_place("data", 4),
    f64("bvals", 1),
    f64("bvecs", 2),
    mask("mask", "None"),
    kw(b0_threshold()),
    kw(count("slice_axis", "2")),
    kw(count("min_slice_voxels", "100")),
    kw(real("slice_smoothing_sigma", "2.0")),
    kw(real("slice_threshold", "2.5")),
    kw(threads()),
};
constexpr Signature kQcAssess{
    "qc_assess", kQcAssessParams,
    "Model-free QC summary of a diffusion series: dimensions, volume counts, max_b, mask_voxels,\n"
    "neighboring DWI correlation (ndc) and DWI contrast ratio over all voxels and over the mask,\n"
    "and the slice outliers (`outlier_slices` with the flagged [volume, slice] pairs); then\n"
    "`warnings`, `outlier_flags (N,S)` and `outlier_ratio (N,S)`."};
static_assert(well_formed(kQcAssess));

PyObject* py_qc_assess(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(kQcAssess, args, kwargs, [](Args& a) -> PyObject* {
    // Named and declared first because `data` reads its buffer for the whole call.
    const InPlaceF32 held = a.f32_in_place("data");
    const taloqen::qc::Series data = series_of(held);
    // Not const, because it is moved into gradient_table below.
    auto bvals = a.f64("bvals");
    const auto bvecs = a.f64("bvecs");
    const auto mask = a.opt_mask("mask");
    taloqen::qc::QcOptions opt;
    // The same threshold classifies b0 volumes both in the gradient table and inside the
    // assessment options.
    opt.b0_threshold = a.real("b0_threshold");
    opt.outlier_slices.axis = a.count("slice_axis");
    opt.outlier_slices.min_voxels = a.count("min_slice_voxels");
    opt.outlier_slices.smoothing_sigma = a.real("slice_smoothing_sigma");
    opt.outlier_slices.threshold = a.real("slice_threshold");
    const auto n_threads = a.threads();

    // No pulse timings are passed here; only b-values, vectors and the threshold shape the table.
    const auto table = gradient_table(std::move(bvals), bvecs, std::nullopt, std::nullopt, opt.b0_threshold);
    check_volumes(data, table);
    // The mask pointer aims into `mask`, which lives until the lambda returns.
    auto report = run(n_threads, [&] { return taloqen::qc::assess(data, table, mask_ptr(mask), opt); });

    // The JSON form of the report must be taken before the flags and ratio are moved out below,
    // since those moves leave the report's arrays empty. The entries added afterwards are the
    // parts of the report that go to Python as a list and as NumPy arrays.
    Ref dict(to_py_dict(taloqen::qc::to_json(report)));
    put_object(dict.p, "warnings", string_list(report.warnings()));
    put_object(dict.p, "outlier_flags", to_numpy_bool(std::move(report.outlier_slices.flags)));
    put_object(dict.p, "outlier_ratio", to_numpy(std::move(report.outlier_slices.ratio)));
    return dict.release();
  });
}

// ---- the two correlation metrics ------------------------------------------------------------

constexpr Param kMetricParams[] = {
    f32_in_place("data", 4), f64("bvals", 1), f64("bvecs", 2), mask("mask", "None"), kw(b0_threshold()), kw(threads()),
};
constexpr Signature kQcNdc{
    "qc_neighboring_dwi_correlation", kMetricParams,
    "Neighboring DWI correlation: the mean Pearson correlation between each diffusion-weighted\n"
    "volume and its nearest other one in q-space (antipodally symmetric), over all voxels or the\n"
    "mask. None without volume pairs, NaN over an empty mask."};
static_assert(well_formed(kQcNdc));
constexpr Signature kQcContrast{
    "qc_dwi_contrast_ratio", kMetricParams,
    "DWI contrast ratio: the mean correlation of each diffusion-weighted volume with its q-space\n"
    "neighbor divided by the mean correlation with the volume closest to perpendicular to it,\n"
    "over all voxels or the mask. None when no volume has both partners."};
static_assert(well_formed(kQcContrast));

// Shared by both correlation metrics. Each metric takes the series, table, mask pointer and b0
// threshold and yields an optional double, which comes back as a float or, when absent, None.
template <class Metric>
PyObject* metric_call(const Signature& sig, PyObject* args, PyObject* kwargs, Metric metric) {
  return call(sig, args, kwargs, [&](Args& a) -> PyObject* {
    // Kept alive in its own local because the Series below points into it.
    const InPlaceF32 held = a.f32_in_place("data");
    const taloqen::qc::Series data = series_of(held);
    auto bvals = a.f64("bvals");
    const auto bvecs = a.f64("bvecs");
    const auto mask = a.opt_mask("mask");
    const double b0_threshold = a.real("b0_threshold");
    const auto n_threads = a.threads();
    const auto table = gradient_table(std::move(bvals), bvecs, std::nullopt, std::nullopt, b0_threshold);
    check_volumes(data, table);
    // The lambda captures everything by reference, which holds because `run` returns before these
    // locals go out of scope.
    return optional_float(run(n_threads, [&] { return metric(data, table, mask_ptr(mask), b0_threshold); }));
  });
}

PyObject* py_qc_ndc(PyObject*, PyObject* args, PyObject* kwargs) {
  return metric_call(kQcNdc, args, kwargs, taloqen::qc::neighboring_dwi_correlation);
}

PyObject* py_qc_contrast(PyObject*, PyObject* args, PyObject* kwargs) {
  return metric_call(kQcContrast, args, kwargs, taloqen::qc::dwi_contrast_ratio);
}

// ---- slice outliers ---------------------------------------------------------------------------

constexpr Param kQcOutlierSlicesParams[] = {
    f32_in_place("data", 4),
    mask("mask", "None"),
    kw(count("axis", "2")),
    kw(count("min_voxels", "100")),
    kw(real("smoothing_sigma", "2.0")),
    kw(real("threshold", "2.5")),
    kw(threads()),
};
constexpr Signature kQcOutlierSlices{
    "qc_outlier_slices", kQcOutlierSlicesParams,
    "Slice-wise signal outliers. Returns `(flags, ratio)`, both (N, S): after in-plane Gaussian\n"
    "smoothing, the mean absolute deviation of each slice from the average of its two neighbors\n"
    "over half their mean absolute difference (NaN where not judged), flagged above `threshold`."};
static_assert(well_formed(kQcOutlierSlices));

PyObject* py_qc_outlier_slices(PyObject*, PyObject* args, PyObject* kwargs) {
  // Needs no gradient table: only the series, the optional mask and the slice options reach the
  // core.
  return call(kQcOutlierSlices, args, kwargs, [](Args& a) -> PyObject* {
    const InPlaceF32 held = a.f32_in_place("data");
    const taloqen::qc::Series data = series_of(held);
    const auto mask = a.opt_mask("mask");
    taloqen::qc::OutlierSliceOptions opt;
    opt.axis = a.count("axis");
    opt.min_voxels = a.count("min_voxels");
    opt.smoothing_sigma = a.real("smoothing_sigma");
    opt.threshold = a.real("threshold");
    const auto n_threads = a.threads();
    auto res = run(n_threads, [&] { return taloqen::qc::outlier_slices(data, mask_ptr(mask), opt); });
    // Both arrays are held by Refs before packing; PyTuple_Pack takes its own references, so the
    // Refs drop theirs when the lambda returns, even if packing fails.
    Ref flags(to_numpy_bool(std::move(res.flags)));
    Ref ratio(to_numpy(std::move(res.ratio)));
    return check(PyTuple_Pack(2, flags.p, ratio.p));
  });
}

// ---- the column catalogue ---------------------------------------------------------------------

constexpr Signature kQcColumns{
    "qc_columns", {},
    "The columns of the QC table, one dict per column with `name`, `LongName`, `Description` and,\n"
    "where the column has units, `Units` (BIDS tabular-file sidecar keys)."};
static_assert(well_formed(kQcColumns));

PyObject* py_qc_columns(PyObject*, PyObject* args, PyObject* kwargs) {
  // The signature has no parameters, so the Args are ignored; the catalogue comes entirely from
  // the core's column list.
  return call(kQcColumns, args, kwargs, [](Args&) -> PyObject* {
    Ref list(check(PyList_New(0)));
    for (const taloqen::qc::QcColumn& c : taloqen::qc::qc_columns()) {
      nlohmann::json entry = {{"name", c.name}, {"LongName", c.long_name}, {"Description", c.description}};
      // The Units key is written only when the column has units, so columns without units yield
      // dicts with just three keys.
      if (c.units) entry["Units"] = c.units;
      Ref d(to_py_dict(entry));
      if (PyList_Append(list.p, d.p) != 0) throw PyErrSet{};
    }
    return list.release();
  });
}

// ---- q-space partners -------------------------------------------------------------------------

constexpr Param kPairsParams[] = {f64("bvals", 1), f64("bvecs", 2), kw(b0_threshold())};
constexpr Signature kQcNeighborPairs{
    "qc_neighbor_pairs", kPairsParams,
    "(volume, neighbor) pairs: each diffusion-weighted volume with its nearest other one in\n"
    "q-space (q = sqrt(b)·g, antipodally symmetric; ties to the lowest index)."};
static_assert(well_formed(kQcNeighborPairs));
constexpr Signature kQcContrastPairs{
    "qc_contrast_pairs", kPairsParams,
    "(volume, contrast volume) pairs: each diffusion-weighted volume with the one closest to the\n"
    "q-vector perpendicular to it with its magnitude; volumes with only parallel partners are left out."};
static_assert(well_formed(kQcContrastPairs));

template <class Find>
PyObject* pairs_call(const Signature& sig, PyObject* args, PyObject* kwargs, Find find) {
  // Needs only the gradient table: the pairs depend on b-values and directions, not on any image
  // data.
  return call(sig, args, kwargs, [&](Args& a) -> PyObject* {
    auto bvals = a.f64("bvals");
    const auto bvecs = a.f64("bvecs");
    const double b0_threshold = a.real("b0_threshold");
    const auto table = gradient_table(std::move(bvals), bvecs, std::nullopt, std::nullopt, b0_threshold);
    // The signature has no threads parameter, so no thread count is passed through.
    return pair_list(run(std::nullopt, [&] { return find(table, b0_threshold); }));
  });
}

PyObject* py_qc_neighbor_pairs(PyObject*, PyObject* args, PyObject* kwargs) {
  return pairs_call(kQcNeighborPairs, args, kwargs, taloqen::qc::find_qspace_neighbors);
}

PyObject* py_qc_contrast_pairs(PyObject*, PyObject* args, PyObject* kwargs) {
  return pairs_call(kQcContrastPairs, args, kwargs, taloqen::qc::find_qspace_contrast);
}

}  // namespace

// Each exported Function pairs a signature with its handler, matching the declarations in qc.hpp.
const Function qc_assess{&kQcAssess, &py_qc_assess};
const Function qc_neighboring_dwi_correlation{&kQcNdc, &py_qc_ndc};
const Function qc_dwi_contrast_ratio{&kQcContrast, &py_qc_contrast};
const Function qc_outlier_slices{&kQcOutlierSlices, &py_qc_outlier_slices};
const Function qc_columns{&kQcColumns, &py_qc_columns};
const Function qc_neighbor_pairs{&kQcNeighborPairs, &py_qc_neighbor_pairs};
const Function qc_contrast_pairs{&kQcContrastPairs, &py_qc_contrast_pairs};

}  // namespace tqpy::api
