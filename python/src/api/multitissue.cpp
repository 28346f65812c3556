/*
 * Python entries for the multi-tissue pipeline: response text parsing and formatting, WM/GM/CSF
 * response estimation from a tensor fit, the single-shell three-tissue fit and intensity
 * normalisation. Responses cross the boundary as (coeffs, lmax) tuples. response_from_py and
 * response_to_py convert them to and from TissueResponse, one row per shell, and the export
 * entries use them too. The outputs chain: the dict from dti_fit_restore feeds estimate_responses,
 * whose responses feed ss3t_fit, whose maps match mtnormalise's inputs. Each entry reads its
 * arguments, does the core work inside run, then builds its Python result after it.
 */
#include "python/src/api/multitissue.hpp"

#include <algorithm>
#include <string>

#include "core/dti/restore.hpp"
#include "core/multitissue/dhollander.hpp"
#include "core/multitissue/mtnormalise.hpp"
#include "core/multitissue/ss3t.hpp"
#include "kvf/base/message.hpp"
#include "python/src/boundary/argument_kinds.hpp"
#include "python/src/boundary/inputs.hpp"
#include "python/src/boundary/pool.hpp"
#include "python/src/boundary/results.hpp"

namespace tqpy::api {

// Defined outside the anonymous namespace so other files, such as the export entries, can call it.
taloqen::TissueResponse response_from_py(PyObject* pair, const char* name) {
  // Anything but a 2-tuple, including null, is refused with a TypeError naming the argument before
  // either item is read.
  if (!pair || !PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
    raise(PyExc_TypeError, kvf::message("argument '{}': expected a (coeffs, lmax) tuple", name));
  }
  // Both items are converted under the argument's own name; the coefficients must be 2-D.
  const kvf::NdArray<double> c = arg_f64(PyTuple_GetItem(pair, 0), name, 2);
  taloqen::TissueResponse r;
  r.lmax = arg_u32(PyTuple_GetItem(pair, 1), name);
  const std::size_t rows = c.shape[0], cols = c.shape[1];
  r.rows.reserve(rows);
  // Each row is read at ptr + i·cols, so the array is taken as row-major, one shell per row.
  for (std::size_t i = 0; i < rows; ++i) r.rows.emplace_back(c.ptr() + i * cols, c.ptr() + (i + 1) * cols);
  return r;
}

PyObject* response_to_py(const taloqen::TissueResponse& r) {
  std::size_t width = 0;
  // Rows may differ in length, so the array is as wide as the longest. For example, rows of 1 and
  // 6 values give shape (2, 6), with each row copied to the start of its line.
  for (const auto& row : r.rows) width = std::max(width, row.size());
  kvf::NdArray<double> c({r.rows.size(), width});
  for (std::size_t i = 0; i < r.rows.size(); ++i) std::copy(r.rows[i].begin(), r.rows[i].end(), c.ptr() + i * width);
  Ref arr(to_numpy(std::move(c)));
  Ref lmax(check(PyLong_FromUnsignedLong(r.lmax)));
  // arr and lmax stay owned by their Refs, which release them after PyTuple_Pack has taken its own
  // references or if packing fails.
  return check(PyTuple_Pack(2, arr.p, lmax.p));
}

namespace {

// ---- response text ----------------------------------------------------------------------

constexpr Param kResponseFromTextParams[] = {text("text")};
constexpr Signature kResponseFromText{
    "response_from_text", kResponseFromTextParams,
    "Reads an MRtrix3 response text: returns (coeffs, lmax), coeffs float64 (n_shells, n_coef)."};
static_assert(well_formed(kResponseFromText));

PyObject* py_response_from_text(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(kResponseFromText, args, kwargs, [](Args& a) -> PyObject* {
    const std::string text = a.text("text");
    // "<text>" fills the parser's source-name argument, since the text comes from no file.
    return response_to_py(taloqen::TissueResponse::parse_mrtrix_text(text, "<text>"));
  });
}

constexpr Param kResponseToTextParams[] = {f64("coeffs", 2), count("lmax")};
constexpr Signature kResponseToText{"response_to_text", kResponseToTextParams,
                                    "The MRtrix3 response text of (coeffs, lmax), one line per shell."};
static_assert(well_formed(kResponseToText));

PyObject* py_response_to_text(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(kResponseToText, args, kwargs, [](Args& a) -> PyObject* {
    const auto c = a.f64("coeffs");
    taloqen::TissueResponse r;
    r.lmax = a.count("lmax");
    // Each row of coeffs, read row-major, becomes one shell; lmax is taken as given and not
    // checked against the row width here.
    for (std::size_t i = 0; i < c.shape[0]; ++i) r.rows.emplace_back(c.ptr() + i * c.shape[1], c.ptr() + (i + 1) * c.shape[1]);
    const std::string text = taloqen::format_response_txt(r);
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  });
}

// ---- Dhollander responses ---------------------------------------------------------------

// The tensor fit as `dti_fit_restore` returns it, read key by key in a fixed order.
taloqen::DtiVolumeResult dti_result(PyObject* dict) {
  // A non-dict fails with TypeError before any key is read.
  if (!PyDict_Check(dict)) raise(PyExc_TypeError, "argument 'dti': expected a dict as dti_fit_restore returns it");
  const auto get = [&](const char* key, int ndim) {
    PyObject* v = PyDict_GetItemString(dict, key);  // borrowed
    // A missing key raises a TaloqenError naming that key, not a TypeError.
    if (!v) throw taloqen::TaloqenError::other(kvf::message("tensor fit is missing \"{}\"", key));
    const std::string name = kvf::message("dti[\"{}\"]", key);
    // The name string lives in name while arg_f32 uses its c_str, giving messages such as
    // dti["fa"].
    return arg_f32(v, name.c_str(), ndim);
  };
  taloqen::DtiVolumeResult r;
  // Keys are read in this fixed order, so when several are missing, s0 is the one reported. The
  // first four maps are 3-D; tensor and principal_dir are 4-D.
  r.s0 = get("s0", 3);
  r.fa = get("fa", 3);
  r.md = get("md", 3);
  r.outlier_fraction = get("outlier_fraction", 3);
  r.tensor = get("tensor", 4);
  r.principal_dir = get("principal_dir", 4);
  return r;
}

constexpr Param kEstimateResponsesParams[] = {
    f32("data", 4),
    f64("bvals", 1),
    f64("bvecs", 2),
    mask("mask"),
    object("dti"),
    kw(b0_threshold()),
    kw(count("lmax_wm", "8")),
    kw(flag("legacy_selection", "False")),
    kw(count("erode", "3")),
    kw(real("fa", "0.2")),
    kw(real("sfwm_pct", "0.5")),
    kw(real("gm_pct", "2.0")),
    kw(real("csf_pct", "10.0")),
    kw(real("fa_wm_threshold", "0.7")),
    kw(real("fiber_dominance_ratio", "2.0")),
    kw(real("md_csf_pct", "2.5")),
    kw(threads()),
};
constexpr Signature kEstimateResponses{
    "estimate_responses", kEstimateResponsesParams,
    "Dhollander (2016) WM/GM/CSF responses of a single-shell DWI from its RESTORE tensor fit\n"
    "`dti` (the dict of dti_fit_restore). Returns `wm`, `gm`, `csf` as (coeffs, lmax), the\n"
    "selected `wm_mask`, `gm_mask`, `csf_mask` and `diagnostics` with the per-stage counts."};
static_assert(well_formed(kEstimateResponses));

PyObject* py_estimate_responses(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(kEstimateResponses, args, kwargs, [](Args& a) -> PyObject* {
    auto data = a.f32("data");
    auto bvals = a.f64("bvals");
    const auto bvecs = a.f64("bvecs");
    auto mask = a.mask("mask");
    PyObject* dti_obj = a.object("dti");
    const double b0_threshold = a.real("b0_threshold");
    taloqen::ResponseEstimationOptions opt;
    opt.lmax_wm = a.count("lmax_wm");
    opt.legacy_selection = a.flag("legacy_selection");
    opt.erode = a.count("erode");
    opt.fa = a.real("fa");
    opt.sfwm_pct = a.real("sfwm_pct");
    opt.gm_pct = a.real("gm_pct");
    opt.csf_pct = a.real("csf_pct");
    opt.fa_wm_threshold = a.real("fa_wm_threshold");
    opt.fiber_dominance_ratio = a.real("fiber_dominance_ratio");
    opt.md_csf_pct = a.real("md_csf_pct");
    const auto n_threads = a.threads();

    auto table = gradient_table(std::move(bvals), bvecs, std::nullopt, std::nullopt, b0_threshold);
    // dwi_data takes data, mask and table by move and applies the volume-count and mask-shape
    // checks.
    auto dwi = dwi_data(std::move(data), std::move(mask), std::move(table));
    // The tensor dict is read after the DWI checks, so a data mismatch is reported before a bad
    // dict.
    const auto dti = dti_result(dti_obj);
    auto res = run(n_threads, [&] { return taloqen::estimate_responses(dwi, dti, opt); });

    Ref dict(check(PyDict_New()));
    put_object(dict.p, "wm", response_to_py(res.wm));
    put_object(dict.p, "gm", response_to_py(res.gm));
    put_object(dict.p, "csf", response_to_py(res.csf));
    // The selected masks come back as NumPy bool arrays.
    put_object(dict.p, "wm_mask", to_numpy_bool(std::move(res.wm_mask)));
    put_object(dict.p, "gm_mask", to_numpy_bool(std::move(res.gm_mask)));
    put_object(dict.p, "csf_mask", to_numpy_bool(std::move(res.csf_mask)));
    // The per-stage counts go through their JSON form into a Python dict.
    put_object(dict.p, "diagnostics", to_py_dict(res.diagnostics.to_json()));
    return dict.release();
  });
}

// ---- SS3T-CSD ---------------------------------------------------------------------------

Py_ssize_t check_size(Py_ssize_t n) {
  // PySequence_Size returns −1 with an exception set, and that case becomes a C++ throw here.
  if (n < 0) throw PyErrSet{};
  return n;
}

std::vector<std::uint32_t> orders_from_py(PyObject* list) {
  // Only a list or tuple is accepted as the candidate orders.
  if (!PyList_Check(list) && !PyTuple_Check(list)) {
    raise(PyExc_TypeError, "argument 'lmax_candidates': expected a list of orders or None");
  }
  std::vector<std::uint32_t> out;
  const Py_ssize_t n = check_size(PySequence_Size(list));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference held by Ref while the item is converted; each
    // item must convert to an unsigned 32-bit order.
    Ref item(check(PySequence_GetItem(list, i)));
    out.push_back(arg_u32(item.p, "lmax_candidates"));
  }
  return out;
}

constexpr Param kSs3tFitParams[] = {
    f32("data", 4),
    f64("bvals", 1),
    f64("bvecs", 2),
    mask("mask"),
    object("wm"),
    object("gm"),
    object("csf"),
    kw(b0_threshold()),
    kw(count("niter", "3")),
    kw(real("bzero_pct", "10.0")),
    kw(count("lmax_wm", "8")),
    kw(object("lmax_candidates", "None")),
    kw(count("icls_max_iter", "200")),
    kw(real("icls_tol", "1e-10")),
    kw(real("icls_epsilon", "1e-10")),
    kw(flag("diagnostics", "False")),
    kw(threads()),
};
constexpr Signature kSs3tFit{
    "ss3t_fit", kSs3tFitParams,
    "Single-shell three-tissue CSD. `wm`, `gm`, `csf` are (coeffs, lmax) responses. Returns\n"
    "`warnings`, `lmax_wm`, the WM FOD `wm (X,Y,Z,R)` and `gm`, `csf` (X,Y,Z); with `diagnostics`\n"
    "also `iterations`, `residual_l2`, `converged`, and with two or more `lmax_candidates` also\n"
    "`chosen_lmax` and `bic`. Voxels whose signal holds NaN or infinity report zeros and\n"
    "`converged` 0."};
static_assert(well_formed(kSs3tFit));

PyObject* py_ss3t_fit(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(kSs3tFit, args, kwargs, [](Args& a) -> PyObject* {
    auto data = a.f32("data");
    auto bvals = a.f64("bvals");
    const auto bvecs = a.f64("bvecs");
    auto mask = a.mask("mask");
    taloqen::Ss3tResponses responses;
    responses.wm = response_from_py(a.object("wm"), "wm");
    responses.gm = response_from_py(a.object("gm"), "gm");
    responses.csf = response_from_py(a.object("csf"), "csf");
    const double b0_threshold = a.real("b0_threshold");
    taloqen::Ss3tOptions opt;
    opt.niter = a.count("niter");
    opt.bzero_pct = a.real("bzero_pct");
    const std::uint32_t lmax_wm = a.count("lmax_wm");
    PyObject* candidates = a.object("lmax_candidates");
    // Without lmax_candidates the search list is just lmax_wm; for example, lmax_wm 8 gives {8},
    // so chosen_lmax and bic, which need two or more candidates, are absent.
    opt.lmax_candidates = candidates ? orders_from_py(candidates) : std::vector<std::uint32_t>{lmax_wm};
    opt.icls.max_iter = a.count("icls_max_iter");
    opt.icls.tol = a.real("icls_tol");
    opt.icls.epsilon = a.real("icls_epsilon");
    opt.diagnostics = a.flag("diagnostics");
    const auto n_threads = a.threads();

    auto table = gradient_table(std::move(bvals), bvecs, std::nullopt, std::nullopt, b0_threshold);
    auto dwi = dwi_data(std::move(data), std::move(mask), std::move(table));
    auto res = run(n_threads, [&] { return taloqen::fit_volume_ss3t(dwi, responses, opt); });

    Ref dict(check(PyDict_New()));
    Ref warnings(check(PyList_New(0)));
    for (const std::string& w : res.warnings) {
      Ref s(check(PyUnicode_FromStringAndSize(w.data(), static_cast<Py_ssize_t>(w.size()))));
      if (PyList_Append(warnings.p, s.p) != 0) throw PyErrSet{};
    }
    put_object(dict.p, "warnings", warnings.release());
    put_object(dict.p, "lmax_wm", check(PyLong_FromUnsignedLong(res.lmax_wm)));
    put(dict.p, "wm", std::move(res.wm));
    put(dict.p, "gm", std::move(res.gm));
    put(dict.p, "csf", std::move(res.csf));
    // Each optional output is added only when the fit produced it, so the dict's keys vary with
    // diagnostics and the candidate count.
    if (res.iterations) put(dict.p, "iterations", std::move(*res.iterations));
    if (res.residual_l2) put(dict.p, "residual_l2", std::move(*res.residual_l2));
    if (res.converged) put(dict.p, "converged", std::move(*res.converged));
    if (res.chosen_lmax) put(dict.p, "chosen_lmax", std::move(*res.chosen_lmax));
    if (res.bic) put(dict.p, "bic", std::move(*res.bic));
    return dict.release();
  });
}

// ---- mtnormalise ------------------------------------------------------------------------

constexpr Param kMtnormaliseParams[] = {
    f32("wm", 4),
    f32("gm", 3),
    f32("csf", 3),
    mask("mask"),
    kw(real_or_none("target_sum", "None")),
    kw(count("poly_order", "3")),
    kw(count("niter", "15")),
    kw(count("balance_maxiter", "7")),
    kw(flag("balanced", "False")),
};
constexpr Signature kMtnormalise{
    "mtnormalise", kMtnormaliseParams,
    "Multi-tissue log-domain intensity normalisation: a smooth polynomial bias field and tissue\n"
    "balance factors. `target_sum=None` means the median observed sum. Returns new\n"
    "(wm, gm, csf, diagnostics); the inputs are not modified."};
static_assert(well_formed(kMtnormalise));

PyObject* list_of(const double* v, std::size_t n) {
  Ref list(check(PyList_New(0)));
  for (std::size_t i = 0; i < n; ++i) {
    Ref x(check(PyFloat_FromDouble(v[i])));
    // A failed append leaves a Python exception set; the Refs release x and the list as the throw
    // unwinds.
    if (PyList_Append(list.p, x.p) != 0) throw PyErrSet{};
  }
  return list.release();
}

PyObject* py_mtnormalise(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(kMtnormalise, args, kwargs, [](Args& a) -> PyObject* {
    // The inputs stay const because mtnormalise returns new arrays and leaves the caller's
    // untouched.
    const auto wm = a.f32("wm");
    const auto gm = a.f32("gm");
    const auto csf = a.f32("csf");
    const auto mask = a.mask("mask");
    taloqen::MtnormaliseOptions opt;
    opt.target_sum = a.opt_real("target_sum");
    opt.poly_order = a.count("poly_order");
    opt.niter = a.count("niter");
    opt.balance_maxiter = a.count("balance_maxiter");
    opt.balanced = a.flag("balanced");
    // This entry has no threads parameter, so run gets nullopt.
    auto res = run(std::nullopt, [&] { return taloqen::mtnormalise(wm, gm, csf, mask, opt); });

    auto& d = res.diagnostics;
    Ref diag(check(PyDict_New()));
    put(diag.p, "bias_field", std::move(d.bias_field));
    put_object(diag.p, "poly_coefs", list_of(d.poly_coefs.data(), d.poly_coefs.size()));
    put_object(diag.p, "n_fit_voxels", check(PyLong_FromSize_t(d.n_fit_voxels)));
    put_object(diag.p, "target_sum", check(PyFloat_FromDouble(d.target_sum)));
    put_object(diag.p, "mean_abs_log_residual", check(PyFloat_FromDouble(d.mean_abs_log_residual)));
    // balance_factors is read as exactly three values, one per tissue.
    put_object(diag.p, "balance_factors", list_of(d.balance_factors.data(), 3));
    put_object(diag.p, "iterations", check(PyLong_FromUnsignedLong(d.iterations)));
    put_object(diag.p, "lognorm_scale", check(PyFloat_FromDouble(d.lognorm_scale)));
    Ref w(to_numpy(std::move(res.wm))), g(to_numpy(std::move(res.gm))), c(to_numpy(std::move(res.csf)));
    // The result is a 4-tuple (wm, gm, csf, diagnostics); the Refs drop their hold once
    // PyTuple_Pack has taken its own references.
    return check(PyTuple_Pack(4, w.p, g.p, c.p, diag.p));
  });
}

}  // namespace

// Each pairs a signature with its entry point.
const Function response_from_text{&kResponseFromText, &py_response_from_text};
const Function response_to_text{&kResponseToText, &py_response_to_text};
const Function estimate_responses{&kEstimateResponses, &py_estimate_responses};
const Function ss3t_fit{&kSs3tFit, &py_ss3t_fit};
const Function mtnormalise{&kMtnormalise, &py_mtnormalise};

}  // namespace tqpy::api
