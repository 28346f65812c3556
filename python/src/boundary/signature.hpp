#pragma once
// Declarative signatures of the module's functions. A function is declared once, as a table of
// its parameters; parsing, the text signature of its docstring and access to the converted
// arguments by name all follow from that table, so adding a parameter cannot shift another.
//
// How to declare a function (positional-or-keyword parameters first, then `kw(...)` ones; every
// keyword-only parameter has a default; a default is written as the text signature shows it):
//
//   constexpr Param kQcPairsParams[] = {
//       f64("bvals", 1), f64("bvecs", 2),           // required, positional or keyword
//       mask("mask", "None"),                        // optional, positional or keyword
//       kw(real("b0_threshold", "50.0")),            // keyword-only, default 50.0
//       kw(threads()),                               // n_threads=None
//   };
//   constexpr Signature kQcPairs{"qc_pairs", kQcPairsParams, "One-paragraph description."};
//   static_assert(well_formed(kQcPairs));
//
//   PyObject* py_qc_pairs(PyObject*, PyObject* args, PyObject* kwargs) {
//     return call(kQcPairs, args, kwargs, [](Args& a) -> PyObject* {
//       auto bvals = a.f64("bvals");                 // arrays are moved out, scalars copied
//       const double thr = a.real("b0_threshold");
//       const auto mask = a.opt_mask("mask");        // None or absent → nullopt
//       ...
//     });
//   }
//   const Function qc_pairs{&kQcPairs, &py_qc_pairs};   // then one row in module.cpp
//
// Arguments are converted in declaration order, and conversion stops at the first failure.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kvf/base/error.hpp"
#include "kvf/base/ndarray.hpp"
#include "python/src/boundary/argument_kinds.hpp"
#include "python/src/boundary/errors.hpp"
#include "python/src/boundary/python.hpp"

namespace tqpy {

/// The argument kinds (see argument_kinds.hpp).
enum class Kind {
  Float32Array,  // signal volumes and maps: float32 of `ndim` dimensions
  Float32InPlace,  // a large float32 series of `ndim` dimensions, read where it lies when in C order
  Float64Array,  // bvals (1-D), bvecs and affines (2-D)
  Mask,          // bool (X, Y, Z); optional with default None
  Real,          // float; optional with default None
  Count,         // unsigned 32-bit
  Size,          // unsigned machine word
  Threads,       // n_threads: None or an unsigned machine word
  Flag,          // bool
  Text,          // str, validated by the core function that interprets it; optional with default None
  Path,          // str, bytes or os.PathLike, as the file system's bytes
  Float32Maps,   // dict from str to float32 (X, Y, Z) arrays; optional with default None
  Object,        // a structured value (dict, tuple, list), converted by the function's own body
};

struct Param {
  const char* name = nullptr;
  Kind kind = Kind::Real;
  int ndim = 0;                     // arrays only
  const char* default_ = nullptr;   // as the text signature shows it; null = required
  bool keyword_only = false;
  bool nullable = false;            // None accepted besides a value (implied by a None default)
  const char* value = nullptr;      // the default's value where the text signature shows "..."
};

/// A float32 array; with the default "None" it is optional (taken with `opt_f32`).
constexpr Param f32(const char* name, int ndim, const char* dflt = nullptr) {
  return {name, Kind::Float32Array, ndim, dflt, false};
}
/// A required float32 array read in place when C-contiguous (taken with `f32_in_place`).
constexpr Param f32_in_place(const char* name, int ndim) { return {name, Kind::Float32InPlace, ndim, nullptr, false}; }
constexpr Param f64(const char* name, int ndim) { return {name, Kind::Float64Array, ndim, nullptr, false}; }
constexpr Param mask(const char* name, const char* dflt = nullptr) { return {name, Kind::Mask, 3, dflt, false}; }
constexpr Param real(const char* name, const char* dflt = nullptr) { return {name, Kind::Real, 0, dflt, false}; }
constexpr Param count(const char* name, const char* dflt = nullptr) { return {name, Kind::Count, 0, dflt, false}; }
constexpr Param size(const char* name, const char* dflt = nullptr) { return {name, Kind::Size, 0, dflt, false}; }
constexpr Param threads() { return {"n_threads", Kind::Threads, 0, "None", false}; }
/// b0_threshold=50.0: taloqen::kDefaultB0Threshold as the text signatures show it.
constexpr Param b0_threshold() { return {"b0_threshold", Kind::Real, 0, "50.0", false}; }
constexpr Param flag(const char* name, const char* dflt = nullptr) { return {name, Kind::Flag, 0, dflt, false}; }
constexpr Param text(const char* name, const char* dflt = nullptr) { return {name, Kind::Text, 0, dflt, false}; }
/// A text whose default `value` the text signature shows elided as "...".
constexpr Param text_elided(const char* name, const char* value) {
  Param p{name, Kind::Text, 0, "...", false};
  p.value = value;
  return p;
}
constexpr Param path(const char* name) { return {name, Kind::Path, 0, nullptr, false}; }
constexpr Param f32_maps(const char* name) { return {name, Kind::Float32Maps, 3, "None", false}; }
/// A real that also takes None (taken with `opt_real`), whose default `value` the text
/// signature shows elided as "...".
constexpr Param real_or_none(const char* name, const char* value) {
  Param p{name, Kind::Real, 0, "...", false};
  p.nullable = true;
  p.value = value;
  return p;
}
/// A dict, tuple or list argument held as a borrowed reference (None only as its default).
constexpr Param object(const char* name, const char* dflt = nullptr) { return {name, Kind::Object, 0, dflt, false}; }
/// Marks a parameter keyword-only (after the `*` of the text signature).
constexpr Param kw(Param p) {
  p.keyword_only = true;
  return p;
}

struct Signature {
  const char* name;
  std::span<const Param> params;
  const char* description;  // the docstring after the text signature
};

constexpr bool is_none(const char* s) { return s && std::string_view(s) == "None"; }

/// Required parameters come before optional ones, keyword-only ones come last and all have
/// defaults, only masks, float32 arrays and maps, reals, counts, texts, objects and n_threads take None, and
/// an elided default
/// ("...") carries its value.
constexpr bool well_formed(const Signature& sig) {
  bool seen_optional = false, seen_keyword = false;
  for (const Param& p : sig.params) {
    if (p.keyword_only) seen_keyword = true;
    else if (seen_keyword) return false;
    if (p.default_ == nullptr) {
      if (seen_optional || p.keyword_only) return false;
    } else {
      seen_optional = true;
      if (is_none(p.default_) && p.kind != Kind::Mask && p.kind != Kind::Real && p.kind != Kind::Threads &&
          p.kind != Kind::Float32Array && p.kind != Kind::Count && p.kind != Kind::Text &&
          p.kind != Kind::Float32Maps && p.kind != Kind::Object)
        return false;
      if (std::string_view(p.default_) == "..." &&
          (p.value == nullptr || (p.kind != Kind::Real && p.kind != Kind::Text)))
        return false;
      if (p.kind == Kind::Threads && !is_none(p.default_)) return false;
    }
  }
  return true;
}

/// The text signature, e.g. "b0_mask(data, bvals, *, b0_threshold=50.0)".
std::string text_signature(const Signature& sig);
/// The docstring: text signature, "--", a blank line, then the description.
std::string docstring(const Signature& sig);

/// The converted arguments of one call, taken by parameter name. Asking for a name the
/// signature lacks, or with the accessor of another kind, is an internal error.
class Args {
 public:
  using Value = std::variant<std::monostate, kvf::NdArray<float>, std::optional<kvf::NdArray<float>>, InPlaceF32,
                             kvf::NdArray<double>, kvf::NdArray<std::uint8_t>, std::optional<kvf::NdArray<std::uint8_t>>,
                             double, std::optional<double>, std::uint32_t, std::size_t, std::optional<std::size_t>, bool,
                             std::string, std::optional<std::uint32_t>, std::optional<std::string>,
                             std::vector<std::pair<std::string, kvf::NdArray<float>>>, PyObject*>;

