// Argument conversion (any memory layout, copied once into C order; no dtype or rank
// conversion), result hand-off without copies, the pool per call and error mapping.
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "core/error.hpp"
#include "kvf/base/numfmt.hpp"
#include "python/src/boundary.hpp"

namespace tqpy {

namespace {

// Created by init_boundary; deriving from BaseException means `except Exception` in Python code
// does not catch internal failures.
PyObject* g_internal_error = nullptr;  // private BaseException subclass, not a module attribute
// Created by init_boundary and read by to_numpy_as without a check.
PyObject* g_owner_type = nullptr;      // heap type that lends an owned buffer to NumPy

// Uses the unqualified type name, falling back to "object" and clearing any error so building a
// message never leaves an exception set.
std::string type_name(PyObject* obj) {
  PyObject* n = PyType_GetName(Py_TYPE(obj));
  if (!n) {
    PyErr_Clear();
    return "object";
  }
  const char* s = PyUnicode_AsUTF8AndSize(n, nullptr);
  std::string out = s ? s : "object";
  Py_DECREF(n);
  if (!s) PyErr_Clear();
  return out;
}

// Produces messages such as "argument 'mask': expected bool, got int".
[[noreturn]] void type_error(const char* name, const std::string& what) {
  PyErr_SetString(PyExc_TypeError, ("argument '" + std::string(name) + "': " + what).c_str());
  throw PyErrSet{};
}

[[noreturn]] void overflow_error(const char* name, const std::string& what) {
  PyErr_SetString(PyExc_OverflowError, ("argument '" + std::string(name) + "': " + what).c_str());
  throw PyErrSet{};
}

/// Element type code of a buffer format string in native byte order, or 0.
char format_code(const char* fmt) {
  // A NULL format means unsigned bytes under the buffer protocol.
  if (!fmt) return 'B';
  if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;  // this module only runs little-endian
  // Only single-character codes count: "<f" gives 'f', while "2f" or a struct format gives 0.
  if (fmt[0] && !fmt[1]) return fmt[0];
  return 0;
}

// Names used only in error messages; 'l' and 'q' both show as int64.
const char* dtype_label(char code) {
  switch (code) {
    case 'f': return "float32";
    case 'd': return "float64";
    case '?': return "bool";
    case 'e': return "float16";
    case 'b': return "int8";
    case 'B': return "uint8";
    case 'h': return "int16";
    case 'H': return "uint16";
    case 'i': return "int32";
    case 'I': return "uint32";
    case 'l': case 'q': return "int64";
    case 'L': case 'Q': return "uint64";
    default: return "non-numeric";
  }
}

// Releases the view only after PyObject_GetBuffer succeeded, marked by `held`.
struct Buffer {
  Py_buffer view{};
  bool held = false;
  ~Buffer() {
    if (held) PyBuffer_Release(&view);
  }
};

/// Copies a buffer of element size `T` with any strides into a C-order NdArray.
template <class T>
kvf::NdArray<T> copy_c_order(const Py_buffer& v) {
  std::vector<std::size_t> shape(static_cast<std::size_t>(v.ndim));
  for (int d = 0; d < v.ndim; ++d) shape[d] = static_cast<std::size_t>(v.shape[d]);
  kvf::NdArray<T> out;
  out.shape = shape;
  const std::size_t total = kvf::NdArray<T>::count(shape);
  out.data.resize(total);
  // No elements: the buffer is not read at all.
  if (total == 0) return out;
  // A C-contiguous source is copied with one memcpy.
  if (PyBuffer_IsContiguous(&v, 'C')) {
    std::memcpy(out.data.data(), v.buf, total * sizeof(T));
    return out;
  }
  // Odometer over all but the last axis; the last axis is walked with its stride.
  const int nd = v.ndim;
  // Counters for every axis but the last; the row pointer is recomputed from them, so negative or
  // zero strides work too.
  std::vector<Py_ssize_t> idx(static_cast<std::size_t>(nd), 0);
  const char* base = static_cast<const char*>(v.buf);
  const Py_ssize_t inner = v.shape[nd - 1], inner_stride = v.strides[nd - 1];
  T* dst = out.data.data();
  while (true) {
    const char* p = base;
    for (int d = 0; d < nd - 1; ++d) p += idx[d] * v.strides[d];
    // Element-wise memcpy copes with a source that is not aligned for T.
    for (Py_ssize_t e = 0; e < inner; ++e) std::memcpy(dst++, p + e * inner_stride, sizeof(T));
    // Advances the counters from the second-to-last axis: shape (2, 3, 4) visits rows (0,0),
    // (0,1), (0,2), (1,0) … six rows of four elements; with one axis the loop ends after a single
    // row.
    int d = nd - 2;
    for (; d >= 0; --d) {
      if (++idx[d] < v.shape[d]) break;
      idx[d] = 0;
    }
    if (d < 0) break;
  }
  return out;
}

template <class T>
kvf::NdArray<T> read_array(PyObject* obj, const char* name, char code, int ndim) {
  // For example "float32 array with 3 dimensions", reused in every failure message below.
  const std::string want = std::string(dtype_label(code)) + " array with " + std::to_string(ndim) +
                           (ndim == 1 ? " dimension" : " dimensions");
  if (!obj || !PyObject_CheckBuffer(obj)) type_error(name, "expected a " + want + ", got " + (obj ? type_name(obj) : "nothing"));
  Buffer b;
  // Asks for a read-only view with strides and format; the exporter's error is replaced by a
  // TypeError naming the argument.
  if (PyObject_GetBuffer(obj, &b.view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    type_error(name, "expected a " + want + ", got " + type_name(obj) + " without a readable buffer");
  }
  b.held = true;
  const char got = format_code(b.view.format);
  // Both the code and the itemsize must match, so no dtype conversion happens: a float64 array
  // passed for float32 fails with "got a float64 array".
  if (got != code || b.view.itemsize != static_cast<Py_ssize_t>(sizeof(T))) {
    type_error(name, "expected a " + want + ", got a " + std::string(dtype_label(got)) + " array");
  }
  // The rank must match exactly; no dimensions are added or dropped.
  if (b.view.ndim != ndim) {
    type_error(name, "expected a " + want + ", got " + std::to_string(b.view.ndim) +
                         (b.view.ndim == 1 ? " dimension" : " dimensions"));
  }
  return copy_c_order<T>(b.view);
}

// Recognises NumPy bool scalars by their type's __module__ and name, without importing numpy.
bool is_numpy_bool(PyObject* obj) {
  PyObject* mod = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__");
  if (!mod) {
    PyErr_Clear();
    return false;
  }
  const char* m = PyUnicode_Check(mod) ? PyUnicode_AsUTF8AndSize(mod, nullptr) : nullptr;
  const bool numpy = m && std::strcmp(m, "numpy") == 0;
  Py_DECREF(mod);
  if (!numpy) return false;
  const std::string n = type_name(obj);
  return n == "bool_" || n == "bool";
}

}  // namespace

// ---------------------------------------------------------------------------------------
kvf::NdArray<float> arg_f32(PyObject* obj, const char* name, int ndim) { return read_array<float>(obj, name, 'f', ndim); }
kvf::NdArray<double> arg_f64(PyObject* obj, const char* name, int ndim) { return read_array<double>(obj, name, 'd', ndim); }

kvf::NdArray<std::uint8_t> arg_mask(PyObject* obj, const char* name) {
  // Masks must be bool buffers of exactly three dimensions.
  kvf::NdArray<std::uint8_t> m = read_array<std::uint8_t>(obj, name, '?', 3);
  // Any nonzero byte becomes 1, so masks hold only 0 and 1, which to_numpy_bool relies on when
  // lending them back.
  for (auto& v : m.data) v = v ? 1 : 0;
  return m;
}

std::optional<kvf::NdArray<std::uint8_t>> arg_opt_mask(PyObject* obj, const char* name) {
  if (!obj || obj == Py_None) return std::nullopt;
  return arg_mask(obj, name);
}

double arg_real(PyObject* obj, const char* name, double dflt) {
  if (!obj) return dflt;
  // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on error, so PyErr_Occurred decides;
  // huge ints raise OverflowError, anything else not convertible a TypeError.
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
    PyErr_Clear();
    if (overflow) overflow_error(name, "number too large for a float");
    type_error(name, "expected a real number, got " + type_name(obj));
  }
  return v;
}

std::optional<double> arg_opt_real(PyObject* obj, const char* name) {
  if (!obj || obj == Py_None) return std::nullopt;
  return arg_real(obj, name, 0.0);
}

namespace {
unsigned long long as_unsigned(PyObject* obj, const char* name, unsigned long long max) {
  // bool is an int subclass, so True passes as 1.
  if (!PyLong_Check(obj)) type_error(name, "expected int, got " + type_name(obj));
  int overflow = 0;
  // On overflow this returns -1 without setting an error; `overflow` gives the sign instead.
  const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    type_error(name, "expected int");
  }
  // Negative values, whether within or beyond long long, are rejected as OverflowError.
  if (overflow < 0 || (overflow == 0 && v < 0)) overflow_error(name, "must be a non-negative integer");
  unsigned long long u;
  // Values above LLONG_MAX are read again as unsigned; above ULLONG_MAX that fails too.
  if (overflow > 0) {
    u = PyLong_AsUnsignedLongLong(obj);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      overflow_error(name, "integer too large, at most " + std::to_string(max));
    }
  } else {
    u = static_cast<unsigned long long>(v);
  }
  // The cap depends on the target: for uint32, 4294967296 fails with "at most 4294967295".
  if (u > max) overflow_error(name, "integer too large, at most " + std::to_string(max));
  return u;
}
}  // namespace

