/*
 * Builds stored-array file names of the form name[.ncols].dtype and splits them back into their
 * parts.
 */
#include "kvf/container/filename.hpp"

#include <charconv>

#include "kvf/base/message.hpp"

namespace kvf {

std::string KvfFilename::to_filename() const {
  if (ncols == 1) return message("{}.{}", name, dtype_name(dtype));
  return message("{}.{}.{}", name, ncols, dtype_name(dtype));
}

std::optional<KvfFilename> KvfFilename::parse(std::string_view filename) {
  const auto dot = filename.rfind('.');
  // A leading dot, as in ".float32", leaves no name, so the name is rejected.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const auto dtype = dtype_from_name(filename.substr(dot + 1));
  if (!dtype) return std::nullopt;
  std::string_view stem = filename.substr(0, dot);
  KvfFilename f{std::string(stem), 1, *dtype};
  const auto dot2 = stem.rfind('.');
  if (dot2 != std::string_view::npos && dot2 > 0) {
    std::string_view digits = stem.substr(dot2 + 1);
    std::uint64_t n = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The middle segment counts as ncols only if it is all digits and not 1.
    // "amplitudes.321.float32" gives amplitudes with 321 columns, while "qa.1.float32" keeps the
    // name "qa.1" with one column.
    if (!digits.empty() && res.ec == std::errc() && res.ptr == digits.data() + digits.size() && n != 1) {
      f.name = std::string(stem.substr(0, dot2));
      f.ncols = n;
    }
  }
  return f;
}

}  // namespace kvf
