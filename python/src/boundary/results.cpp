/*
 * Turns core results into Python objects in two ways. JSON values are converted recursively into
 * None, bool, int, float, str, list and dict. NdArrays are handed to NumPy without a copy: their
 * data vector moves into a heap-allocated Storage. A private heap type's instance owns that
 * Storage and lends it through the buffer protocol. numpy.asarray then keeps that owner alive
 * through the view's `obj` reference. init_results must have created the owner type before any
 * to_numpy call.
 */
#include "python/src/boundary/results.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "core/error.hpp"

namespace tqpy {

// ---------------------------------------------------------------------------------------
PyObject* json_to_py(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  // Each case returns a new reference or throws PyErrSet when a CPython call failed; arrays and
  // objects recurse, and their Ref holders free a half-built container if an element throws.
  switch (v.type()) {
    case T::null: return Py_NewRef(Py_None);
    case T::boolean: return PyBool_FromLong(v.get<bool>() ? 1 : 0);
    case T::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // Unsigned values above INT64_MAX become a float, so 2^64-1 arrives as 1.8446744073709552e19
      // and loses its exact value.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return check(PyFloat_FromDouble(static_cast<double>(u)));
      return check(PyLong_FromUnsignedLongLong(u));
    }
    case T::number_integer: return check(PyLong_FromLongLong(v.get<std::int64_t>()));
    case T::number_float: {
      const double d = v.get<double>();
      // NaN and the infinities become None rather than a float.
      return std::isfinite(d) ? check(PyFloat_FromDouble(d)) : Py_NewRef(Py_None);
    }
    case T::string: {
      const auto& s = v.get_ref<const std::string&>();
      return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    }
    case T::array: {
      Ref list(check(PyList_New(0)));
      for (const auto& e : v) {
        Ref item(json_to_py(e));
        if (PyList_Append(list.p, item.p) != 0) throw PyErrSet{};
      }
      return list.release();
    }
    case T::object: {
      // nlohmann::json keeps object keys in a std::map: ascending byte order.
      Ref dict(check(PyDict_New()));
      for (auto it = v.begin(); it != v.end(); ++it) {
        Ref item(json_to_py(it.value()));
        // The value is converted before the key, and the key is decoded with "replace", so invalid
        // UTF-8 bytes become U+FFFD instead of failing the whole record.
        Ref key(check(PyUnicode_DecodeUTF8(it.key().data(), static_cast<Py_ssize_t>(it.key().size()), "replace")));
        if (PyDict_SetItem(dict.p, key.p, item.p) != 0) throw PyErrSet{};
      }
      return dict.release();
    }
    // Remaining JSON value types have no Python mapping here and fail the record.
    default: throw taloqen::TaloqenError::other("a record could not be converted to Python");
  }
}

PyObject* to_py_dict(const nlohmann::json& record) {
  // Only objects pass; an array or scalar record is refused before any conversion.
  if (!record.is_object()) throw taloqen::TaloqenError::other("a record did not serialise to a JSON object");
  return json_to_py(record);
}