std::uint32_t arg_u32(PyObject* obj, const char* name, std::uint32_t dflt) {
  if (!obj) return dflt;
  return static_cast<std::uint32_t>(as_unsigned(obj, name, std::numeric_limits<std::uint32_t>::max()));
}

std::size_t arg_usize(PyObject* obj, const char* name, std::size_t dflt) {
  if (!obj) return dflt;
  return static_cast<std::size_t>(as_unsigned(obj, name, std::numeric_limits<std::size_t>::max()));
}

std::optional<std::size_t> arg_threads(PyObject* obj, const char* name) {
  if (!obj || obj == Py_None) return std::nullopt;
  // Zero is accepted here; run_impl raises it to one worker.
  return arg_usize(obj, name, 0);
}

bool arg_flag(PyObject* obj, const char* name, bool dflt) {
  if (!obj) return dflt;
  // Only True, False and NumPy bool scalars pass; the int 1 is rejected.
  if (PyBool_Check(obj)) return obj == Py_True;
  if (is_numpy_bool(obj)) {
    const int t = PyObject_IsTrue(obj);
    if (t < 0) throw PyErrSet{};
    return t == 1;
  }
  type_error(name, "expected bool, got " + type_name(obj));
}

std::string arg_str(PyObject* obj, const char* name, const char* dflt) {
  if (!obj) return dflt;
  if (!PyUnicode_Check(obj)) type_error(name, "expected str, got " + type_name(obj));
  Py_ssize_t n = 0;
  // The UTF-8 buffer belongs to the str and is copied out; strings that cannot be encoded, such as
  // ones with lone surrogates, fail.
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) {
    PyErr_Clear();
    type_error(name, "expected a UTF-8 encodable str");
  }
  return std::string(s, static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------------------------------
taloqen::GradientTable gradient_table(kvf::NdArray<double> bvals, const kvf::NdArray<double>& bvecs,
                                      std::optional<double> big_delta, std::optional<double> small_delta,
                                      double b0_threshold) {
  // bvecs must be N rows of three components, checked before the rows are read.
  if (bvecs.shape.size() != 2 || bvecs.shape[1] != 3)
    throw ValueMsg("bvecs must have shape (N, 3), got " + kvf::shape_str(bvecs.shape));
  std::vector<taloqen::Vec3> rows(bvecs.shape[0]);
  for (std::size_t i = 0; i < rows.size(); ++i)
    rows[i] = {bvecs.data[3 * i], bvecs.data[3 * i + 1], bvecs.data[3 * i + 2]};
  // The bvals vector is moved into the table; kDefaultGmax is always passed.
  auto t = taloqen::GradientTable::make(std::move(bvals.data), std::move(rows), big_delta, small_delta,
                                        taloqen::kDefaultGmax);
  // The threshold is set on the finished table rather than passed to make.
  t.b0_threshold = b0_threshold;
  return t;
}

taloqen::DwiData dwi_data(kvf::NdArray<float> data, kvf::NdArray<std::uint8_t> mask, taloqen::GradientTable table) {
  // shape[3] is read directly, so data must already be four-dimensional, with volumes on the last
  // axis.
  if (data.shape[3] != table.size())
    throw ValueMsg("data has " + kvf::num(data.shape[3]) + " volumes but the gradient table has " +
                   kvf::num(table.size()));
  const std::vector<std::size_t> spatial(data.shape.begin(), data.shape.begin() + 3);
  // The mask must equal the first three data extents: data (96, 96, 60, 33) needs mask (96, 96,
  // 60).
  if (mask.shape != spatial)
    throw ValueMsg("mask shape " + kvf::shape_str(mask.shape) + " does not match data spatial shape " +
                   kvf::shape_str(spatial));
  return taloqen::DwiData::from_table(std::move(data), std::move(mask), std::move(table));
}

std::array<std::array<double, 4>, 4> affine_from(const kvf::NdArray<double>& a) {
  if (a.shape != std::vector<std::size_t>{4, 4}) throw ValueMsg("affine must be 4x4, got " + kvf::shape_str(a.shape));
  std::array<std::array<double, 4>, 4> m{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m[r][c] = a.data[4 * r + c];
  return m;
}

// ---------------------------------------------------------------------------------------
PyObject* json_to_py(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  // Same mapping as in the results unit, each case returning a new reference or throwing PyErrSet.
  switch (v.type()) {
    case T::null: return Py_NewRef(Py_None);
    case T::boolean: return PyBool_FromLong(v.get<bool>() ? 1 : 0);
    case T::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // Unsigned values above INT64_MAX lose exactness as floats.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return check(PyFloat_FromDouble(static_cast<double>(u)));
      return check(PyLong_FromUnsignedLongLong(u));
    }
    case T::number_integer: return check(PyLong_FromLongLong(v.get<std::int64_t>()));
    case T::number_float: {
      const double d = v.get<double>();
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
        // PyDict_SetItemString decodes the key strictly as UTF-8, so an invalid key fails with the
        // Python error set.
        if (PyDict_SetItemString(dict.p, it.key().c_str(), item.p) != 0) throw PyErrSet{};
      }
      return dict.release();
    }
    // Other JSON value types are reported as a ValueMsg.
    default: throw ValueMsg("a record could not be converted to Python");
  }
}

