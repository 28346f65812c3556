/*
 * Python entry for the RESTORE tensor fit. It reads the DWI series in place and builds a gradient
 * table from bvals and bvecs. It checks the volume count and mask shape against them, runs the fit
 * with the requested thread count and returns the maps as a dict. The iteration and convergence
 * arrays are added only when diagnostics is set.
 */
#include "python/src/api/dti.hpp"

#include "core/acquisition/dwi.hpp"
#include "core/dti/restore.hpp"
#include "core/error.hpp"
#include "kvf/base/message.hpp"
#include "python/src/boundary/inputs.hpp"
#include "python/src/boundary/pool.hpp"
#include "python/src/boundary/results.hpp"

namespace tqpy::api {

namespace {

constexpr Param kDtiFitRestoreParams[] = {
    f32_in_place("data", 4),
    f64("bvals", 1),
    f64("bvecs", 2),
    mask("mask"),
    kw(b0_threshold()),
    kw(count("max_iter", "50")),
    kw(real("tol", "1e-6")),
    kw(real("outlier_threshold", "0.04")),
    kw(real("min_signal", "1e-6")),
    kw(flag("diagnostics", "False")),
    kw(threads()),
};
constexpr Signature kDtiFitRestore{
    "dti_fit_restore", kDtiFitRestoreParams,
    "RESTORE tensor fit. Returns `fa, md, s0, outlier_fraction (X,Y,Z)`, `tensor (X,Y,Z,6)` as\n"
    "Dxx, Dxy, Dxz, Dyy, Dyz, Dzz and `principal_dir (X,Y,Z,3)`; with `diagnostics` also\n"
    "`iterations` and `converged`."};
static_assert(well_formed(kDtiFitRestore));

PyObject* py_dti_fit_restore(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(kDtiFitRestore, args, kwargs, [](Args& a) -> PyObject* {
    // The series is read where it lies: a tensor fit reads each voxel's values once.
    const InPlaceF32 data = a.f32_in_place("data");
    auto bvals = a.f64("bvals");
    const auto bvecs = a.f64("bvecs");
    auto mask = a.mask("mask");
    const double b0_threshold = a.real("b0_threshold");
    taloqen::RestoreOptions opt;
    opt.max_iter = a.count("max_iter");
    opt.tol = a.real("tol");
    opt.outlier_threshold = a.real("outlier_threshold");
    opt.min_signal = a.real("min_signal");
    const bool diagnostics = a.flag("diagnostics");
    const auto n_threads = a.threads();

    // bvals is moved in since it is not used again; bvecs is only read.
    const auto table = gradient_table(std::move(bvals), bvecs, std::nullopt, std::nullopt, b0_threshold);
    // The checks and messages of the owned series (dwi_data).
    const auto& shape = data.shape();
    // shape[3] is the volume count and must equal the table's rows. For example, 65 volumes
    // against 64 rows is refused with both numbers in the message.
    if (shape[3] != table.size())
      throw taloqen::TaloqenError::other(
          kvf::message("data has {} volumes but the gradient table has {}", shape[3], table.size()));
    // The mask must match the first three dimensions of data.
    taloqen::check_mask_shape(mask.shape, "data", {shape.begin(), shape.begin() + 3});
    auto res = run(n_threads, [&] {
      return taloqen::fit_dti_restore_volume(data.data(), {shape[0], shape[1], shape[2], shape[3]}, mask, table, opt,
                                             diagnostics);
    });

    Ref dict(check(PyDict_New()));
    put(dict.p, "fa", std::move(res.fa));
    put(dict.p, "md", std::move(res.md));
    put(dict.p, "s0", std::move(res.s0));
    put(dict.p, "outlier_fraction", std::move(res.outlier_fraction));
    put(dict.p, "tensor", std::move(res.tensor));
    put(dict.p, "principal_dir", std::move(res.principal_dir));
    // The optional fields are dereferenced only under the same flag that was passed to the fit.
    if (diagnostics) {
      put(dict.p, "iterations", std::move(*res.iterations));
      put(dict.p, "converged", std::move(*res.converged));
    }
    return dict.release();
  });
}

}  // namespace

const Function dti_fit_restore{&kDtiFitRestore, &py_dti_fit_restore};

}  // namespace tqpy::api
