// Module entry of _taloqen.
#include "python/src/boundary.hpp"

static PyMethodDef kLibMethods[] = {
    {"version", reinterpret_cast<PyCFunction>(+[](PyObject*, PyObject*) -> PyObject* {
       return PyUnicode_FromString("0.2.0");
     }),
     METH_NOARGS, "version()\n--\n\nThe engine's version text."},
    {nullptr, nullptr, 0, nullptr}};

static PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_taloqen", nullptr, -1, kLibMethods,
                              nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__taloqen(void) { return PyModule_Create(&kModule); }