PyObject* to_py_dict(const nlohmann::json& record) {
  if (!record.is_object()) throw ValueMsg("a record did not serialise to a JSON object");
  return json_to_py(record);
}

// ---------------------------------------------------------------------------------------
void run_impl(std::optional<std::size_t> n_threads, void (*fn)(void*), void* ctx) {
  // The lock is released first; any exception from the job is captured so the lock is restored
  // before it is rethrown.
  std::exception_ptr failure;
  PyThreadState* state = PyEval_SaveThread();
  try {
    if (n_threads) {
      // More slots than the machine has processors would only make oneTBB warn on stderr.
      const std::size_t hw = static_cast<std::size_t>(std::max(tbb::info::default_concurrency(), 1));
      // The worker count is clamped to [1, processors]: n_threads 0 gives 1, and 64 on an
      // 8-processor machine gives 8.
      const int slots = static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(*n_threads, 1), hw));
      tbb::task_arena arena(slots);
      // Running inside the arena limits oneTBB work started by `fn` to that arena's slots.
      arena.execute([&] { fn(ctx); });
    } else {
      // With None the job runs directly, in whatever arena oneTBB uses by default.
      fn(ctx);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (failure) std::rethrow_exception(failure);
}

// Handler order matters: bad_alloc derives from std::exception, so it must be matched before the
// generic handler.
void set_python_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const PyErrSet&) {
    // A PyErrSet without an error set still raises, as SystemError.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error indicator lost");
  } catch (const taloqen::TaloqenError& err) {
    PyErr_SetString(PyExc_ValueError, err.what());
  } catch (const kvf::KvfError& err) {
    PyErr_SetString(PyExc_ValueError, err.what());
  } catch (const ValueMsg& err) {
    PyErr_SetString(PyExc_ValueError, err.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const kvf::InternalError& err) {
    // Internal failures raise the private BaseException subclass with the exception's message.
    PyErr_SetString(g_internal_error, err.what());
  } catch (const std::exception& err) {
    PyErr_SetString(g_internal_error, err.what());
  } catch (...) {
    PyErr_SetString(g_internal_error, "unknown internal failure");
  }
}

