/*
 * Drives calls from a declared parameter table. text_signature and docstring render the table in
 * the form CPython's introspection reads. The Args constructor binds positional and keyword
 * arguments to parameters, with arity errors worded like the interpreter's. It then checks that
 * every required parameter is present. Finally it converts each value in declaration order, with
 * convert for given ones and default_value for absent ones. The variant alternative chosen in both
 * paths must be the one the matching accessor takes.
 */
#include "python/src/boundary/signature.hpp"

#include <charconv>

#include "kvf/base/message.hpp"
#include "python/src/boundary/argument_kinds.hpp"

namespace tqpy {

// Emits "*, " once, before the first keyword-only parameter, and shows each default literally:
// parameters a and keyword-only n_threads give "f(a, *, n_threads=None)".
std::string text_signature(const Signature& sig) {
  std::string out = kvf::message("{}(", sig.name);
  bool first = true, star = false;
  for (const Param& p : sig.params) {
    if (!first) out += ", ";
    first = false;
    if (p.keyword_only && !star) {
      out += "*, ";
      star = true;
    }
    out += p.default_ ? kvf::message("{}={}", p.name, p.default_) : std::string(p.name);
  }
  return out + ")";
}

// The "name(...)\n--\n\n" prefix is the layout from which CPython fills __text_signature__ for
// builtins.
std::string docstring(const Signature& sig) {
  return kvf::message("{}\n--\n\n{}", text_signature(sig), sig.description);
}

namespace {

[[noreturn]] void signature_error(const std::string& text) { raise(PyExc_TypeError, text); }

// The whole text must parse; a malformed default is a table mistake and fails the assertion.
double default_real(std::string_view text) {
  double v = 0.0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  KVF_ASSERT(res.ec == std::errc() && res.ptr == text.data() + text.size(), "malformed real default");
  return v;
}

unsigned long long default_integer(std::string_view text) {
  unsigned long long v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  KVF_ASSERT(res.ec == std::errc() && res.ptr == text.data() + text.size(), "malformed integer default");
  return v;
}

/// The value of an absent argument, from the default as the text signature shows it.
Args::Value default_value(const Param& p) {
  // Elided defaults ("...") carry their real text in `value`.
  const std::string_view d = p.value ? p.value : p.default_;
  const bool none = d == "None";
  switch (p.kind) {
    // A mask's default is always absent, whatever text it shows.
    case Kind::Mask: return std::optional<kvf::NdArray<std::uint8_t>>();
    case Kind::Real:
      if (none) return std::optional<double>();
      // Nullable reals stay optional even with a numeric default, so opt_real reads both given and
      // absent values.
      if (p.nullable) return std::optional<double>(default_real(d));
      return default_real(d);
    case Kind::Count:
      if (none) return std::optional<std::uint32_t>();
      // The parsed value is narrowed to 32 bits without a range check.
      return static_cast<std::uint32_t>(default_integer(d));
    case Kind::Size: return static_cast<std::size_t>(default_integer(d));
    // Always nullopt: well_formed admits only a None default for n_threads.
    case Kind::Threads: return std::optional<std::size_t>();
    case Kind::Flag:
      KVF_ASSERT(d == "True" || d == "False", "malformed flag default");
      return d == "True";
    case Kind::Text:
      if (none) return std::optional<std::string>();
      // The default must be double-quoted; the quotes are stripped, so "abc" yields abc.
      KVF_ASSERT(d.size() >= 2 && d.front() == '"' && d.back() == '"', "malformed text default");
      return std::string(d.substr(1, d.size() - 2));
    case Kind::Object:
      KVF_ASSERT(none, "an object's default is None");
      return static_cast<PyObject*>(nullptr);
    case Kind::Float32Array:
      if (none) return std::optional<kvf::NdArray<float>>();
      // Float32 arrays with a default other than None fall through to the assertion.
      break;
    case Kind::Float32Maps: return std::vector<std::pair<std::string, kvf::NdArray<float>>>();
    case Kind::Float32InPlace:
    case Kind::Float64Array:
    case Kind::Path: break;
  }
  KVF_ASSERT(false, "arrays and paths have no default but None");
  return {};
}

/// A given argument, converted by its kind; None is accepted where the default is None.
Args::Value convert(const Param& p, PyObject* obj) {
  // When None is allowed, both the None and value cases produce the optional alternative, matching
  // the opt_ accessor; otherwise the plain one.
  const bool none_ok = is_none(p.default_) || p.nullable;
  switch (p.kind) {
    case Kind::Float32Array:
      if (none_ok) {
        if (obj == Py_None) return std::optional<kvf::NdArray<float>>();
        return std::optional<kvf::NdArray<float>>(arg_f32(obj, p.name, p.ndim));
      }
      return arg_f32(obj, p.name, p.ndim);
    // In-place and float64 arrays never accept None.
    case Kind::Float32InPlace: return arg_f32_in_place(obj, p.name, p.ndim);
    case Kind::Float64Array: return arg_f64(obj, p.name, p.ndim);
    case Kind::Mask:
      if (none_ok) {
        if (obj == Py_None) return std::optional<kvf::NdArray<std::uint8_t>>();
        return std::optional<kvf::NdArray<std::uint8_t>>(arg_mask(obj, p.name));
      }
      return arg_mask(obj, p.name);
    case Kind::Real:
      if (none_ok) {
        if (obj == Py_None) return std::optional<double>();
        return std::optional<double>(arg_real(obj, p.name));
      }
      return arg_real(obj, p.name);
    case Kind::Count:
      if (none_ok) {
        if (obj == Py_None) return std::optional<std::uint32_t>();
        return std::optional<std::uint32_t>(arg_u32(obj, p.name));
      }
      return arg_u32(obj, p.name);
    case Kind::Size: return arg_usize(obj, p.name);
    case Kind::Threads:
      // n_threads takes None regardless of its table entry.
      if (obj == Py_None) return std::optional<std::size_t>();
      return std::optional<std::size_t>(arg_usize(obj, p.name));
    case Kind::Flag: return arg_flag(obj, p.name);
    case Kind::Text:
      if (none_ok) {
        if (obj == Py_None) return std::optional<std::string>();
        return std::optional<std::string>(arg_str(obj, p.name));
      }
      return arg_str(obj, p.name);
    case Kind::Path: return arg_path(obj, p.name);
    case Kind::Float32Maps:
      // None for maps yields an empty list of pairs.
      if (obj == Py_None) return std::vector<std::pair<std::string, kvf::NdArray<float>>>();
      return arg_f32_maps(obj, p.name);
    case Kind::Object:
      // Non-None objects are passed through unchecked as borrowed references; the function body
      // validates them.
      if (none_ok && obj == Py_None) return static_cast<PyObject*>(nullptr);
      return obj;
  }
  KVF_ASSERT(false, "unknown argument kind");
  return {};
}

}  // namespace

Args::Args(const Signature& sig, PyObject* args, PyObject* kwargs) : sig_(sig) {
  const std::size_t n = sig.params.size();
  std::size_t n_positional = 0;
  while (n_positional < n && !sig.params[n_positional].keyword_only) ++n_positional;

  // Borrowed from the args tuple and kwargs dict, valid for the duration of the call.
  std::vector<PyObject*> given(n, nullptr);  // borrowed
  // A NULL args tuple counts as zero positional arguments.
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (nargs < 0) throw PyErrSet{};
  if (static_cast<std::size_t>(nargs) > n_positional) {
    // Worded as the interpreter words it for a function without parameters.
    if (n == 0) signature_error(kvf::message("_taloqen.{}() takes no arguments ({} given)", sig.name, nargs));
    signature_error(kvf::message("{}() takes at most {} positional argument{} ({} given)", sig.name, n_positional,
                                 n_positional == 1 ? "" : "s", nargs));
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) given[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);

  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    // PyDict_Next yields borrowed keys and values; non-str keys are refused first.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) signature_error("keywords must be strings");
      Py_ssize_t len = 0;
      const char* k = PyUnicode_AsUTF8AndSize(key, &len);
      if (!k) throw PyErrSet{};
      const std::string_view name(k, static_cast<std::size_t>(len));
      std::size_t i = 0;
      while (i < n && name != sig.params[i].name) ++i;
      if (i == n) {
        if (n == 0) signature_error(kvf::message("_taloqen.{}() takes no keyword arguments", sig.name));
        signature_error(kvf::message("'{}' is an invalid keyword argument for {}()", name, sig.name));
      }
      // Dict keys are unique, so a filled slot here can only have come from a positional argument.
      if (given[i])
        signature_error(kvf::message("argument for {}() given by name ('{}') and position ({})", sig.name, name,
                                     i + 1));
      given[i] = value;
    }
  }
  // Missing required arguments are reported before any conversion, so they take precedence over a
  // wrongly typed earlier argument.
  for (std::size_t i = 0; i < n; ++i)
    if (!given[i] && !sig.params[i].default_)
      signature_error(
          kvf::message("{}() missing required argument '{}' (pos {})", sig.name, sig.params[i].name, i + 1));

  values_.reserve(n);
  // The first conversion that throws stops the loop; values converted so far are destroyed with
  // the Args.
  for (std::size_t i = 0; i < n; ++i)
    values_.push_back(given[i] ? convert(sig.params[i], given[i]) : default_value(sig.params[i]));
}

// Linear lookup by name; the slot index equals the parameter index.
Args::Value& Args::slot(std::string_view name) {
  for (std::size_t i = 0; i < sig_.params.size(); ++i)
    if (name == sig_.params[i].name) return values_[i];
  KVF_ASSERT(false, kvf::message("{}() has no parameter '{}'", sig_.name, name));
  return values_.front();
}

}  // namespace tqpy