// ---------------------------------------------------------------------------------------
// Owner of a result buffer: NumPy views it through the buffer protocol, so no copy is made.
namespace {

// Created once by init_results; to_numpy_as uses it without checking, so initialisation must come
// first.
PyObject* g_owner_type = nullptr;  // heap type that lends an owned buffer to NumPy

// Type-erased description of a lent buffer: `data` points into the derived TypedStorage's vector,
// and the virtual destructor lets owner_dealloc free that vector through a base pointer.
struct Storage {
  virtual ~Storage() = default;
  void* data = nullptr;
  Py_ssize_t itemsize = 0;
  const char* format = nullptr;
  std::vector<Py_ssize_t> shape, strides;
};

template <class T>
struct TypedStorage : Storage {
  std::vector<T> values;
};

struct OwnerObject {
  PyObject_HEAD
  Storage* storage;
};

// Fills every view from the storage and never fails; shape and strides point into the storage,
// which lives while the view's reference to the owner does.
int owner_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  Storage* s = reinterpret_cast<OwnerObject*>(self)->storage;
  static double empty_slot = 0;
  // A moved-from or empty vector may have a null data pointer; a static slot keeps buf non-null.
  view->buf = s->data ? s->data : &empty_slot;
  // Every view holds a new reference to the owner, which PyBuffer_Release drops, so the storage
  // outlives the NumPy array built on it.
  view->obj = Py_NewRef(self);
  Py_ssize_t len = s->itemsize;
  // len is itemsize times every extent: float (2, 3) gives 4 × 2 × 3 = 24 bytes, and any zero
  // extent gives 0.
  for (Py_ssize_t d : s->shape) len *= d;
  view->len = len;
  view->readonly = 0;
  view->itemsize = s->itemsize;
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(s->format) : nullptr;
  view->ndim = static_cast<int>(s->shape.size());
  view->shape = (flags & PyBUF_ND) ? s->shape.data() : nullptr;
  // PyBUF_STRIDES includes the ND bit, so all its bits must be present before strides are lent.
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? s->strides.data() : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

// Views need no per-view cleanup; the storage is freed only when the owner is deallocated.
void owner_releasebuffer(PyObject*, Py_buffer*) {}

// Frees the storage, then the object through its type's tp_free, then drops the reference each
// heap-type instance holds on its type.
void owner_dealloc(PyObject* self) {
  delete reinterpret_cast<OwnerObject*>(self)->storage;
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyType_Slot kOwnerSlots[] = {{Py_bf_getbuffer, reinterpret_cast<void*>(owner_getbuffer)},
                             {Py_bf_releasebuffer, reinterpret_cast<void*>(owner_releasebuffer)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
                             {0, nullptr}};
// Fixed-size objects with default flags: no GC support and no subclassing.
PyType_Spec kOwnerSpec = {"_taloqen._ResultBuffer", sizeof(OwnerObject), 0, Py_TPFLAGS_DEFAULT, kOwnerSlots};

// Maps an element type to its one-character buffer format; any other type fails at compile time.
template <class T>
constexpr const char* format_of() {
  if constexpr (std::is_same_v<T, float>) return "f";
  else if constexpr (std::is_same_v<T, double>) return "d";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "I";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "B";
  else static_assert(sizeof(T) == 0, "unsupported element type");
}

}  // namespace

// Idempotent; returns false with the Python error from PyType_FromSpec left set.
bool init_results() {
  if (!g_owner_type) {
    g_owner_type = PyType_FromSpec(&kOwnerSpec);
    if (!g_owner_type) return false;
  }
  return true;
}

template <class T>
PyObject* to_numpy(kvf::NdArray<T>&& a) {
  return to_numpy_as(std::move(a), format_of<T>());
}

// The bytes are lent unchanged under format "?", so they must already be 0 or 1.
PyObject* to_numpy_bool(kvf::NdArray<std::uint8_t>&& a) { return to_numpy_as(std::move(a), "?"); }

template <class T>
PyObject* to_numpy_as(kvf::NdArray<T>&& a, const char* format) {
  // The unique_ptr frees the storage if anything throws before the owner takes it.
  auto* st = new TypedStorage<T>();
  std::unique_ptr<Storage> guard_storage(st);
  // The data vector is moved out of `a`; the shape is copied.
  st->values = std::move(a.data);
  st->data = st->values.data();
  st->itemsize = sizeof(T);
  st->format = format;
  st->shape.assign(a.shape.begin(), a.shape.end());
  st->strides.resize(st->shape.size());
  // C-order strides from the last axis outward: float (2, 3, 4) gives strides (48, 16, 4).
  Py_ssize_t stride = sizeof(T);
  for (std::size_t d = st->shape.size(); d-- > 0;) {
    st->strides[d] = stride;
    stride *= st->shape[d];
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(g_owner_type), Py_tp_alloc));
  // A null result is turned into PyErrSet; the Python error is already set.
  Ref owner(alloc(reinterpret_cast<PyTypeObject*>(g_owner_type), 0));
  if (!owner) throw PyErrSet{};
  // From here the owner's dealloc frees the storage, and this Ref's reference is dropped on
  // return, leaving the array's view as the owner's keeper.
  reinterpret_cast<OwnerObject*>(owner.p)->storage = guard_storage.release();
  // numpy is looked up on each call; asarray's result is the new reference returned.
  Ref numpy(check(PyImport_ImportModule("numpy")));
  return check(PyObject_CallMethod(numpy.p, "asarray", "O", owner.p));
}

template <class T>
void put(PyObject* dict, const char* key, kvf::NdArray<T>&& a) {
  Ref arr(to_numpy(std::move(a)));
  if (PyDict_SetItemString(dict, key, arr.p) != 0) throw PyErrSet{};
}

// `value` is consumed even when storing fails, because the Ref drops it on every path.
void put_object(PyObject* dict, const char* key, PyObject* value) {
  Ref owned(value);
  if (PyDict_SetItemString(dict, key, owned.p) != 0) throw PyErrSet{};
}

// Explicit instantiations: to_numpy for float, double, uint32 and uint8, and put for float, uint32
// and uint8, each pulling in its to_numpy_as.
template PyObject* to_numpy(kvf::NdArray<float>&&);
template PyObject* to_numpy(kvf::NdArray<double>&&);
template PyObject* to_numpy(kvf::NdArray<std::uint32_t>&&);
template PyObject* to_numpy(kvf::NdArray<std::uint8_t>&&);
template void put(PyObject*, const char*, kvf::NdArray<float>&&);
template void put(PyObject*, const char*, kvf::NdArray<std::uint32_t>&&);
template void put(PyObject*, const char*, kvf::NdArray<std::uint8_t>&&);

}  // namespace tqpy