// ---------------------------------------------------------------------------------------
// Owner of a result buffer: NumPy views it through the buffer protocol, so no copy is made.
namespace {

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

int owner_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  Storage* s = reinterpret_cast<OwnerObject*>(self)->storage;
  static double empty_slot = 0;
  // A null data pointer is replaced by a static slot so buf is never null.
  view->buf = s->data ? s->data : &empty_slot;
  // The view's reference keeps the owner and its storage alive until PyBuffer_Release.
  view->obj = Py_NewRef(self);
  Py_ssize_t len = s->itemsize;
  for (Py_ssize_t d : s->shape) len *= d;
  view->len = len;
  view->readonly = 0;
  view->itemsize = s->itemsize;
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(s->format) : nullptr;
  view->ndim = static_cast<int>(s->shape.size());
  view->shape = (flags & PyBUF_ND) ? s->shape.data() : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? s->strides.data() : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

void owner_releasebuffer(PyObject*, Py_buffer*) {}

// Frees the storage, then the object, then the instance's reference on its heap type.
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
PyType_Spec kOwnerSpec = {"_taloqen._ResultBuffer", sizeof(OwnerObject), 0, Py_TPFLAGS_DEFAULT, kOwnerSlots};

template <class T>
constexpr const char* format_of() {
  if constexpr (std::is_same_v<T, float>) return "f";
  else if constexpr (std::is_same_v<T, double>) return "d";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "I";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "B";
  else static_assert(sizeof(T) == 0, "unsupported element type");
}

}  // namespace

