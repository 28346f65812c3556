/*
 * Exposes SHORE to Python: fitting a series, then deriving an SH ODF, predicted signals and
 * propagator scalars from the coefficients. The fit handler turns its keyword arguments into core
 * settings, builds a gradient table, bundles data, mask and table into one DWI record, and runs
 * the core fit under `run`. The other handlers take fitted coefficients together with the radial
 * order and zeta that shape their basis. Every result comes back as NumPy arrays or a dict of
 * them, and the Function objects at the end register each signature with its handler.
 */
#include "python/src/api/shore.hpp"

#include "core/shore/basis.hpp"
#include "core/shore/fit.hpp"
#include "core/shore/microstructure.hpp"
#include "core/shore/odf.hpp"
#include "core/shore/predict.hpp"
#include "kvf/base/ndview.hpp"
#include "python/src/boundary/inputs.hpp"
#include "python/src/boundary/pool.hpp"
#include "python/src/boundary/results.hpp"

namespace tqpy::api {

namespace {

// Defaults are the Python-visible literals; those given as "None" are read back as optionals via
// opt_real.
constexpr Param kShoreFitParams[] = {
    f32("data", 4),
    f64("bvals", 1),
    f64("bvecs", 2),
    mask("mask"),
    kw(real("big_delta", "None")),
    kw(real("small_delta", "None")),
    kw(b0_threshold()),
    kw(text("bvec_frame", "\"image-axis\"")),
    kw(count("radial_order", "6")),
    kw(real("zeta", "700.0")),
    kw(text("regularization", "\"l1\"")),
    kw(text("alpha_mode", "\"l2-anchored\"")),
    kw(real("alpha", "1.0")),
    kw(real("alpha_ratio", "1e-3")),
    kw(size("path_n_alphas", "20")),
    kw(real("path_eps", "None")),
    kw(real("slack", "0.05")),
    kw(count("max_iter", "1000")),
    kw(real("tol", "1e-6")),
    kw(flag("non_negative", "False")),
    kw(real("lambda_n", "1e-8")),
    kw(real("lambda_l", "1e-8")),
    kw(size("nonneg_max_iter", "200")),
    kw(real("nonneg_tol", "1e-9")),
    kw(real("nonneg_epsilon", "1e-10")),
    kw(flag("diagnostics", "False")),
    kw(flag("allow_single_shell", "False")),
    kw(threads()),
};
constexpr Signature kShoreFit{"shore_fit", kShoreFitParams,
                              "SHORE fit. Returns `coefficients (X,Y,Z,K)`, the sidecar metadata dict\n"
                              "(`sidecar`), `alpha_distribution` and, with `diagnostics`, the maps\n"
                              "`r2, residual_l2, iterations, regularization_kind` (+ `alpha`, `bic`,\n"
                              "`rss_l2` where the solver has them)."};
static_assert(well_formed(kShoreFit));

// Builds a new Python list of str from the fit's warning texts; Ref frees the partial list if an
// append throws.
PyObject* warnings_list(const std::vector<std::string>& warnings) {
  Ref list(check(PyList_New(0)));
  for (const std::string& w : warnings) {
    Ref s(check(PyUnicode_FromStringAndSize(w.data(), static_cast<Py_ssize_t>(w.size()))));
    if (PyList_Append(list.p, s.p) != 0) throw PyErrSet{};
  }
  return list.release();
}

PyObject* py_shore_fit(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(kShoreFit, args, kwargs, [](Args& a) -> PyObject* {
    auto data = a.f32("data");
    auto bvals = a.f64("bvals");
    const auto bvecs = a.f64("bvecs");
    auto mask = a.mask("mask");
    const auto big_delta = a.opt_real("big_delta");
    const auto small_delta = a.opt_real("small_delta");
    const double b0_threshold = a.real("b0_threshold");
    taloqen::ShoreFitArgs s;
    s.bvec_frame = a.text("bvec_frame");
    s.radial_order = a.count("radial_order");
    s.zeta = a.real("zeta");
    s.regularization = a.text("regularization");
    s.alpha_mode = a.text("alpha_mode");
    s.alpha = a.real("alpha");
    s.alpha_ratio = a.real("alpha_ratio");
    s.path_n_alphas = a.size("path_n_alphas");
    s.path_eps = a.opt_real("path_eps");
    s.slack = a.real("slack");
    s.max_iter = a.count("max_iter");
    s.tol = a.real("tol");
    s.non_negative = a.flag("non_negative");
    s.lambda_n = a.real("lambda_n");
    s.lambda_l = a.real("lambda_l");
    s.nonneg_max_iter = a.size("nonneg_max_iter");
    s.nonneg_tol = a.real("nonneg_tol");
    s.nonneg_epsilon = a.real("nonneg_epsilon");
    s.diagnostics = a.flag("diagnostics");
    s.allow_single_shell = a.flag("allow_single_shell");
    const auto n_threads = a.threads();

    // The settings come from the plain arguments alone, before the table and DWI record are built.
    const taloqen::ShoreFitSettings settings = taloqen::shore_fit_settings(s);
    auto table = gradient_table(std::move(bvals), bvecs, big_delta, small_delta, b0_threshold);
    // Data, mask and table are moved into the DWI record, so the three locals are not read again
    // after this line.
    auto dwi = dwi_data(std::move(data), std::move(mask), std::move(table));
    auto fit = run(n_threads, [&] { return taloqen::fit_shore(dwi, settings); });

    Ref dict(check(PyDict_New()));
    put(dict.p, "coefficients", std::move(fit.coefficients));
    put_object(dict.p, "warnings", warnings_list(fit.warnings));
    put_object(dict.p, "sidecar", to_py_dict(fit.sidecar));
    const auto& dist = fit.alpha_distribution;
    // A present distribution becomes a 3-tuple of floats, an absent one None. Both branches give
    // put_object a fresh reference.
    put_object(dict.p, "alpha_distribution",
               dist ? check(Py_BuildValue("(ddd)", (*dist)[0], (*dist)[1], (*dist)[2])) : Py_NewRef(Py_None));
    // The diagnostic maps exist only when diagnostics were requested; each is moved into the dict,
    // leaving the fit's copy empty.
    if (fit.diagnostics) {
      auto& d = *fit.diagnostics;
      put(dict.p, "rmse", std::move(d.rmse));
      put(dict.p, "r2", std::move(d.r2));
      put(dict.p, "residual_l2", std::move(d.residual_l2));
      put(dict.p, "iterations", std::move(d.iterations));
      put(dict.p, "regularization_kind", std::move(d.regularization_kind));
      // These three maps appear only where the solver produced them, so callers must test for
      // their keys.
      if (d.alpha) put(dict.p, "alpha", std::move(*d.alpha));
      if (d.bic) put(dict.p, "bic", std::move(*d.bic));
      if (d.rss_l2) put(dict.p, "rss_l2", std::move(*d.rss_l2));
    }
    return dict.release();
  });
}

constexpr Param kShoreOdfShParams[] = {
    f32("coefficients", 4), count("radial_order"), real("zeta"), count("lmax"), mask("mask", "None"), kw(threads()),
};
constexpr Signature kShoreOdfSh{
    "shore_odf_sh", kShoreOdfShParams,
    "ODF of SHORE coefficients as Tournier (MRtrix) SH coefficients up to `lmax`, (X,Y,Z,n_sh)."};
static_assert(well_formed(kShoreOdfSh));

PyObject* py_shore_odf_sh(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(kShoreOdfSh, args, kwargs, [](Args& a) -> PyObject* {
    const auto coefficients = a.f32("coefficients");
    const std::uint32_t radial_order = a.count("radial_order");
    const double zeta = a.real("zeta");
    const std::uint32_t lmax = a.count("lmax");
    // With no mask the core receives a null pointer, and the pointer otherwise aims into `mask`,
    // which outlives the run.
    const auto mask = a.opt_mask("mask");
    const auto n_threads = a.threads();
    auto out = run(n_threads, [&] {
      return taloqen::shore_odf_sh_volume(coefficients, radial_order, zeta, lmax, mask ? &*mask : nullptr);
    });
    return to_numpy(std::move(out));
  });
}

constexpr Param kShorePredictParams[] = {
    f32("coefficients", 4), count("radial_order"),          real("zeta"),
    f64("bvals", 1),        f64("bvecs", 2),                kw(real("big_delta", "None")),
    kw(real("small_delta", "None")), kw(threads()),
};
constexpr Signature kShorePredict{"shore_predict", kShorePredictParams,
                                  "Signals that SHORE coefficients predict for a new gradient table, (X,Y,Z,N)."};
static_assert(well_formed(kShorePredict));

PyObject* py_shore_predict(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(kShorePredict, args, kwargs, [](Args& a) -> PyObject* {
    const auto coefficients = a.f32("coefficients");
    const std::uint32_t radial_order = a.count("radial_order");
    const double zeta = a.real("zeta");
    auto bvals = a.f64("bvals");
    const auto bvecs = a.f64("bvecs");
    const auto big_delta = a.opt_real("big_delta");
    const auto small_delta = a.opt_real("small_delta");
    const auto n_threads = a.threads();

    // Checked before anything else, as its comment says, and the channel check relies on it.
    taloqen::check_radial_order(radial_order);  // first: past it K has no exact count to report
    // The fourth axis must hold exactly the coefficient count that this radial order implies, or
    // the call fails before any table is built.
    taloqen::check_channels(coefficients.dim(3), radial_order);
    const auto table =
        gradient_table(std::move(bvals), bvecs, big_delta, small_delta, taloqen::kDefaultB0Threshold);
    auto out = run(n_threads, [&] { return taloqen::shore_predict_volume(coefficients, radial_order, zeta, table); });
    return to_numpy(std::move(out));
  });
}

constexpr Param kShoreMicrostructureParams[] = {
    f32_in_place("coefficients", 4),
    count("radial_order"),
    real("zeta"),
    mask("mask"),
    f32("directions", 4, "None"),
    kw(text("units", "\"um\"")),
    kw(real_or_none("outlier_factor", "10.0")),
    kw(threads()),
};
constexpr Signature kShoreMicrostructure{
    "shore_microstructure", kShoreMicrostructureParams,
    "Propagator scalars of SHORE coefficients: a dict of (X,Y,Z) maps `rtop, rtap, rtpp, msd, qiv,\n"
    "ng` (RTAP and RTPP along `directions`), NaN where undefined or above `outlier_factor` × p99."};
static_assert(well_formed(kShoreMicrostructure));

PyObject* py_shore_microstructure(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(kShoreMicrostructure, args, kwargs, [](Args& a) -> PyObject* {
    // Read where they lie: one pass over the coefficients is the whole job, a copy would double it.
    const InPlaceF32 coefficients = a.f32_in_place("coefficients");
    const std::uint32_t radial_order = a.count("radial_order");
    const double zeta = a.real("zeta");
    // Unlike the ODF and prediction calls, the mask here is required, since its Param has no
    // default.
    const auto mask = a.mask("mask");
    const auto directions = a.opt_f32("directions");
    const std::string units = a.text("units");
    const auto outlier_factor = a.opt_real("outlier_factor");
    const auto n_threads = a.threads();
    // Stays empty when no directions were passed, so the core receives no direction field.
    std::optional<kvf::NdView<float>> direction_view;
    if (directions) direction_view = kvf::NdView<float>(*directions);
    auto out = run(n_threads, [&] {
      // The view wraps the caller's buffer through the in-place handle declared above, which lives
      // until run returns.
      return taloqen::shore_microstructure(kvf::NdView<float>(coefficients.data(), coefficients.shape()), radial_order,
                                           zeta, mask, direction_view, units, outlier_factor);
    });
    Ref dict(check(PyDict_New()));
    // Maps are named by position: map j takes the j-th entry of kMicrostructureNames, so their
    // orders must agree.
    for (std::size_t j = 0; j < out.maps.size(); ++j)
      put(dict.p, taloqen::kMicrostructureNames[j], std::move(out.maps[j]));
    return dict.release();
  });
}

}  // namespace

// These objects pair each SHORE signature with its handler for the module's function table.
const Function shore_fit{&kShoreFit, &py_shore_fit};
const Function shore_odf_sh{&kShoreOdfSh, &py_shore_odf_sh};
const Function shore_predict{&kShorePredict, &py_shore_predict};
const Function shore_microstructure{&kShoreMicrostructure, &py_shore_microstructure};

}  // namespace tqpy::api
