#pragma once
// Canonical RAS+ orientation in nibabel's convention: which world axis each voxel axis runs
// along most closely (io_orientation), the affine that maps reoriented voxel indices back to
// the input ones (inv_ornt_aff), and the reorientation of C-order volumes with any number of
// trailing channels per voxel.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kvf/base/error.hpp"

namespace kvf {

/// 4×4 row-major; voxel (i, j, k) maps to A·(i, j, k, 1).
using Affine4 = std::array<double, 16>;

/// (o_0, s_0, o_1, s_1, o_2, s_2): input voxel axis i runs along output axis o_i with flip s_i.
using Orientation = std::array<std::int8_t, 6>;

inline constexpr Orientation kIdentityOrientation = {0, 1, 1, 1, 2, 1};

/// nibabel's io_orientation of the affine's 3×3 part (zooms removed, shear removed by the
/// polar decomposition, axes assigned greedily by largest component).
Orientation nibabel_io_orientation(const Affine4& affine);

/// Output shape: output axis o_i gets the length of input axis i; axes past the third stay.
std::vector<std::size_t> reoriented_dims(std::span<const std::size_t> shape, const Orientation& ornt);

/// The affine mapping output voxel indices back to input voxel indices for `shape`.
Affine4 nibabel_inv_ornt_aff(const Orientation& ornt, std::span<const std::size_t> shape);

/// A·B.
Affine4 compose_affines(const Affine4& a, const Affine4& b);

/// A volume after reorientation: data in C order of `shape`, and its new affine.
template <class T>
struct Reoriented {
  std::vector<T> data;
  std::vector<std::size_t> shape;
  Affine4 affine;
};

struct CanonTransform {
  Orientation ornt = kIdentityOrientation;

  /// From an io_orientation: each output axis k takes the first input axis that claims it
  /// (its flip kept). Orientations of rank-deficient affines, where two input axes claim
  /// the same output axis, are completed into a permutation (unclaimed output axes go to
  /// the unassigned input axes in order, unflipped) so that every voxel has one place.
  static CanonTransform from_io_orientation(const Orientation& io);

  bool is_identity() const { return ornt == kIdentityOrientation; }

  /// Reorients `data` of `shape` (X, Y, Z) or (X, Y, Z, C…), C order, and its affine.
  template <class T>
  Reoriented<T> apply(std::span<const std::size_t> shape, std::span<const T> data, const Affine4& affine) const {
    KVF_ASSERT(shape.size() >= 3, "reorientation needs at least three axes");
    std::size_t n = 1;
    for (std::size_t d : shape) KVF_ASSERT(!__builtin_mul_overflow(n, d, &n), "reorientation: shape too large");
    KVF_ASSERT(n == data.size(), "reorientation: data length differs from the shape");
    Reoriented<T> out{std::vector<T>(data.size()), reoriented_dims(shape, ornt), affine};
    reorient_bytes(shape, sizeof(T), reinterpret_cast<const std::byte*>(data.data()),
                   reinterpret_cast<std::byte*>(out.data.data()));
    if (!is_identity()) out.affine = compose_affines(affine, nibabel_inv_ornt_aff(ornt, shape));
    return out;
  }

  /// The byte-level move behind `apply`: each voxel's trailing elements travel together.
  void reorient_bytes(std::span<const std::size_t> shape, std::size_t element_size, const std::byte* in,
                      std::byte* out) const;
};

}  // namespace kvf
