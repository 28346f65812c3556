#pragma once
// An owned, C-order n-dimensional array: the form in which inputs are held after their one
// copy and in which results are built and handed over without another copy.
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace kvf {

template <class T>
struct NdArray {
  std::vector<std::size_t> shape;
  std::vector<T> data;  // C order, size = product of shape

  NdArray() = default;
  /// Zero-initialised array of the given shape.
  explicit NdArray(std::vector<std::size_t> s) : shape(std::move(s)), data(count(shape), T{}) {}

  /// Number of elements; a shape whose product does not fit a machine word is an allocation
  /// size failure (std::length_error), never a silently wrapped count.
  static std::size_t count(const std::vector<std::size_t>& s) {
    std::size_t n = 1;
    for (std::size_t d : s)
      if (__builtin_mul_overflow(n, d, &n)) throw std::length_error("array shape too large to hold");
    return n;
  }
  std::size_t size() const { return data.size(); }
  std::size_t ndim() const { return shape.size(); }
  std::size_t dim(std::size_t axis) const { return shape[axis]; }
  T* ptr() { return data.data(); }
  const T* ptr() const { return data.data(); }
};

}  // namespace kvf
