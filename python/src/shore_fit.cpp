// shore_fit: argument validation in the documented order, the fit on the pool, the result dict.
#include "python/src/shore_fit.hpp"

#include <cmath>

#include "core/shore/fit.hpp"
#include "kvf/base/numfmt.hpp"

using namespace tqpy;

namespace models {

// The defaults written here must match those passed to the arg_* calls in py_shore_fit.
const char kShoreFitDoc[] =
    "shore_fit(data, bvals, bvecs, mask, *, big_delta=None, small_delta=None, b0_threshold=50.0, "
    "bvec_frame=\"image-axis\", radial_order=6, zeta=700.0, regularization=\"l1\", alpha_mode=\"l2-anchored\", "
    "alpha=1.0, alpha_ratio=1e-3, path_n_alphas=20, path_eps=None, slack=0.05, max_iter=1000, tol=1e-6, "
    "non_negative=False, lambda_n=1e-8, lambda_l=1e-8, nonneg_max_iter=200, nonneg_tol=1e-9, "
    "nonneg_epsilon=1e-10, diagnostics=False, allow_single_shell=False, n_threads=None)\n--\n\n"
    "SHORE fit. Returns `coefficients (X,Y,Z,K)`, the sidecar metadata dict\n"
    "(`sidecar`), `alpha_distribution` and, with `diagnostics`, the maps\n"
    "`r2, residual_l2, iterations, regularization_kind` (+ `alpha`, `bic`,\n"
    "`rss_l2` where the solver has them).";

// Parses 28 arguments, checks them in a fixed order, runs the fit and returns a dict. The dict
// holds coefficients, warnings, sidecar, alpha_distribution and, optionally, the diagnostics maps.
PyObject* py_shore_fit(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kw[] = {"data", "bvals", "bvecs", "mask", "big_delta", "small_delta", "b0_threshold",
                               "bvec_frame", "radial_order", "zeta", "regularization", "alpha_mode", "alpha",
                               "alpha_ratio", "path_n_alphas", "path_eps", "slack", "max_iter", "tol",
                               "non_negative", "lambda_n", "lambda_l", "nonneg_max_iter", "nonneg_tol",
                               "nonneg_epsilon", "diagnostics", "allow_single_shell", "n_threads", nullptr};
    // The zero-initialized array keeps omitted keywords as nullptr. Index i matches kw[i], so
    // inserting a keyword means renumbering every later o[] use.
    PyObject* o[28] = {};
    // The four O's before "$" are required; the 24 after it are keyword-only.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$OOOOOOOOOOOOOOOOOOOOOOOO:shore_fit",
                                     const_cast<char**>(kw), &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7],
                                     &o[8], &o[9], &o[10], &o[11], &o[12], &o[13], &o[14], &o[15], &o[16], &o[17],
                                     &o[18], &o[19], &o[20], &o[21], &o[22], &o[23], &o[24], &o[25], &o[26], &o[27]))
      return nullptr;
    auto data = arg_f32(o[0], "data", 4);
    auto bvals = arg_f64(o[1], "bvals", 1);
    auto bvecs = arg_f64(o[2], "bvecs", 2);
    auto mask = arg_mask(o[3], "mask");
    const auto big_delta = arg_opt_real(o[4], "big_delta");
    const auto small_delta = arg_opt_real(o[5], "small_delta");
    const double b0_threshold = arg_real(o[6], "b0_threshold", 50.0);
    const std::string bvec_frame = arg_str(o[7], "bvec_frame", "image-axis");
    taloqen::ShoreFitOptions opt;
    opt.radial_order = arg_u32(o[8], "radial_order", 6);
    opt.zeta = arg_real(o[9], "zeta", 700.0);
    const std::string regularization = arg_str(o[10], "regularization", "l1");
    const std::string alpha_mode = arg_str(o[11], "alpha_mode", "l2-anchored");
    opt.alpha = arg_real(o[12], "alpha", 1.0);
    // alpha_ratio, path_n_alphas, path_eps and slack feed only the L1 alpha strategy.
    const double alpha_ratio = arg_real(o[13], "alpha_ratio", 1e-3);
    const std::size_t path_n_alphas = arg_usize(o[14], "path_n_alphas", 20);
    const auto path_eps = arg_opt_real(o[15], "path_eps");
    const double slack = arg_real(o[16], "slack", 0.05);
    opt.max_iter = arg_u32(o[17], "max_iter", 1000);
    opt.tol = arg_real(o[18], "tol", 1e-6);
    opt.non_negative = arg_flag(o[19], "non_negative", false);
    opt.lambda_n = arg_real(o[20], "lambda_n", 1e-8);
    opt.lambda_l = arg_real(o[21], "lambda_l", 1e-8);
    opt.nonneg_max_iter = arg_usize(o[22], "nonneg_max_iter", 200);
    opt.nonneg_tol = arg_real(o[23], "nonneg_tol", 1e-9);
    opt.nonneg_epsilon = arg_real(o[24], "nonneg_epsilon", 1e-10);
    opt.diagnostics = arg_flag(o[25], "diagnostics", false);
    opt.allow_single_shell = arg_flag(o[26], "allow_single_shell", false);
    const auto n_threads = arg_threads(o[27]);

    // An unknown frame string yields an empty optional. The frame is used only for the sidecar
    // below and never reaches the fit.
    const auto frame = taloqen::parse_bvec_frame(bvec_frame);
    if (!frame) throw ValueMsg("bvec_frame must be 'image-axis' or 'world-ras', got " + kvf::quoted(bvec_frame));
    // alpha_mode is checked only under l1; with l2 or nonneg any alpha_mode string is accepted and
    // ignored.
    if (regularization == "l1") {
      opt.regularization = taloqen::ShoreRegularization::L1;
      if (alpha_mode != "fixed" && alpha_mode != "alpha-ratio" && alpha_mode != "path-bic" &&
          alpha_mode != "l2-anchored")
        throw ValueMsg("alpha_mode must be fixed, alpha-ratio, path-bic or l2-anchored, got " + kvf::quoted(alpha_mode));
      // The strategy receives opt.alpha after it was parsed above.
      opt.strategy = taloqen::build_alpha_strategy(alpha_mode, path_n_alphas, path_eps, opt.alpha, alpha_ratio, slack);
    } else if (regularization == "l2") {
      opt.regularization = taloqen::ShoreRegularization::L2;
    } else if (regularization == "nonneg") {
      opt.regularization = taloqen::ShoreRegularization::NonNegative;
    } else {
      throw ValueMsg("regularization must be l1, l2 or nonneg, got " + kvf::quoted(regularization));
    }
    // 0 and odd orders such as 5 are rejected; 6 passes.
    if (opt.radial_order == 0 || opt.radial_order % 2 != 0)
      throw ValueMsg("radial_order must be a positive even number, got " + kvf::num(opt.radial_order));

    auto table = gradient_table(std::move(bvals), bvecs, big_delta, small_delta, b0_threshold);
    auto dwi = dwi_data(std::move(data), std::move(mask), std::move(table));
    // The basis has K(N) ~ N³/6 columns; past a few hundred it cannot be held in memory.
    if (opt.radial_order > 256)
      throw ValueMsg("radial_order " + kvf::num(opt.radial_order) + " is too large (at most 256)");
    auto fit = run(n_threads, [&] { return taloqen::fit_shore(dwi, opt); });
    // The sidecar is built from the fit, the table now owned by dwi, and the chosen frame.
    const nlohmann::json sidecar = taloqen::shore_sidecar(fit, dwi.table, *frame);

    Ref dict(check(PyDict_New()));
    put(dict.p, "coefficients", std::move(fit.coefficients));
    // The warnings list is always present in the result, even when it is empty.
    Ref warnings(check(PyList_New(0)));
    for (const std::string& w : fit.warnings) {
      Ref s(check(PyUnicode_FromStringAndSize(w.data(), static_cast<Py_ssize_t>(w.size()))));
      // PyErrSet signals that a Python exception is already set.
      if (PyList_Append(warnings.p, s.p) != 0) throw PyErrSet{};
    }
    if (PyDict_SetItemString(dict.p, "warnings", warnings.p) != 0) throw PyErrSet{};
    Ref side(to_py_dict(sidecar));
    if (PyDict_SetItemString(dict.p, "sidecar", side.p) != 0) throw PyErrSet{};
    // Gives a three-float tuple, or None when the fit has no distribution. Py_NewRef adds a
    // reference so Ref can drop either case the same way.
    Ref dist(fit.alpha_distribution
                 ? check(Py_BuildValue("(ddd)", (*fit.alpha_distribution)[0], (*fit.alpha_distribution)[1],
                                       (*fit.alpha_distribution)[2]))
                 : Py_NewRef(Py_None));
    if (PyDict_SetItemString(dict.p, "alpha_distribution", dist.p) != 0) throw PyErrSet{};
    if (fit.diagnostics) {
      auto& d = *fit.diagnostics;
      // rmse = residual_l2 / √N in single precision.
      kvf::NdArray<float> rmse = d.residual_l2;
      // With N = 64 volumes, root_n is 8, so a residual_l2 of 16 gives an rmse of 2.
      const float root_n = std::sqrt(static_cast<float>(dwi.nvol()));
      for (float& v : rmse.data) v = v / root_n;
      put(dict.p, "rmse", std::move(rmse));
      put(dict.p, "r2", std::move(d.r2));
      put(dict.p, "residual_l2", std::move(d.residual_l2));
      put(dict.p, "iterations", std::move(d.iterations));
      put(dict.p, "regularization_kind", std::move(d.regularization_kind));
      // alpha, bic and rss_l2 appear in the dict only when the solver filled them.
      if (d.alpha) put(dict.p, "alpha", std::move(*d.alpha));
      if (d.bic) put(dict.p, "bic", std::move(*d.bic));
      if (d.rss_l2) put(dict.p, "rss_l2", std::move(*d.rss_l2));
    }
    return dict.release();
  });
}

}  // namespace models
