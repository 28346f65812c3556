/*
 * Turns Python arguments into owned C++ values and raises TypeError or OverflowError with the
 * argument's name when they do not fit. Arrays go through acquire, which takes a read-only strided
 * buffer and checks the element code, item size and rank. copy_c_order then copies the buffer once
 * into C order. arg_f32_in_place instead keeps the buffer hold when the data is already
 * C-contiguous and aligned. The scalar converters check the Python type, clear any error the C API
 * leaves, and raise their own message. Every raising path sets a Python error and throws PyErrSet,
 * so callers must run inside guard.
 */
#include "python/src/boundary/argument_kinds.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "kvf/base/message.hpp"
#include "python/src/boundary/errors.hpp"

namespace tqpy {

namespace {

// Falls back to "object" and clears the error whenever the name cannot be fetched, so the
// TypeError being built is not displaced by a secondary failure.
std::string type_name(PyObject* obj) {
  PyObject* n = PyType_GetName(Py_TYPE(obj));
  if (!n) {
    PyErr_Clear();
    return "object";
  }
  const char* s = PyUnicode_AsUTF8AndSize(n, nullptr);
  // The UTF-8 pointer belongs to n, so it is copied into a std::string before n is released on the
  // next line.
  std::string out = s ? s : "object";
  Py_DECREF(n);
  if (!s) PyErr_Clear();
  return out;
}

[[noreturn]] void type_error(const char* name, const std::string& what) {
  raise(PyExc_TypeError, kvf::message("argument '{}': {}", name, what));
}

[[noreturn]] void overflow_error(const char* name, const std::string& what) {
  raise(PyExc_OverflowError, kvf::message("argument '{}': {}", name, what));
}

// Picks the singular form for one axis, giving "1 dimension" but "3 dimensions".
std::string dimensions(int ndim) { return kvf::message(ndim == 1 ? "{} dimension" : "{} dimensions", ndim); }

/// Element type code of a buffer format string in native byte order, or 0.
char format_code(const char* fmt) {
  // A null format means plain unsigned bytes under the buffer protocol, hence 'B'.
  if (!fmt) return 'B';
  if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;  // this module only runs little-endian
  // Only single-character codes are accepted: "<f" gives 'f', while "2f" or ">f" give 0, which is
  // then reported as "non-numeric".
  if (fmt[0] && !fmt[1]) return fmt[0];
  return 0;
}

// These labels are used only to compose error messages.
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

// The view is released only if it was acquired, so a throw after acquisition, such as a dtype
// mismatch, still ends the hold.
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
  // An array with a zero-length axis keeps its shape but gets no data, and all later paths are
  // skipped.
  if (total == 0) return out;
  // When the source is C-contiguous and suitably aligned for T, it can be read as T directly.
  if (PyBuffer_IsContiguous(&v, 'C') && reinterpret_cast<std::uintptr_t>(v.buf) % alignof(T) == 0) {
    // Built from the source directly: zero-filling first would be a second pass over a large input.
    const T* src = static_cast<const T*>(v.buf);
    out.data.assign(src, src + total);
    return out;
  }
  out.data.resize(total);
  // When the buffer is contiguous but misaligned for T, a byte copy avoids reading T values from a
  // misaligned address.
  if (PyBuffer_IsContiguous(&v, 'C')) {
    std::memcpy(out.data.data(), v.buf, total * sizeof(T));
    return out;
  }
  // Odometer over all but the last axis; the last axis is walked with its stride.
  const int nd = v.ndim;
  std::vector<Py_ssize_t> idx(static_cast<std::size_t>(nd), 0);
  const char* base = static_cast<const char*>(v.buf);
  // Walks the buffer with an odometer. For shape (2, 3, 4), each pass copies 4 elements along the
  // last axis, then advances idx[1] and carries into idx[0], ending after 6 passes. For a 1-D
  // array the carry loop starts at d = -1, so exactly one pass is made.
  const Py_ssize_t inner = v.shape[nd - 1], inner_stride = v.strides[nd - 1];
  T* dst = out.data.data();
  while (true) {
    const char* p = base;
    for (int d = 0; d < nd - 1; ++d) p += idx[d] * v.strides[d];
    // Each element is copied with memcpy because a strided source address may not be aligned for
    // T.
    for (Py_ssize_t e = 0; e < inner; ++e) std::memcpy(dst++, p + e * inner_stride, sizeof(T));
    int d = nd - 2;
    for (; d >= 0; --d) {
      if (++idx[d] < v.shape[d]) break;
      idx[d] = 0;
    }
    if (d < 0) break;
  }
  return out;
}

// Takes the buffer of `obj` into `b`, or raises the TypeError naming the argument.
void acquire(PyObject* obj, const char* name, char code, std::size_t itemsize, int ndim, Buffer& b) {
  // The expected form is built first, for example "float32 array with 4 dimensions", so that every
  // failure message below shares it.
  const std::string want = kvf::message("{} array with {}", dtype_label(code), dimensions(ndim));
  // A null obj means the argument was not given, which is reported as "nothing".
  if (!obj || !PyObject_CheckBuffer(obj))
    type_error(name, kvf::message("expected a {}, got {}", want, obj ? type_name(obj) : "nothing"));
  // PyBUF_RECORDS_RO asks for strides and format without requiring contiguity or writability, so
  // sliced and transposed arrays are accepted here.
  if (PyObject_GetBuffer(obj, &b.view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    type_error(name, kvf::message("expected a {}, got {} without a readable buffer", want, type_name(obj)));
  }
  // held is set right after success, so each type_error below still releases the buffer through
  // Buffer's destructor.
  b.held = true;
  const char got = format_code(b.view.format);
  // Both the code and the item size must match; a matching code with a different item size is
  // rejected as well.
  if (got != code || b.view.itemsize != static_cast<Py_ssize_t>(itemsize)) {
    type_error(name, kvf::message("expected a {}, got a {} array", want, dtype_label(got)));
  }
  if (b.view.ndim != ndim) {
    type_error(name, kvf::message("expected a {}, got {}", want, dimensions(b.view.ndim)));
  }
}

template <class T>
kvf::NdArray<T> read_array(PyObject* obj, const char* name, char code, int ndim) {
  // b outlives the copy, so the buffer memory stays valid until the owned array is complete.
  Buffer b;
  acquire(obj, name, code, sizeof(T), ndim, b);
  return copy_c_order<T>(b.view);
}

bool is_numpy_bool(PyObject* obj) {
  // A NumPy boolean scalar is recognised by its type's __module__ being exactly "numpy" and its
  // type name being "bool_" or "bool"; any lookup failure counts as not a NumPy bool.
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

// The exchanges leave the source with held_ false and data_ null, so its destructor releases
// nothing and the buffer hold passes to the new value.
InPlaceF32::InPlaceF32(InPlaceF32&& other) noexcept
    : view_(other.view_),
      held_(std::exchange(other.held_, false)),
      copy_(std::move(other.copy_)),
      data_(std::exchange(other.data_, nullptr)),
      shape_(std::move(other.shape_)) {}

// The self-move check prevents releasing a hold that is about to be copied back. Otherwise the
// current hold is ended before the other value's hold is taken over.
InPlaceF32& InPlaceF32::operator=(InPlaceF32&& other) noexcept {
  if (this != &other) {
    release();
    view_ = other.view_;
    held_ = std::exchange(other.held_, false);
    copy_ = std::move(other.copy_);
    data_ = std::exchange(other.data_, nullptr);
    shape_ = std::move(other.shape_);
  }
  return *this;
}

InPlaceF32::~InPlaceF32() { release(); }

// Clearing held_ makes a second call do nothing, so an explicit release followed by destruction
// does not release twice.
void InPlaceF32::release() {
  if (held_) PyBuffer_Release(&view_);
  held_ = false;
}

InPlaceF32 arg_f32_in_place(PyObject* obj, const char* name, int ndim) {
  Buffer b;
  acquire(obj, name, 'f', sizeof(float), ndim, b);
  InPlaceF32 out;
  for (int d = 0; d < ndim; ++d) out.shape_.push_back(static_cast<std::size_t>(b.view.shape[d]));
  const std::size_t total = kvf::NdArray<float>::count(out.shape_);
  // An empty array never takes the in-place path; it goes to the copy branch and ends with data_
  // null.
  if (total > 0 && PyBuffer_IsContiguous(&b.view, 'C') &&
      reinterpret_cast<std::uintptr_t>(b.view.buf) % alignof(float) == 0) {
    // The view moves into out, and b.held is cleared so that Buffer's destructor does not end the
    // hold that out now owns.
    out.view_ = b.view;
    out.held_ = true;
    b.held = false;
    out.data_ = static_cast<const float*>(out.view_.buf);
    return out;
  }
  // For a strided or misaligned layout, the data is copied and b releases the buffer when the
  // function returns.
  out.copy_ = copy_c_order<float>(b.view);
  out.data_ = total > 0 ? out.copy_.ptr() : nullptr;
  return out;
}

kvf::NdArray<double> arg_f64(PyObject* obj, const char* name, int ndim) { return read_array<double>(obj, name, 'd', ndim); }

kvf::NdArray<std::uint8_t> arg_mask(PyObject* obj, const char* name) {
  // Expects NumPy's '?' bool format with exactly three axes; each nonzero byte is then stored as
  // 1.
  kvf::NdArray<std::uint8_t> m = read_array<std::uint8_t>(obj, name, '?', 3);
  for (auto& v : m.data) v = v ? 1 : 0;
  return m;
}

double arg_real(PyObject* obj, const char* name) {
  // PyFloat_AsDouble accepts anything with a float conversion. Because -1.0 is a valid result, a
  // failure is detected only through PyErr_Occurred.
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    // An int too large for a double, such as 10**400, becomes OverflowError; any other failure
    // becomes TypeError.
    const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
    PyErr_Clear();
    if (overflow) overflow_error(name, "number too large for a float");
    type_error(name, kvf::message("expected a real number, got {}", type_name(obj)));
  }
  return v;
}

namespace {
unsigned long long as_unsigned(PyObject* obj, const char* name, unsigned long long max) {
  // Python bools are int subclasses, so True and False pass this check as 1 and 0.
  if (!PyLong_Check(obj)) type_error(name, kvf::message("expected int, got {}", type_name(obj)));
  int overflow = 0;
  // overflow is -1 below and +1 above the long long range; in both cases v is -1 with no error
  // set.
  const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    type_error(name, "expected int");
  }
  // Negative values, including those below the long long range, are rejected as OverflowError
  // rather than TypeError.
  if (overflow < 0 || (overflow == 0 && v < 0)) overflow_error(name, "must be a non-negative integer");
  unsigned long long u;
  // Values above LLONG_MAX are retried as unsigned: 2**63 fits, while 2**64 fails and is reported
  // as too large.
  if (overflow > 0) {
    u = PyLong_AsUnsignedLongLong(obj);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      overflow_error(name, kvf::message("integer too large, at most {}", max));
    }
  } else {
    u = static_cast<unsigned long long>(v);
  }
  // For example, arg_u32 given 2**32 raises "integer too large, at most 4294967295".
  if (u > max) overflow_error(name, kvf::message("integer too large, at most {}", max));
  return u;
}
}  // namespace

