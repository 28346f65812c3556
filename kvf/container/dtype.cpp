/*
 * Maps each DType to its on-disk name and element size through one table indexed by the enumerator
 * value, and maps a name back to its DType by linear search.
 */
#include "kvf/container/dtype.hpp"

#include <array>

namespace kvf {

namespace {
struct DTypeInfo {
  std::string_view name;
  std::size_t size;
};
// Rows must follow the enumerator order of DType, because the enum value is used directly as the
// index.
constexpr std::array<DTypeInfo, kDTypeCount> kInfo = {{{"float16", 2},
                                                      {"float32", 4},
                                                      {"float64", 8},
                                                      {"int8", 1},
                                                      {"int16", 2},
                                                      {"int32", 4},
                                                      {"int64", 8},
                                                      {"uint8", 1},
                                                      {"uint16", 2},
                                                      {"uint32", 4},
                                                      {"uint64", 8}}};
}  // namespace

std::string_view dtype_name(DType t) { return kInfo[static_cast<std::size_t>(t)].name; }

std::size_t dtype_size(DType t) { return kInfo[static_cast<std::size_t>(t)].size; }

std::optional<DType> dtype_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kDTypeCount; ++i) {
    // The comparison is exact and case-sensitive; the index of the matching row is the DType
    // value.
    if (kInfo[i].name == name) return static_cast<DType>(i);
  }
  return std::nullopt;
}

}  // namespace kvf
