#pragma once
// The CPython headers as every boundary unit includes them, and the two small tools for
// holding references and passing a raised Python error up through C++ frames.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tqpy {

/// Thrown when a Python exception is already set; the entry point's guard returns NULL.
struct PyErrSet {};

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
