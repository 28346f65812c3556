#pragma once
// The one number formatter of every message: integers in decimal, floats in the shortest
// form that reads back exactly, never with an exponent, integral values without a point.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace kvf {

std::string fmt_float(double v);

/// Formats an integer or floating-point value for a message.
template <class T>
std::string num(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return fmt_float(static_cast<double>(v));
  } else {
    return std::to_string(v);
  }
}

/// An array shape as "[a, b, c]".
std::string shape_str(const std::vector<std::size_t>& shape);

/// A text in double quotes with quotes and backslashes escaped (rejected keyword values).
std::string quoted(const std::string& s);

}  // namespace kvf
