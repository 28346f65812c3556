#pragma once
// One converter per argument kind. Each knows its parameter's name, so a failure reads
// "argument 'data': …" (TypeError, or OverflowError for an integer out of range). Arrays are
// accepted in any memory layout and copied once into an owned C-order array (or, for the
// in-place kind, read where they lie when already in C order); there is no dtype or rank
// conversion.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvf/base/ndarray.hpp"
#include "python/src/boundary/python.hpp"

namespace tqpy {

/// A float32 array read where it lies for the length of a call, for inputs large enough that a
/// copy would cost more than the work on them: a C-contiguous, aligned buffer is held (its
/// exporter keeps it alive and at its size until the hold ends) and read in place, while the
/// core runs without the interpreter lock; any other layout is copied once into C order.
/// The caller must not write to the array during the call. Move-only; the hold ends when the
/// value is destroyed, which happens with the interpreter lock held.
class InPlaceF32 {
 public:
  InPlaceF32() = default;
  InPlaceF32(InPlaceF32&& other) noexcept;
  InPlaceF32& operator=(InPlaceF32&& other) noexcept;
  InPlaceF32(const InPlaceF32&) = delete;
  InPlaceF32& operator=(const InPlaceF32&) = delete;
  ~InPlaceF32();

  /// The values in C order (null when there are none).
  const float* data() const { return data_; }
  const std::vector<std::size_t>& shape() const { return shape_; }

 private:
  friend InPlaceF32 arg_f32_in_place(PyObject* obj, const char* name, int ndim);
  void release();

  Py_buffer view_{};
  bool held_ = false;
  kvf::NdArray<float> copy_;
  const float* data_ = nullptr;
  std::vector<std::size_t> shape_;
};

kvf::NdArray<float> arg_f32(PyObject* obj, const char* name, int ndim);
/// As arg_f32, with the same messages, read in place when the layout allows.
InPlaceF32 arg_f32_in_place(PyObject* obj, const char* name, int ndim);
kvf::NdArray<double> arg_f64(PyObject* obj, const char* name, int ndim);
/// A bool (X, Y, Z) array held as 0/1 bytes.
kvf::NdArray<std::uint8_t> arg_mask(PyObject* obj, const char* name);
/// Anything with a float conversion.
double arg_real(PyObject* obj, const char* name);
/// A Python int in 0 … 2³²−1.
std::uint32_t arg_u32(PyObject* obj, const char* name);
/// A Python int in 0 … the largest machine word.
std::size_t arg_usize(PyObject* obj, const char* name);
/// A Python bool or NumPy boolean scalar.
bool arg_flag(PyObject* obj, const char* name);
/// A str, as UTF-8.
std::string arg_str(PyObject* obj, const char* name);
/// A str, bytes or os.PathLike, as the file system's bytes (str encoded as os.fsencode does).
std::string arg_path(PyObject* obj, const char* name);
/// A dict from str to float32 (X, Y, Z) arrays, each copied once; pairs in the dict's order.
std::vector<std::pair<std::string, kvf::NdArray<float>>> arg_f32_maps(PyObject* obj, const char* name);

}  // namespace tqpy
