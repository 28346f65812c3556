/*
 * Derives nibabel-style axis orientations from an affine and applies them to volumes.
 * nibabel_io_orientation normalises the affine's columns, takes the orthogonal polar factor U·Vᵀ
 * and assigns axes greedily. CanonTransform completes that assignment into a permutation.
 * reorient_bytes moves each voxel to its new place, and nibabel_inv_ornt_aff builds the matching
 * index correction, both from the same (axis, flip) pairs.
 */
#include "kvf/sphere/orientation.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include <Eigen/SVD>

#include "kvf/base/error.hpp"

namespace kvf {

Orientation nibabel_io_orientation(const Affine4& affine) {
  Eigen::Matrix3d M;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) M(r, c) = affine[static_cast<std::size_t>(r * 4 + c)];
  }
  for (int c = 0; c < 3; ++c) {
    // The norm is rounded to single precision before dividing; a zero column is divided by 1e-12
    // and stays zero instead of becoming NaN.
    const double len = std::max(static_cast<double>(static_cast<float>(M.col(c).norm())), 1e-12);
    M.col(c) /= len;
  }
  Eigen::Matrix3d R = Eigen::Matrix3d::Zero();
  // A non-finite matrix leaves R zero: every input axis then picks output axis 0 unflipped, which
  // from_io_orientation completes into a permutation.
  if (M.allFinite()) {
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(M, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Vector3d S = svd.singularValues();
    // Singular values at or below max × 3 × double epsilon are dropped, so a rank-deficient matrix
    // gives a rank-deficient R.
    const double tol = S.maxCoeff() * 3.0 * 2.220446049250313e-16;
    for (int k = 0; k < 3; ++k) {
      if (S(k) > tol) R += svd.matrixU().col(k) * svd.matrixV().col(k).transpose();
    }
  }
  // Input axes by decreasing largest absolute entry; ties keep the lower axis first.
  std::array<int, 3> order = {0, 1, 2};
  std::array<double, 3> key{};
  for (int c = 0; c < 3; ++c) key[c] = R.col(c).cwiseAbs().maxCoeff();
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key[a] > key[b]; });
  Orientation o = kIdentityOrientation;
  // Each input axis takes the still-free world row with the largest |entry|, the lower row on a
  // tie; zeroing that row keeps later axes off it.
  for (int in : order) {
    int best = 0;
    for (int r = 1; r < 3; ++r) {
      if (std::abs(R(r, in)) > std::abs(R(best, in))) best = r;
    }
    o[2 * in] = static_cast<std::int8_t>(best);
    o[2 * in + 1] = R(best, in) < 0 ? -1 : 1;
    R.row(best).setZero();
  }
  return o;
}

std::vector<std::size_t> reoriented_dims(std::span<const std::size_t> shape, const Orientation& ornt) {
  KVF_ASSERT(shape.size() >= 3, "reorientation needs at least three axes");
  std::vector<std::size_t> out(shape.begin(), shape.end());
  for (int i = 0; i < 3; ++i) {
    const int o = ornt[2 * i];
    KVF_ASSERT(o >= 0 && o < 3, "orientation axis outside 0..2");
    // Example: ornt (1, 1, 0, 1, 2, 1) on shape (4, 5, 6) gives (5, 4, 6).
    out[o] = shape[i];
  }
  return out;
}

Affine4 nibabel_inv_ornt_aff(const Orientation& ornt, std::span<const std::size_t> shape) {
  KVF_ASSERT(shape.size() >= 3, "reorientation needs at least three axes");
  Affine4 P{}, F{};
  P[15] = 1.0;
  F[15] = 1.0;
  for (int i = 0; i < 3; ++i) {
    const int o = ornt[2 * i];
    KVF_ASSERT(o >= 0 && o < 3, "orientation axis outside 0..2");
    const double s = ornt[2 * i + 1];
    P[static_cast<std::size_t>(i * 4 + o)] = 1.0;
    // F flips an input axis about its centre: with c = −(n − 1)/2 and s = −1 the offset is n − 1,
    // so for n = 5 index 0 maps to 4. Unflipped axes get offset 0, and P sends output axis o_i
    // back to input axis i.
    const double c = -(static_cast<double>(shape[i]) - 1.0) / 2.0;
    F[static_cast<std::size_t>(i * 5)] = s;
    F[static_cast<std::size_t>(i * 4 + 3)] = s * c - c;
  }
  return compose_affines(F, P);
}

