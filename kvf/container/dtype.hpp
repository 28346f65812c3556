#pragma once
// Element types of stored arrays. The enumerator order is the type's identity in memory; the
// name is its identity on disk (file names), in headers and in messages.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kvf {

enum class DType : std::uint8_t { Float16, Float32, Float64, Int8, Int16, Int32, Int64, Uint8, Uint16, Uint32, Uint64 };

inline constexpr std::size_t kDTypeCount = 11;

/// "float16", "float32", … as written in file names.
std::string_view dtype_name(DType t);
/// Bytes per element.
std::size_t dtype_size(DType t);
/// The type of a file-name or header name; nothing for an unknown name.
std::optional<DType> dtype_from_name(std::string_view name);

/// The DType of a C++ element type (float16 has no C++ type here and is named explicitly).
template <class T>
constexpr DType dtype_of();
template <> constexpr DType dtype_of<float>() { return DType::Float32; }
template <> constexpr DType dtype_of<double>() { return DType::Float64; }
template <> constexpr DType dtype_of<std::int8_t>() { return DType::Int8; }
template <> constexpr DType dtype_of<std::int16_t>() { return DType::Int16; }
template <> constexpr DType dtype_of<std::int32_t>() { return DType::Int32; }
template <> constexpr DType dtype_of<std::int64_t>() { return DType::Int64; }
template <> constexpr DType dtype_of<std::uint8_t>() { return DType::Uint8; }
template <> constexpr DType dtype_of<std::uint16_t>() { return DType::Uint16; }
template <> constexpr DType dtype_of<std::uint32_t>() { return DType::Uint32; }
template <> constexpr DType dtype_of<std::uint64_t>() { return DType::Uint64; }

}  // namespace kvf
