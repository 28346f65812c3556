#pragma once
// A read-only C-order n-dimensional array owned elsewhere: an NdArray, or a caller's buffer
// that its holder keeps alive and unresized while the view is in use. Lets one pass read a
// large input where it lies instead of after a copy.
#include <cstddef>
#include <utility>
#include <vector>

#include "kvf/base/ndarray.hpp"

namespace kvf {

template <class T>
struct NdView {
  const T* data = nullptr;
  std::vector<std::size_t> shape;

  NdView() = default;
  NdView(const T* d, std::vector<std::size_t> s) : data(d), shape(std::move(s)) {}
  /// Every owned array can be read as a view (the array must outlive it).
  NdView(const NdArray<T>& a) : data(a.ptr()), shape(a.shape) {}

  std::size_t size() const { return NdArray<T>::count(shape); }
  std::size_t ndim() const { return shape.size(); }
  std::size_t dim(std::size_t axis) const { return shape[axis]; }
  const T* ptr() const { return data; }
};

}  // namespace kvf
