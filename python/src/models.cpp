// The model functions of _taloqen, added after the lib functions.
#include "python/src/boundary.hpp"

namespace models {

namespace {
PyMethodDef kModelMethods[] = {{nullptr, nullptr, 0, nullptr}};
}  // namespace

bool register_functions(PyObject* module) {
  for (PyMethodDef* def = kModelMethods; def->ml_name; ++def) {
    PyObject* f = PyCFunction_NewEx(def, nullptr, nullptr);
    if (!f) return false;
    if (PyModule_AddObject(module, def->ml_name, f) != 0) {
      Py_DECREF(f);
      return false;
    }
  }
  return true;
}

}  // namespace models
