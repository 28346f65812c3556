/*
 * Exposes the fixel-coherence quality check to Python. It declares the parameters and their
 * defaults, reads them into the core's options, runs the check with the requested thread count and
 * turns the report into a dict. The report's JSON form supplies most keys. warnings and
 * gradient_table_ratio are then added as a list of strings and as a float or None.
 */
#include "python/src/api/coherence.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/qc/fixel_coherence.hpp"
#include "python/src/boundary/inputs.hpp"
#include "python/src/boundary/pool.hpp"
#include "python/src/boundary/results.hpp"

namespace tqpy::api {

namespace {

// Options are taken in single precision; values beyond its range become ±infinity (and are
// then refused by the core's range checks) rather than an out-of-range conversion.
float single(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax) return std::numeric_limits<float>::infinity();
  if (v < -kMax) return -std::numeric_limits<float>::infinity();
  // In-range values round to the nearest float; NaN fails both comparisons and passes through as
  // NaN.
  return static_cast<float>(v);
}

// The second argument of f32/f64 is the array's dimension count: principal_dir 4-D, fa 3-D, affine
// 2-D.
constexpr Param kQcFixelCoherenceParams[] = {
    f32("principal_dir", 4),
    f32("fa", 3),
    mask("mask"),
    f64("affine", 2),
    kw(flag("world_directions", "False")),
    kw(real("quantile", "0.1")),
    kw(real("angle_degrees", "15.0")),
    kw(flag("check_gradient_table", "True")),
    kw(real("gradient_table_quantile", "0.9")),
    kw(threads()),
};
constexpr Signature kQcFixelCoherence{
    "qc_fixel_coherence", kQcFixelCoherenceParams,
    "Spatial coherence of a tensor fit's principal directions (FA-weighted, on the RAS+ grid):\n"
    "primary coherence, threshold elasticity, fibre-chain length and, with `check_gradient_table`,\n"
    "which of the 24 signed axis permutations gives the longest chains (\"012\" = the table as\n"
    "used); then `warnings` and `gradient_table_ratio` (best / current chain length)."};
// Checked at compile time, so a malformed signature fails the build.
static_assert(well_formed(kQcFixelCoherence));

PyObject* py_qc_fixel_coherence(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(kQcFixelCoherence, args, kwargs, [](Args& a) -> PyObject* {
    const auto principal_dir = a.f32("principal_dir");
    const auto fa = a.f32("fa");
    const auto mask = a.mask("mask");
    const auto affine = affine_from(a.f64("affine"));
    const bool world_directions = a.flag("world_directions");
    taloqen::qc::CoherenceOptions opt;
    opt.quantile = single(a.real("quantile"));
    opt.angle_degrees = single(a.real("angle_degrees"));
    opt.check_gradient_table = a.flag("check_gradient_table");
    opt.gradient_table_quantile = single(a.real("gradient_table_quantile"));
    const auto n_threads = a.threads();

    // Only the core computation runs inside run; every Python object is built after it returns.
    const auto report = run(n_threads, [&] {
      return taloqen::qc::fixel_coherence(principal_dir, fa, mask, affine, world_directions, opt);
    });
    Ref dict(to_py_dict(taloqen::qc::to_json(report)));
    Ref warnings(check(PyList_New(0)));
    for (const std::string& t : report.warnings()) {
      Ref s(check(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()))));
      // Each string is held by a Ref, so it is released even if the append fails. A non-zero
      // return means a Python exception is already set.
      if (PyList_Append(warnings.p, s.p) != 0) throw PyErrSet{};
    }
    put_object(dict.p, "warnings", warnings.release());
    const auto ratio = report.gradient_table_ratio();
    // Py_NewRef supplies a new reference to None when the report has no ratio.
    put_object(dict.p, "gradient_table_ratio", ratio ? check(PyFloat_FromDouble(*ratio)) : Py_NewRef(Py_None));
    return dict.release();
  });
}

}  // namespace

// Pairs the signature with its entry point; the header exports it.
const Function qc_fixel_coherence{&kQcFixelCoherence, &py_qc_fixel_coherence};

}  // namespace tqpy::api