Affine4 compose_affines(const Affine4& a, const Affine4& b) {
  Affine4 out{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      double s = 0.0;
      for (int k = 0; k < 4; ++k) s += a[static_cast<std::size_t>(r * 4 + k)] * b[static_cast<std::size_t>(k * 4 + c)];
      out[static_cast<std::size_t>(r * 4 + c)] = s;
    }
  }
  return out;
}

CanonTransform CanonTransform::from_io_orientation(const Orientation& io) {
  CanonTransform t;
  std::array<bool, 3> input_taken{}, output_taken{};
  // Output axes are visited in order, and the first unassigned input axis claiming each one wins;
  // later claimants are left for the loop below.
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 3; ++i) {
      if (io[2 * i] == k && !input_taken[i]) {
        t.ornt[2 * i] = static_cast<std::int8_t>(k);
        t.ornt[2 * i + 1] = io[2 * i + 1] < 0 ? -1 : 1;
        input_taken[i] = output_taken[k] = true;
        break;
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (input_taken[i]) continue;
    // Each claim took one input and one output axis, so the free output axes match the unassigned
    // input axes in number and the search always finds one.
    const int k = static_cast<int>(std::find(output_taken.begin(), output_taken.end(), false) - output_taken.begin());
    t.ornt[2 * i] = static_cast<std::int8_t>(k);
    t.ornt[2 * i + 1] = 1;
    output_taken[k] = true;
  }
  return t;
}

void CanonTransform::reorient_bytes(std::span<const std::size_t> shape, std::size_t element_size,
                                    const std::byte* in, std::byte* out) const {
  KVF_ASSERT(shape.size() >= 3, "reorientation needs at least three axes");
  std::size_t unit = element_size;
  // A voxel's trailing channels are contiguous in C order and move together as one block of unit
  // bytes.
  for (std::size_t a = 3; a < shape.size(); ++a) unit *= shape[a];
  const std::size_t n[3] = {shape[0], shape[1], shape[2]};
  const std::size_t total = n[0] * n[1] * n[2] * unit;
  if (total == 0) return;
  if (is_identity()) {
    std::memcpy(out, in, total);
    return;
  }
  const auto odims = reoriented_dims(shape, ornt);
  const std::size_t ostride[3] = {odims[1] * odims[2], odims[2], 1};
  // Per input axis: where index 0 lands and the step per index, in output voxels.
  std::ptrdiff_t base = 0, step[3];
  for (int a = 0; a < 3; ++a) {
    const auto st = static_cast<std::ptrdiff_t>(ostride[ornt[2 * a]]);
    if (ornt[2 * a + 1] < 0) {
      // A flipped axis starts at its far end and steps backward.
      base += static_cast<std::ptrdiff_t>(n[a] - 1) * st;
      step[a] = -st;
    } else {
      step[a] = st;
    }
  }
  const std::byte* src = in;
  for (std::size_t i = 0; i < n[0]; ++i) {
    for (std::size_t j = 0; j < n[1]; ++j) {
      std::ptrdiff_t dst = base + static_cast<std::ptrdiff_t>(i) * step[0] + static_cast<std::ptrdiff_t>(j) * step[1];
      for (std::size_t k = 0; k < n[2]; ++k, dst += step[2], src += unit) {
        std::memcpy(out + static_cast<std::size_t>(dst) * unit, src, unit);
      }
    }
  }
}

}  // namespace kvf
