// Module entry of _taloqen and the lib functions: version, the tensor fit, b0_mask,
// affine_rotation. Each function parses raw objects, converts them in order, runs the core
// job with the interpreter lock released and converts the result.
#include <cmath>

#include <tbb/parallel_for.h>

#include "core/dti/restore.hpp"
#include "kvf/base/numfmt.hpp"
#include "python/src/boundary.hpp"

using namespace tqpy;

namespace {

using Kw = char*;

PyObject* py_version(PyObject*, PyObject*) { return PyUnicode_FromString("0.2.0"); }

// Parses up to eleven arguments and returns a dict of maps. The first four arguments are required
// and may be given by position or keyword. The rest are keyword-only. Arguments are converted in
// the order listed, so the first bad one raises its error before any later one is checked.
PyObject* py_dti_fit_restore(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kw[] = {"data", "bvals", "bvecs", "mask", "b0_threshold", "max_iter", "tol",
                               "outlier_threshold", "min_signal", "diagnostics", "n_threads", nullptr};
    // Optional pointers start as nullptr, so an omitted keyword reaches its arg_* call as nullptr;
    // each call below passes the same default that the docstring lists.
    PyObject *o_data, *o_bvals, *o_bvecs, *o_mask, *o_b0 = nullptr, *o_max_iter = nullptr, *o_tol = nullptr,
                                                    *o_out = nullptr, *o_min = nullptr, *o_diag = nullptr,
                                                    *o_threads = nullptr;
    // In the format, "|" starts the optional arguments and "$" makes them keyword-only; the seven
    // O's after "$" match the seven optional pointers. On failure the parser has already set the
    // Python exception.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$OOOOOOO:dti_fit_restore", const_cast<Kw*>(kw), &o_data,
                                     &o_bvals, &o_bvecs, &o_mask, &o_b0, &o_max_iter, &o_tol, &o_out, &o_min,
                                     &o_diag, &o_threads))
      return nullptr;
    // Volumes are the last axis of the 4-D data, as the voxel-major indexing in b0_mask relies on.
    auto data = arg_f32(o_data, "data", 4);
    auto bvals = arg_f64(o_bvals, "bvals", 1);
    auto bvecs = arg_f64(o_bvecs, "bvecs", 2);
    auto mask = arg_mask(o_mask, "mask");
    const double b0_threshold = arg_real(o_b0, "b0_threshold", 50.0);
    taloqen::RestoreOptions opt;
    opt.max_iter = arg_u32(o_max_iter, "max_iter", 50);
    opt.tol = arg_real(o_tol, "tol", 1e-6);
    opt.outlier_threshold = arg_real(o_out, "outlier_threshold", 0.04);
    opt.min_signal = arg_real(o_min, "min_signal", 1e-6);
    const bool diagnostics = arg_flag(o_diag, "diagnostics", false);
    const auto n_threads = arg_threads(o_threads);

    // The two nullopt arguments sit where shore_predict passes big_delta and small_delta, so this
    // fit gets no diffusion timing.
    auto table = gradient_table(std::move(bvals), bvecs, std::nullopt, std::nullopt, b0_threshold);
    // dwi_data takes data, mask and table by move, so these locals must not be read after this
    // line.
    auto dwi = dwi_data(std::move(data), std::move(mask), std::move(table));
    auto res = run(n_threads, [&] { return taloqen::fit_dti_restore_volume(dwi, opt, diagnostics); });

    // The dict stays owned by Ref until release() hands the reference to the caller.
    Ref dict(check(PyDict_New()));
    put(dict.p, "fa", std::move(res.fa));
    put(dict.p, "md", std::move(res.md));
    put(dict.p, "s0", std::move(res.s0));
    put(dict.p, "outlier_fraction", std::move(res.outlier_fraction));
    put(dict.p, "tensor", std::move(res.tensor));
    put(dict.p, "principal_dir", std::move(res.principal_dir));
    // iterations and converged are optionals that are dereferenced only when the same flag was
    // passed to the fit.
    if (diagnostics) {
      put(dict.p, "iterations", std::move(*res.iterations));
      put(dict.p, "converged", std::move(*res.converged));
    }
    return dict.release();
  });
}

