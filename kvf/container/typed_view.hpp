#pragma once
// A borrowed read-only view of an array's bytes as rows of `ncols` elements of type T. The
// bytes are reinterpreted in place; misaligned or ragged bytes are internal faults.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kvf/base/error.hpp"
#include "kvf/base/message.hpp"

namespace kvf {

template <class T>
class TypedView2D {
 public:
  TypedView2D() = default;

  /// Views `bytes` as rows of `ncols` T. `ncols` must be positive and divide the element count.
  static TypedView2D over(std::span<const std::byte> bytes, std::size_t ncols) {
    KVF_ASSERT(reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) == 0, "typed view: misaligned bytes");
    KVF_ASSERT(bytes.size() % sizeof(T) == 0, "typed view: byte length is not a whole number of elements");
    const std::size_t n = bytes.size() / sizeof(T);
    KVF_ASSERT(ncols > 0 && n % ncols == 0, message("data length {} is not divisible by ncols {}", n, ncols));
    TypedView2D v;
    v.data_ = std::span<const T>(reinterpret_cast<const T*>(bytes.data()), n);
    v.ncols_ = ncols;
    v.nrows_ = n / ncols;
    return v;
  }

  /// The `ncols` elements of row i; i ≥ `nrows` is a bounds fault.
  std::span<const T> row(std::size_t i) const {
    KVF_ASSERT(i < nrows_, message("typed view: row {} out of range for {} rows", i, nrows_));
    return data_.subspan(i * ncols_, ncols_);
  }

  std::span<const T> data() const { return data_; }
  std::size_t nrows() const { return nrows_; }
  std::size_t ncols() const { return ncols_; }

 private:
  std::span<const T> data_;
  std::size_t nrows_ = 0;
  std::size_t ncols_ = 0;
};

}  // namespace kvf
