#pragma once
// One converter per argument kind. Each knows its parameter's name, so a failure reads
// "argument 'data': …" (TypeError, or OverflowError for an integer out of range). Arrays are
// accepted in any memory layout and copied once into an owned C-order array; there is no
// dtype or rank conversion.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvf/base/ndarray.hpp"
#include "python/src/boundary/python.hpp"

namespace tqpy {

kvf::NdArray<float> arg_f32(PyObject* obj, const char* name, int ndim);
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
