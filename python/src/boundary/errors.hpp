#pragma once
// Error mapping: no C++ exception crosses into CPython. The system's errors become ValueError
// with their display text, allocation failures (bad_alloc, length_error) MemoryError, broken
// internal invariants and anything unforeseen the private BaseException subclass.
#include <exception>
#include <string_view>

#include "python/src/boundary/python.hpp"

namespace tqpy {

/// Creates the private internal-error type; called once from module initialisation.
bool init_errors();

/// Sets `type` with the whole of `text` (embedded NULs kept; invalid UTF-8 replaced).
void set_error(PyObject* type, std::string_view text);

/// Sets `type` with `text` and throws PyErrSet.
[[noreturn]] void raise(PyObject* type, std::string_view text);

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

}  // namespace tqpy
