#pragma once
// A zero-initialised, cache-line aligned array of doubles: the storage of the padded solver
// matrices and per-worker scratch blocks that the vector kernels read with full-width loads.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace taloqen {

class AlignedBuffer {
 public:
  static constexpr std::size_t kAlign = 64;

  AlignedBuffer() = default;
  explicit AlignedBuffer(std::size_t count) { assign_zero(count); }
  AlignedBuffer(const AlignedBuffer& o) : AlignedBuffer(o.size_) {
    if (size_) std::memcpy(data_.get(), o.data_.get(), size_ * sizeof(double));
  }
  AlignedBuffer& operator=(const AlignedBuffer& o) {
    if (this != &o) {
      AlignedBuffer tmp(o);
      *this = std::move(tmp);
    }
    return *this;
  }
  AlignedBuffer(AlignedBuffer&&) noexcept = default;
  AlignedBuffer& operator=(AlignedBuffer&&) noexcept = default;

  /// Replaces the contents by `count` zeros.
  void assign_zero(std::size_t count) {
    const std::size_t bytes = ((count * sizeof(double) + kAlign - 1) / kAlign) * kAlign;
    double* p = nullptr;
    if (bytes) {
      p = static_cast<double*>(std::aligned_alloc(kAlign, bytes));
      if (!p) throw std::bad_alloc();
      std::memset(p, 0, bytes);
    }
    data_.reset(p);
    size_ = count;
  }

  double* data() noexcept { return data_.get(); }
  const double* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  double& operator[](std::size_t i) noexcept { return data_[i]; }
  double operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  struct Free {
    void operator()(double* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<double[], Free> data_;
  std::size_t size_ = 0;
};

/// `n` rounded up to a whole number of 8-double vectors (the padding of every kernel matrix).
constexpr std::size_t pad8(std::size_t n) { return (n + 7) / 8 * 8; }

}  // namespace taloqen