std::uint32_t arg_u32(PyObject* obj, const char* name) {
  return static_cast<std::uint32_t>(as_unsigned(obj, name, std::numeric_limits<std::uint32_t>::max()));
}

std::size_t arg_usize(PyObject* obj, const char* name) {
  return static_cast<std::size_t>(as_unsigned(obj, name, std::numeric_limits<std::size_t>::max()));
}

bool arg_flag(PyObject* obj, const char* name) {
  // Python bools are singletons, so identity with Py_True decides the value; plain ints such as 1
  // fall through to the TypeError.
  if (PyBool_Check(obj)) return obj == Py_True;
  if (is_numpy_bool(obj)) {
    const int t = PyObject_IsTrue(obj);
    if (t < 0) throw PyErrSet{};
    return t == 1;
  }
  type_error(name, kvf::message("expected bool, got {}", type_name(obj)));
}

std::string arg_str(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) type_error(name, kvf::message("expected str, got {}", type_name(obj)));
  Py_ssize_t n = 0;
  // n is the length in bytes, so embedded NUL characters are kept in the returned string.
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) {
    PyErr_Clear();
    type_error(name, "expected a UTF-8 encodable str");
  }
  return std::string(s, static_cast<std::size_t>(n));
}

}  // namespace tqpy

namespace tqpy {

std::string arg_path(PyObject* obj, const char* name) {
  // PyOS_FSPath returns a new reference to a str or bytes for str, bytes and os.PathLike inputs,
  // and fails for anything else.
  PyObject* fs = PyOS_FSPath(obj);
  if (!fs) {
    PyErr_Clear();
    type_error(name, kvf::message("expected str, bytes or os.PathLike, got {}", type_name(obj)));
  }
  PyObject* bytes = fs;
  if (PyUnicode_Check(fs)) {
    // A str is encoded with the file system's encoding, and the str reference is dropped whether
    // or not the encoding succeeds.
    bytes = PyUnicode_EncodeFSDefault(fs);
    Py_DECREF(fs);
    if (!bytes) {
      PyErr_Clear();
      type_error(name, "path not encodable for the file system");
    }
  }
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(bytes, &data, &n) != 0) {
    Py_DECREF(bytes);
    throw PyErrSet{};
  }
  std::string out(data, static_cast<std::size_t>(n));
  Py_DECREF(bytes);
  // The check runs on the encoded bytes, so a NUL from either a str or a bytes path raises
  // ValueError.
  if (out.find('\0') != std::string::npos) raise(PyExc_ValueError, kvf::message("argument '{}': embedded null byte", name));
  return out;
}

