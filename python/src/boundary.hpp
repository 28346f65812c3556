#pragma once
// The module boundary: argument conversion, the pool per call, error mapping and result
// hand-off. Nothing here computes; it converts, calls the core and translates.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/acquisition/dwi.hpp"
#include "core/acquisition/gradient_table.hpp"
#include "kvf/base/ndarray.hpp"

namespace tqpy {

/// Thrown when a Python exception is already set; the guard returns NULL.
struct PyErrSet {};

/// A message for ValueError (an error the system detects at the boundary).
struct ValueMsg : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Module-level setup of the private types; called once from PyInit__taloqen.
bool init_boundary(PyObject* module);

// ---- argument conversion: each converter knows its parameter's name ----
kvf::NdArray<float> arg_f32(PyObject* obj, const char* name, int ndim);
kvf::NdArray<double> arg_f64(PyObject* obj, const char* name, int ndim);
kvf::NdArray<std::uint8_t> arg_mask(PyObject* obj, const char* name);
/// `None` or absent → nullopt, else a bool mask.
std::optional<kvf::NdArray<std::uint8_t>> arg_opt_mask(PyObject* obj, const char* name);
double arg_real(PyObject* obj, const char* name, double dflt);
std::optional<double> arg_opt_real(PyObject* obj, const char* name);
std::uint32_t arg_u32(PyObject* obj, const char* name, std::uint32_t dflt);
std::size_t arg_usize(PyObject* obj, const char* name, std::size_t dflt);
std::optional<std::size_t> arg_threads(PyObject* obj, const char* name = "n_threads");
bool arg_flag(PyObject* obj, const char* name, bool dflt);
std::string arg_str(PyObject* obj, const char* name, const char* dflt);

// ---- shared helpers of every model function ----
taloqen::GradientTable gradient_table(kvf::NdArray<double> bvals, const kvf::NdArray<double>& bvecs,
                                      std::optional<double> big_delta, std::optional<double> small_delta,
                                      double b0_threshold);
taloqen::DwiData dwi_data(kvf::NdArray<float> data, kvf::NdArray<std::uint8_t> mask, taloqen::GradientTable table);
/// Row-major 4×4 matrix; "affine must be 4x4, got [..]" otherwise.
std::array<std::array<double, 4>, 4> affine_from(const kvf::NdArray<double>& a);

// ---- running a job with the interpreter lock released ----
void run_impl(std::optional<std::size_t> n_threads, void (*fn)(void*), void* ctx);

/// Runs `job` with the lock released, on a fresh pool of max(n, 1) threads or on the shared pool.
template <class F>
auto run(std::optional<std::size_t> n_threads, F&& job) {
  using R = decltype(job());
  std::optional<R> result;
  auto thunk = [&] { result.emplace(job()); };
  run_impl(
      n_threads, [](void* p) { (*static_cast<decltype(thunk)*>(p))(); }, &thunk);
  return std::move(*result);
}

// ---- results ----
/// Hands an owned array to NumPy without copying (new reference).
template <class T>
PyObject* to_numpy(kvf::NdArray<T>&& a);
/// Same, with an explicit buffer format (used for bool arrays held as bytes).
template <class T>
PyObject* to_numpy_as(kvf::NdArray<T>&& a, const char* format);
/// A 0/1 byte array handed over as a NumPy bool array.
PyObject* to_numpy_bool(kvf::NdArray<std::uint8_t>&& a);
/// Stores `to_numpy(a)` in `dict` under `key`.
template <class T>
void put(PyObject* dict, const char* key, kvf::NdArray<T>&& a);

/// JSON value → Python object (objects become dicts with keys in ascending byte order,
/// non-finite numbers None); `to_py_dict` requires an object.
PyObject* json_to_py(const nlohmann::json& value);
PyObject* to_py_dict(const nlohmann::json& record);

/// Sets the Python error for the exception in flight; every entry point's catch-all.
void set_python_error(std::exception_ptr e);

/// Runs `body` and maps any C++ exception to a Python exception (returns NULL then).
template <class F>
PyObject* guard(F&& body) {
  try {
    return body();
  } catch (...) {
    set_python_error(std::current_exception());
    return nullptr;
  }
}

/// RAII owner of a new reference.
struct Ref {
  PyObject* p = nullptr;
  explicit Ref(PyObject* o = nullptr) : p(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p); }
  PyObject* release() {
    PyObject* o = p;
    p = nullptr;
    return o;
  }
  explicit operator bool() const { return p != nullptr; }
};

/// Throws PyErrSet when `o` is NULL (a Python error is set), else returns it.
inline PyObject* check(PyObject* o) {
  if (!o) throw PyErrSet{};
  return o;
}

}  // namespace tqpy

namespace models {
/// Adds the model functions to the module, after the lib functions.
bool register_functions(PyObject* module);
}  // namespace models
