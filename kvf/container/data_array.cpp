/*
 * Backs stored arrays with owned or memory-mapped bytes, and turns array contents into float32.
 * `map_file` opens the file, maps it and closes the descriptor, leaving the mapping owned by a
 * shared pointer whose deleter unmaps it. `nrows` and `to_f32_vec` derive the shape from the byte
 * length and `ncols`. `read_scalar_array_as_f32` checks for one column and a convertible dtype
 * before it converts.
 */
#include "kvf/container/data_array.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvf/base/message.hpp"

namespace kvf {

MmapBacking MmapBacking::copy_of(std::span<const std::byte> bytes) {
  return from_vector(std::vector<std::byte>(bytes.begin(), bytes.end()));
}

MmapBacking MmapBacking::map_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved at once so that a later call cannot overwrite it before the message is built.
    const int err = errno;
    if (err == ENOENT) throw KvfError::of(KvfErrorKind::FileNotFound, path.string());
    throw KvfError::of(KvfErrorKind::Io, message("{}: {}", path.string(), std::strerror(err)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw KvfError::of(KvfErrorKind::Io, message("{}: {}", path.string(), std::strerror(err)));
  }
  MmapBacking b;
  // The system rejects a zero-length mmap, so an empty file gets an unmapped backing with a null
  // pointer and size 0.
  if (st.st_size == 0) {
    ::close(fd);
    b.kind_ = Kind::MappedEmpty;
    return b;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // errno is read before close for the same reason. The mapping stays valid after the descriptor
  // is closed.
  const int err = errno;
  ::close(fd);
  if (p == MAP_FAILED) throw KvfError::of(KvfErrorKind::Io, message("{}: {}", path.string(), std::strerror(err)));
  // Once the last copy of the backing is gone, the deleter unmaps the region using the size
  // captured here.
  b.owner_ = std::shared_ptr<const void>(p, [size](const void* q) { ::munmap(const_cast<void*>(q), size); });
  b.data_ = static_cast<const std::byte*>(p);
  b.size_ = size;
  b.kind_ = Kind::MappedFile;
  return b;
}

std::uint64_t DataArray::nrows() const {
  const std::uint64_t e = dtype_size(dtype);
  // A row wider than any byte count holds no whole row (and must not wrap to zero).
  if (ncols == 0 || ncols > std::numeric_limits<std::uint64_t>::max() / e) return 0;
  // Example: 24 bytes of float32 with ncols 3 give 24 / (3 × 4) = 2 rows. A trailing partial row
  // is not counted.
  return bytes.size() / (ncols * e);
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13);  // inf / NaN, payload kept
  } else if (exp != 0) {
    // For normal numbers the exponent bias moves from 15 to 127, and the 10-bit mantissa fills the
    // top of the 23-bit field. For 0x3C00, exp 15 becomes 127, giving 1.0.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // Subnormal half: normalise into a binary32 normal.
    exp = 113;
    // Each shift moves the leading one toward the hidden-bit position and lowers the exponent.
    // Mantissa 1 shifts 10 times and ends at exp 103, which is 2^-24, the smallest half subnormal.
    while ((mant & 0x400u) == 0) {
      mant <<= 1;
      --exp;
    }
    bits = sign | (exp << 23) | ((mant & 0x3FFu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

namespace {
template <class T>
void widen(std::span<const std::byte> bytes, std::vector<float>& out) {
  const std::size_t n = bytes.size() / sizeof(T);
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    T v;
    // Each element is read with memcpy because the bytes need not be aligned for T.
    std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
    out[i] = static_cast<float>(v);
  }
}
}  // namespace

std::vector<float> DataArray::to_f32_vec() const {
  const std::size_t n = static_cast<std::size_t>(nrows() * ncols);
  // Only whole rows are converted; bytes past nrows × ncols elements are ignored.
  const auto b = bytes.bytes().first(n * dtype_size(dtype));
  std::vector<float> out;
  switch (dtype) {
    case DType::Float16: {
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t h;
        std::memcpy(&h, b.data() + 2 * i, 2);
        out[i] = half_to_float(h);
      }
      break;
    }
    case DType::Float32: widen<float>(b, out); break;
    case DType::Float64: widen<double>(b, out); break;
    case DType::Int8: widen<std::int8_t>(b, out); break;
    case DType::Int16: widen<std::int16_t>(b, out); break;
    case DType::Int32: widen<std::int32_t>(b, out); break;
    case DType::Uint8: widen<std::uint8_t>(b, out); break;
    case DType::Uint16: widen<std::uint16_t>(b, out); break;
    case DType::Uint32: widen<std::uint32_t>(b, out); break;
    case DType::Int64:
    case DType::Uint64:
      throw KvfError::of(KvfErrorKind::UnsupportedDtype,
                         message("cannot convert array with dtype {} to float32", dtype_name(dtype)));
  }
  return out;
}

std::vector<float> read_scalar_array_as_f32(const DataArray& array, std::string_view kind, std::string_view name) {
  if (array.ncols != 1) {
    throw KvfError::of(KvfErrorKind::InvalidArgument,
                       message("{} '{}' has {} columns; expected a scalar field", kind, name, array.ncols));
  }
  // These checks run before to_f32_vec, so the error message can name the array's kind and name.
  if (array.dtype == DType::Int64 || array.dtype == DType::Uint64) {
    throw KvfError::of(KvfErrorKind::UnsupportedDtype,
                       message("{} '{}' uses unsupported scalar dtype {}", kind, name, dtype_name(array.dtype)));
  }
  return array.to_f32_vec();
}

}  // namespace kvf
