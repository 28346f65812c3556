#pragma once
// The file name of a stored array encodes its shape: "{name}.{dtype}" for one column,
// "{name}.{ncols}.{dtype}" otherwise (amplitudes.321.float32, qa.float32).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kvf/container/dtype.hpp"

namespace kvf {

struct KvfFilename {
  std::string name;
  std::uint64_t ncols = 1;
  DType dtype = DType::Float32;

  std::string to_filename() const;
  /// The inverse of `to_filename`; nothing when the name does not end in a dtype.
  static std::optional<KvfFilename> parse(std::string_view filename);
};

}  // namespace kvf
