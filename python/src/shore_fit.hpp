/*
 * Declares the keyword-taking Python entry point py_shore_fit and its docstring kShoreFitDoc.
 */
#pragma once
#include "python/src/boundary.hpp"

namespace models {
PyObject* py_shore_fit(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kShoreFitDoc[];
}  // namespace models