PyObject* py_b0_mask(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kw[] = {"data", "bvals", "b0_threshold", nullptr};
    PyObject *o_data, *o_bvals, *o_b0 = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$O:b0_mask", const_cast<Kw*>(kw), &o_data, &o_bvals, &o_b0))
      return nullptr;
    auto data = arg_f32(o_data, "data", 4);
    auto bvals = arg_f64(o_bvals, "bvals", 1);
    const double thr = arg_real(o_b0, "b0_threshold", 50.0);
    // Volume count is data.shape[3] and must equal the number of bvals.
    const std::size_t nvol = data.shape[3];
    if (nvol != bvals.size())
      throw ValueMsg("data has " + kvf::num(nvol) + " volumes but " + kvf::num(bvals.size()) + " bvals");
    // Volumes with b <= threshold count as b=0. For example, bvals [0, 5, 1000, 1000] with
    // threshold 50 give b0 = {0, 1}.
    std::vector<std::size_t> b0;
    for (std::size_t v = 0; v < nvol; ++v)
      if (bvals.data[v] <= thr) b0.push_back(v);
    // At least one b=0 volume is required, since the mean below divides by b0.size().
    if (b0.empty()) throw ValueMsg("no b=0 volumes (b <= " + kvf::num(thr) + ")");

    auto mask = run(std::nullopt, [&] {
      const std::size_t nvox = data.shape[0] * data.shape[1] * data.shape[2];
      std::vector<double> mean(nvox);
      tbb::parallel_for(std::size_t{0}, nvox, [&](std::size_t i) {
        // Voxel i's volumes are contiguous from offset i*nvol. With nvol = 4, voxel 2 starts at
        // offset 8.
        const float* p = data.ptr() + i * nvol;
        double s = 0;
        for (std::size_t v : b0) s += static_cast<double>(p[v]);
        // Each task writes only its own mean[i], so the parallel loop needs no locking.
        mean[i] = s / static_cast<double>(b0.size());
      });
      double m = 0.0;
      // NaN means are skipped. Because m starts at 0, it stays 0 if every mean is NaN or
      // non-positive.
      for (double v : mean)
        if (!std::isnan(v) && v > m) m = v;
      kvf::NdArray<std::uint8_t> out({data.shape[0], data.shape[1], data.shape[2]});
      // A maximum of 2000 gives a cut of 20; a voxel with mean exactly 20 becomes 0 because the
      // test is strict, and NaN means also become 0.
      const double cut = 0.01 * m;
      for (std::size_t i = 0; i < nvox; ++i) out.data[i] = mean[i] > cut ? 1 : 0;
      return out;
    });
    return to_numpy_bool(std::move(mask));
  });
}

PyObject* py_affine_rotation(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kw[] = {"affine", nullptr};
    PyObject* o_aff;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:affine_rotation", const_cast<Kw*>(kw), &o_aff)) return nullptr;
    const auto A = affine_from(arg_f64(o_aff, "affine", 2));
    kvf::NdArray<double> R({3, 3});
    for (int c = 0; c < 3; ++c) {
      // A is indexed [row][col]; s is the squared length of column c over the first three rows.
      const double s = A[0][c] * A[0][c] + A[1][c] * A[1][c] + A[2][c] * A[2][c];
      // A zero column gives a zero column in R instead of a division by zero.
      const double f = s > 0 ? 1.0 / std::sqrt(s) : 0.0;
      // R is row-major, so element (r, c) is at 3*r+c. Column (2, 0, 0) gives s = 4, f = 0.5 and
      // (1, 0, 0). Each column is only scaled; the columns are not orthogonalized against each
      // other.
      for (int r = 0; r < 3; ++r) R.data[3 * r + c] = A[r][c] * f;
    }
    return to_numpy(std::move(R));
  });
}

// The detour through void(*)(void) lets a three-argument keyword function be stored as PyCFunction
// without a function-cast warning. The macro expands to two initializers, the pointer and the
// flags.
#define TQ_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f)), METH_VARARGS | METH_KEYWORDS

// The table ends with a null sentinel row. Each docstring opens with "name(sig)\n--\n\n", the
// CPython form from which inspect reads the signature.
PyMethodDef kLibMethods[] = {
    {"version", py_version, METH_NOARGS, "version()\n--\n\nThe engine's version text."},
    {"dti_fit_restore", TQ_KW(py_dti_fit_restore),
     "dti_fit_restore(data, bvals, bvecs, mask, *, b0_threshold=50.0, max_iter=50, tol=1e-6, "
     "outlier_threshold=0.04, min_signal=1e-6, diagnostics=False, n_threads=None)\n--\n\n"
     "RESTORE tensor fit. Returns `fa, md, s0, outlier_fraction (X,Y,Z)`, `tensor (X,Y,Z,6)` as\n"
     "Dxx, Dxy, Dxz, Dyy, Dyz, Dzz and `principal_dir (X,Y,Z,3)`; with `diagnostics` also\n"
     "`iterations` and `converged`."},
    {"b0_mask", TQ_KW(py_b0_mask),
     "b0_mask(data, bvals, *, b0_threshold=50.0)\n--\n\nThe fallback brain mask: mean b=0 above 1% of its maximum."},
    {"affine_rotation", TQ_KW(py_affine_rotation),
     "affine_rotation(affine)\n--\n\nUnit 3\u00d73 rotation of an affine (columns normalized), the matrix the CLI\n"
     "uses to rotate image-axis bvecs into world RAS."},
    {nullptr, nullptr, 0, nullptr}};

// m_size of -1 means the module keeps no per-module state.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_taloqen", nullptr, -1, kLibMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__taloqen(void) {
  PyObject* m = PyModule_Create(&kModule);
  if (!m) return nullptr;
  // The model functions are added after the lib table, so their order follows it. If either step
  // fails, the only module reference is dropped and the import fails.
  if (!init_boundary(m) || !models::register_functions(m)) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
