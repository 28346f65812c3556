// The extension module _taloqen: its one function table, in registration order, and its
// initialisation. Each row's docstring follows from its signature.
#include <string>
#include <vector>

#include "python/src/api/coherence.hpp"
#include "python/src/api/dti.hpp"
#include "python/src/api/export.hpp"
#include "python/src/api/multitissue.hpp"
#include "python/src/api/qc.hpp"
#include "python/src/api/shore.hpp"
#include "python/src/api/utility.hpp"
#include "python/src/boundary/errors.hpp"
#include "python/src/boundary/results.hpp"

namespace tqpy {
namespace {

// Functions are registered in the order of this array, and each entry supplies a signature and an
// impl.
const Function* const kFunctions[] = {
    &api::version,
    &api::qc_assess,
    &api::qc_neighboring_dwi_correlation,
    &api::qc_dwi_contrast_ratio,
    &api::qc_outlier_slices,
    &api::qc_fixel_coherence,
    &api::qc_columns,
    &api::qc_neighbor_pairs,
    &api::qc_contrast_pairs,
    &api::dti_fit_restore,
    &api::b0_mask,
    &api::affine_rotation,
    &api::shore_fit,
    &api::shore_odf_sh,
    &api::shore_predict,
    &api::shore_microstructure,
    &api::shore_export,
    &api::response_from_text,
    &api::response_to_text,
    &api::estimate_responses,
    &api::ss3t_fit,
    &api::mtnormalise,
    &api::ss3t_export,
};

// m_methods stays null here; PyInit__taloqen fills it in before the module is created.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_taloqen", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

/// Method definitions and their docstrings, built once and kept for the process.
PyMethodDef* method_table() {
  // PyMethodDef stores raw char pointers, so the docstrings live in static storage for the life of
  // the process.
  static std::vector<std::string> docs;
  static std::vector<PyMethodDef> defs;
  // The table is built only on the first call, and later calls return the same table.
  if (defs.empty()) {
    docs.reserve(std::size(kFunctions));
    // All docstrings are pushed before any c_str() is taken, so growing docs cannot invalidate
    // pointers already stored in defs.
    for (const Function* f : kFunctions) docs.push_back(docstring(*f->signature));
    for (std::size_t i = 0; i < std::size(kFunctions); ++i) {
      const Function* f = kFunctions[i];
      defs.push_back({f->signature->name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f->impl)),
                      METH_VARARGS | METH_KEYWORDS, docs[i].c_str()});
    }
    defs.push_back({nullptr, nullptr, 0, nullptr});
  }
  return defs.data();
}

}  // namespace
}  // namespace tqpy

PyMODINIT_FUNC PyInit__taloqen(void) {
  using namespace tqpy;
  // Error and result setup run before the table is built; if either fails, no module is created.
  if (!init_errors() || !init_results()) return nullptr;
  try {
    kModule.m_methods = method_table();
  } catch (...) {
    PyErr_NoMemory();
    return nullptr;
  }
  return PyModule_Create(&kModule);
}
