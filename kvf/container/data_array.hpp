#pragma once
// The bytes of one stored array (`MmapBacking`) and a named array's content (`DataArray`):
// rows × `ncols` elements of one DType, row-major, little-endian, no header of its own.
//
// A backing shares ownership of whatever holds the bytes: a vector moved in (so a result
// buffer becomes an array without another copy), a private copy, or a read-only mapping of a
// file. Copies of a backing share the same immutable bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kvf/container/dtype.hpp"
#include "kvf/container/typed_view.hpp"

namespace kvf {

class MmapBacking {
 public:
  enum class Kind : std::uint8_t { Owned, MappedFile, MappedEmpty };

  MmapBacking() = default;

  /// A private copy of `bytes`.
  static MmapBacking copy_of(std::span<const std::byte> bytes);

  /// Takes over `values` without copying them.
  template <class T>
  static MmapBacking from_vector(std::vector<T>&& values) {
    auto holder = std::make_shared<std::vector<T>>(std::move(values));
    MmapBacking b;
    b.data_ = reinterpret_cast<const std::byte*>(holder->data());
    b.size_ = holder->size() * sizeof(T);
    b.owner_ = std::move(holder);
    return b;
  }

  /// Maps `path` read-only (an empty file gets an empty backing without a mapping). Fails
  /// with `FileNotFound` when the path does not exist, `Io` otherwise.
  static MmapBacking map_file(const std::filesystem::path& path);

  std::span<const std::byte> bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  Kind kind() const { return kind_; }

 private:
  std::shared_ptr<const void> owner_;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  Kind kind_ = Kind::Owned;
};

struct DataArray {
  MmapBacking bytes;
  std::uint64_t ncols = 0;
  DType dtype = DType::Float32;

  /// Wraps `values` (rows × `ncols` elements) without copying them.
  template <class T>
  static DataArray from_vector(std::vector<T>&& values, std::uint64_t ncols) {
    return DataArray{MmapBacking::from_vector(std::move(values)), ncols, dtype_of<T>()};
  }

  /// byte length ÷ (`ncols` × element size), rounded down; 0 when `ncols` is 0.
  std::uint64_t nrows() const;

  /// Every element as float32, row-major; int64/uint64 fail with `UnsupportedDtype`.
  std::vector<float> to_f32_vec() const;

  /// The bytes as rows of T; T must be this array's element type.
  template <class T>
  TypedView2D<T> view() const {
    KVF_ASSERT(dtype == dtype_of<T>(), "typed view: element type differs from the array's dtype");
    return TypedView2D<T>::over(bytes.bytes(), static_cast<std::size_t>(ncols));
  }
};

/// The float32 values of a one-column array. `kind` ("DPV"/"DPF") and `name` only label the
/// messages: `InvalidArgument` for more than one column, `UnsupportedDtype` for 64-bit integers.
std::vector<float> read_scalar_array_as_f32(const DataArray& array, std::string_view kind, std::string_view name);

/// IEEE binary16 bits to float (exact).
float half_to_float(std::uint16_t bits);

}  // namespace kvf
