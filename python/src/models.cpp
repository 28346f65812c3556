// The model functions of _taloqen, added after the lib functions.
#include "core/shore/basis.hpp"
#include "core/shore/odf.hpp"
#include "core/shore/predict.hpp"
#include "kvf/base/numfmt.hpp"
#include "python/src/boundary.hpp"
#include "python/src/shore_fit.hpp"

using namespace tqpy;

namespace models {

namespace {

using Kw = char*;

// Four required arguments; "|O$O" makes mask optional by position or keyword and n_threads
// keyword-only.
PyObject* py_shore_odf_sh(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kw[] = {"coefficients", "radial_order", "zeta", "lmax", "mask", "n_threads", nullptr};
    PyObject *o_coef, *o_order, *o_zeta, *o_lmax, *o_mask = nullptr, *o_threads = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|O$O:shore_odf_sh", const_cast<Kw*>(kw), &o_coef, &o_order,
                                     &o_zeta, &o_lmax, &o_mask, &o_threads))
      return nullptr;
    auto coef = arg_f32(o_coef, "coefficients", 4);
    // These arguments are required by the parser, so the 0 defaults passed here never apply.
    const std::uint32_t radial_order = arg_u32(o_order, "radial_order", 0);
    const double zeta = arg_real(o_zeta, "zeta", 0.0);
    const std::uint32_t lmax = arg_u32(o_lmax, "lmax", 0);
    auto mask = arg_opt_mask(o_mask, "mask");
    const auto n_threads = arg_threads(o_threads);

    // Order, lmax and channel count are checked against each other before any work starts.
    taloqen::check_odf_args(radial_order, lmax, coef.shape[3]);
    if (mask) {
      // The spatial shape is the first three dimensions of the coefficients. Coefficients (96, 96,
      // 60, 28) need a mask of exactly (96, 96, 60).
      const std::vector<std::size_t> spatial(coef.shape.begin(), coef.shape.begin() + 3);
      if (mask->shape != spatial)
        throw ValueMsg("mask shape " + kvf::shape_str(mask->shape) + " does not match coefficients spatial shape " +
                       kvf::shape_str(spatial));
    }
    auto out = run(n_threads, [&] {
      // The basis and the SHORE-to-SH matrix are built once per call and shared by every voxel.
      const taloqen::ShoreBasis basis(radial_order, zeta);
      const Eigen::MatrixXd M = taloqen::shore_to_tournier_sh_matrix(basis, lmax);
      // An absent mask is passed as a null pointer.
      return taloqen::odf_sh_volume(M, coef, mask ? &*mask : nullptr);
    });
    return to_numpy(std::move(out));
  });
}

PyObject* py_shore_predict(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kw[] = {"coefficients", "radial_order", "zeta", "bvals", "bvecs",
                               "big_delta", "small_delta", "n_threads", nullptr};
    PyObject *o_coef, *o_order, *o_zeta, *o_bvals, *o_bvecs, *o_big = nullptr, *o_small = nullptr,
                                                           *o_threads = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO|$OOO:shore_predict", const_cast<Kw*>(kw), &o_coef,
                                     &o_order, &o_zeta, &o_bvals, &o_bvecs, &o_big, &o_small, &o_threads))
      return nullptr;
    auto coef = arg_f32(o_coef, "coefficients", 4);
    const std::uint32_t radial_order = arg_u32(o_order, "radial_order", 0);
    const double zeta = arg_real(o_zeta, "zeta", 0.0);
    auto bvals = arg_f64(o_bvals, "bvals", 1);
    auto bvecs = arg_f64(o_bvecs, "bvecs", 2);
    const auto big_delta = arg_opt_real(o_big, "big_delta");
    const auto small_delta = arg_opt_real(o_small, "small_delta");
    const auto n_threads = arg_threads(o_threads);

    // Channel count is checked against radial_order before the table and basis are built.
    taloqen::check_channels(coef.shape[3], radial_order);
    // The b=0 threshold is fixed at 50.0 here rather than taken as an argument.
    auto table = gradient_table(std::move(bvals), bvecs, big_delta, small_delta, 50.0);
    auto out = run(n_threads, [&] {
      const taloqen::ShoreBasis basis(radial_order, zeta);
      // The design matrix rows come from the new table, so the output has one volume per new bval.
      return taloqen::synthesize_volume(basis.design_matrix(table), coef);
    });
    return to_numpy(std::move(out));
  });
}

// This file defines its own copy of the cast macro used in lib.cpp.
#define TQ_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f)), METH_VARARGS | METH_KEYWORDS

// The shore_fit row takes its docstring from kShoreFitDoc and its function from shore_fit.cpp.
PyMethodDef kModelMethods[] = {
    {"shore_fit", TQ_KW(py_shore_fit), kShoreFitDoc},
    {"shore_odf_sh", TQ_KW(py_shore_odf_sh),
     "shore_odf_sh(coefficients, radial_order, zeta, lmax, mask=None, *, n_threads=None)\n--\n\n"
     "ODF of SHORE coefficients as Tournier (MRtrix) SH coefficients up to `lmax`, (X,Y,Z,n_sh)."},
    {"shore_predict", TQ_KW(py_shore_predict),
     "shore_predict(coefficients, radial_order, zeta, bvals, bvecs, *, big_delta=None, small_delta=None, "
     "n_threads=None)\n--\n\n"
     "Signals that SHORE coefficients predict for a new gradient table, (X,Y,Z,N)."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Walks the table up to its null sentinel and adds each function to the module. On a failure it
// returns false, and functions added earlier stay on the module.
bool register_functions(PyObject* module) {
  for (PyMethodDef* def = kModelMethods; def->ml_name; ++def) {
    PyObject* f = PyCFunction_NewEx(def, nullptr, nullptr);
    if (!f) return false;
    // PyModule_AddObject takes the reference only on success, so f is released here on failure.
    if (PyModule_AddObject(module, def->ml_name, f) != 0) {
      Py_DECREF(f);
      return false;
    }
  }
  return true;
}

}  // namespace models