std::vector<std::pair<std::string, kvf::NdArray<float>>> arg_f32_maps(PyObject* obj, const char* name) {
  if (!PyDict_Check(obj)) type_error(name, kvf::message("expected a dict of float32 arrays or None, got {}", type_name(obj)));
  std::vector<std::pair<std::string, kvf::NdArray<float>>> out;
  // A snapshot of the items, so that no buffer exporter can change what is iterated.
  PyObject* items = PyDict_Items(obj);
  if (!items) throw PyErrSet{};
  // The guard drops the items list on every exit, including each throw from a converter inside the
  // loop.
  struct Release {
    PyObject* p;
    ~Release() { Py_DECREF(p); }
  } hold{items};
  const Py_ssize_t n = PyList_Size(items);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The item, key and value are borrowed references that the items list keeps alive.
    PyObject* item = PyList_GetItem(items, i);
    PyObject* key = PyTuple_GetItem(item, 0);
    PyObject* value = PyTuple_GetItem(item, 1);
    if (!key || !value) throw PyErrSet{};
    if (!PyUnicode_Check(key)) type_error(name, kvf::message("expected str keys, got {}", type_name(key)));
    std::string k = arg_str(key, name);
    // Every value must be a float32 array with three axes; a bad value is reported under the
    // dict's argument name, not under its key.
    out.emplace_back(std::move(k), arg_f32(value, name, 3));
  }
  return out;
}

}  // namespace tqpy