// Idempotent; the module argument is unused, and neither object is added to the module.
bool init_boundary(PyObject*) {
  if (!g_internal_error) {
    // Deriving from BaseException keeps internal failures out of ordinary `except Exception`
    // blocks.
    g_internal_error = PyErr_NewException("_taloqen.InternalError", PyExc_BaseException, nullptr);
    if (!g_internal_error) return false;
  }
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

PyObject* to_numpy_bool(kvf::NdArray<std::uint8_t>&& a) { return to_numpy_as(std::move(a), "?"); }

template <class T>
PyObject* to_numpy_as(kvf::NdArray<T>&& a, const char* format) {
  auto* st = new TypedStorage<T>();
  // The unique_ptr frees the storage if owner allocation fails.
  std::unique_ptr<Storage> guard_storage(st);
  st->values = std::move(a.data);
  st->data = st->values.data();
  st->itemsize = sizeof(T);
  st->format = format;
  st->shape.assign(a.shape.begin(), a.shape.end());
  st->strides.resize(st->shape.size());
  Py_ssize_t stride = sizeof(T);
  // Strides from the last axis outward: double (3, 4) gives (32, 8).
  for (std::size_t d = st->shape.size(); d-- > 0;) {
    st->strides[d] = stride;
    stride *= st->shape[d];
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(g_owner_type), Py_tp_alloc));
  Ref owner(alloc(reinterpret_cast<PyTypeObject*>(g_owner_type), 0));
  if (!owner) throw PyErrSet{};
  // After this the owner's dealloc is responsible for freeing the storage.
  reinterpret_cast<OwnerObject*>(owner.p)->storage = guard_storage.release();
  Ref numpy(check(PyImport_ImportModule("numpy")));
  // The array's buffer view keeps the owner alive after this unit's Ref drops it.
  return check(PyObject_CallMethod(numpy.p, "asarray", "O", owner.p));
}

template <class T>
void put(PyObject* dict, const char* key, kvf::NdArray<T>&& a) {
  Ref arr(to_numpy(std::move(a)));
  if (PyDict_SetItemString(dict, key, arr.p) != 0) throw PyErrSet{};
}

template PyObject* to_numpy(kvf::NdArray<float>&&);
template PyObject* to_numpy(kvf::NdArray<double>&&);
template PyObject* to_numpy(kvf::NdArray<std::uint32_t>&&);
template PyObject* to_numpy(kvf::NdArray<std::uint8_t>&&);
template void put(PyObject*, const char*, kvf::NdArray<float>&&);
template void put(PyObject*, const char*, kvf::NdArray<std::uint32_t>&&);
template void put(PyObject*, const char*, kvf::NdArray<std::uint8_t>&&);

}  // namespace tqpy
