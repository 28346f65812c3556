/*
 * Formats numbers, array shapes and quoted texts for messages, with floats in fixed notation and
 * names for NaN and the infinities.
 */
#include "kvf/base/numfmt.hpp"

#include <charconv>
#include <cmath>

namespace kvf {

std::string fmt_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation, shortest digits that round-trip; 1e308 needs ~310 characters.
  char buf[400];
  // Without a precision, to_chars gives the shortest digits that round-trip, so 1.0 prints as "1".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  return s;
}

std::string shape_str(const std::vector<std::size_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes are escaped; every other byte, NUL included, is copied as it is.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace kvf
