#pragma once
// A zero-initialised, cache-line aligned array of numbers: the storage of the padded solver
// matrices and per-worker scratch blocks that the vector kernels read with full-width loads
// (a load that straddles two cache lines costs two).
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace taloqen {

template <class T>
class AlignedArray {
 public:
  static constexpr std::size_t kAlign = 64;

  AlignedArray() = default;
  explicit AlignedArray(std::size_t count) { assign_zero(count); }
  AlignedArray(const AlignedArray& o) : AlignedArray(o.size_) {
    if (size_) std::memcpy(data_.get(), o.data_.get(), size_ * sizeof(T));
  }
  AlignedArray& operator=(const AlignedArray& o) {
    if (this != &o) {
      AlignedArray tmp(o);
      *this = std::move(tmp);
    }
    return *this;
  }
  AlignedArray(AlignedArray&&) noexcept = default;
  AlignedArray& operator=(AlignedArray&&) noexcept = default;

  /// Replaces the contents by `count` zeros.
  void assign_zero(std::size_t count) {
    const std::size_t bytes = ((count * sizeof(T) + kAlign - 1) / kAlign) * kAlign;
    T* p = nullptr;
    if (bytes) {
      p = static_cast<T*>(std::aligned_alloc(kAlign, bytes));
      if (!p) throw std::bad_alloc();
      std::memset(p, 0, bytes);
    }
    data_.reset(p);
    size_ = count;
  }

  T* data() noexcept { return data_.get(); }
  const T* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  T operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  struct Free {
    void operator()(T* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<T[], Free> data_;
  std::size_t size_ = 0;
};

using AlignedBuffer = AlignedArray<double>;

/// `n` rounded up to a whole number of 8-double vectors (the padding of every kernel matrix).
constexpr std::size_t pad8(std::size_t n) { return (n + 7) / 8 * 8; }

}  // namespace taloqen