  /// Parses `args`/`kwargs` by the signature and converts every argument in order; raises
  /// TypeError/OverflowError (as PyErrSet) on the first failure.
  Args(const Signature& sig, PyObject* args, PyObject* kwargs);

  kvf::NdArray<float> f32(std::string_view name) { return take<kvf::NdArray<float>>(name); }
  InPlaceF32 f32_in_place(std::string_view name) { return take<InPlaceF32>(name); }
  std::optional<kvf::NdArray<float>> opt_f32(std::string_view name) {
    return take<std::optional<kvf::NdArray<float>>>(name);
  }
  kvf::NdArray<double> f64(std::string_view name) { return take<kvf::NdArray<double>>(name); }
  kvf::NdArray<std::uint8_t> mask(std::string_view name) { return take<kvf::NdArray<std::uint8_t>>(name); }
  std::optional<kvf::NdArray<std::uint8_t>> opt_mask(std::string_view name) {
    return take<std::optional<kvf::NdArray<std::uint8_t>>>(name);
  }
  double real(std::string_view name) { return take<double>(name); }
  std::optional<double> opt_real(std::string_view name) { return take<std::optional<double>>(name); }
  std::uint32_t count(std::string_view name) { return take<std::uint32_t>(name); }
  std::size_t size(std::string_view name) { return take<std::size_t>(name); }
  std::optional<std::size_t> threads() { return take<std::optional<std::size_t>>("n_threads"); }
  bool flag(std::string_view name) { return take<bool>(name); }
  std::string text(std::string_view name) { return take<std::string>(name); }
  /// The argument as given (borrowed from the call, valid during it); NULL when absent.
  PyObject* object(std::string_view name) { return take<PyObject*>(name); }
  std::optional<std::string> opt_text(std::string_view name) { return take<std::optional<std::string>>(name); }
  std::optional<std::uint32_t> opt_count(std::string_view name) { return take<std::optional<std::uint32_t>>(name); }
  /// A path's bytes, as the file system takes them.
  std::string path(std::string_view name) { return take<std::string>(name); }
  /// (name, map) pairs in the dict's order; empty for None.
  std::vector<std::pair<std::string, kvf::NdArray<float>>> f32_maps(std::string_view name) {
    return take<std::vector<std::pair<std::string, kvf::NdArray<float>>>>(name);
  }

 private:
  Value& slot(std::string_view name);
  template <class T>
  T take(std::string_view name) {
    T* v = std::get_if<T>(&slot(name));
    KVF_ASSERT(v != nullptr, "argument accessed with the accessor of another kind");
    return std::move(*v);
  }

  const Signature& sig_;
  std::vector<Value> values_;
};

/// Parses the call by `sig`, then runs `body(args)` under the error mapping.
template <class Body>
PyObject* call(const Signature& sig, PyObject* args, PyObject* kwargs, Body&& body) {
  return guard([&]() -> PyObject* {
    Args a(sig, args, kwargs);
    return body(a);
  });
}

using Impl = PyObject* (*)(PyObject* self, PyObject* args, PyObject* kwargs);

/// One row of the module's function table.
struct Function {
  const Signature* signature;
  Impl impl;
};

}  // namespace tqpy
