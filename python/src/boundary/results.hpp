#pragma once
// Result hand-off: owned arrays go to NumPy without a copy (a private owner type lends its
// buffer), records become dicts through JSON.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "kvf/base/ndarray.hpp"
#include "python/src/boundary/python.hpp"

namespace tqpy {

/// Creates the private owner type; called once from module initialisation.
bool init_results();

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
/// Stores `value` (a new reference, consumed) in `dict` under `key`.
void put_object(PyObject* dict, const char* key, PyObject* value);

/// JSON value → Python object (objects become dicts with keys in ascending byte order,
/// non-finite numbers None); `to_py_dict` requires an object.
PyObject* json_to_py(const nlohmann::json& value);
PyObject* to_py_dict(const nlohmann::json& record);

}  // namespace tqpy
