/*
 * Writes NIfTI-1 and NIfTI-2 images for the MRtrix exports, plus helpers shared with them.
 * flip_for_nifti reverses axes 0 and 1 where they are longer than 1, moving the affine with
 * flipped_affine. fortran_order then reorders C-order data into NIfTI's x-fastest layout. NIfTI-2
 * stores the affine as an sform only; NIfTI-1 stores a qform from nifti_header_for_grid, with the
 * srow rows filled but sform_code 0. Both write the header, 4 zero extension bytes and the data,
 * gzipped at level 1 for ".gz" paths.
 */
#include "kvf/formats/nifti.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "kvf/base/error.hpp"
#include "kvf/formats/output_file.hpp"

namespace kvf {

// The standard byte offsets of both headers.
static_assert(sizeof(Nifti1Header) == 348);
// Any change of padding or field layout in the header structs fails to compile instead of writing
// shifted fields.
static_assert(offsetof(Nifti1Header, dim) == 40);
static_assert(offsetof(Nifti1Header, datatype) == 70);
static_assert(offsetof(Nifti1Header, pixdim) == 76);
static_assert(offsetof(Nifti1Header, vox_offset) == 108);
static_assert(offsetof(Nifti1Header, xyzt_units) == 123);
static_assert(offsetof(Nifti1Header, descrip) == 148);
static_assert(offsetof(Nifti1Header, qform_code) == 252);
static_assert(offsetof(Nifti1Header, quatern_b) == 256);
static_assert(offsetof(Nifti1Header, srow_x) == 280);
static_assert(offsetof(Nifti1Header, magic) == 344);
static_assert(sizeof(Nifti2Header) == 540);
static_assert(offsetof(Nifti2Header, datatype) == 12);
static_assert(offsetof(Nifti2Header, dim) == 16);
static_assert(offsetof(Nifti2Header, intent_p1) == 80);
static_assert(offsetof(Nifti2Header, pixdim) == 104);
static_assert(offsetof(Nifti2Header, vox_offset) == 168);
static_assert(offsetof(Nifti2Header, scl_slope) == 176);
static_assert(offsetof(Nifti2Header, slice_start) == 224);
static_assert(offsetof(Nifti2Header, descrip) == 240);
static_assert(offsetof(Nifti2Header, qform_code) == 344);
static_assert(offsetof(Nifti2Header, quatern_b) == 352);
static_assert(offsetof(Nifti2Header, srow_x) == 400);
static_assert(offsetof(Nifti2Header, slice_code) == 496);
static_assert(offsetof(Nifti2Header, xyzt_units) == 500);
static_assert(offsetof(Nifti2Header, intent_code) == 504);

// a is a row-major 4×4 (a[4*r + c]). Each length is the voxel size along one voxel axis.
std::array<double, 3> column_lengths(const Affine4& a) {
  std::array<double, 3> v{};
  for (int j = 0; j < 3; ++j) v[j] = std::sqrt(a[j] * a[j] + a[4 + j] * a[4 + j] + a[8 + j] * a[8 + j]);
  return v;
}

// Reversing axis j of length n maps index i to n-1-i. For example, column (2, 0, 0), offset 10 and
// n = 5 give offset 18 and column (-2, 0, 0), so new index 0 hits old index 4's position.
Affine4 flipped_affine(Affine4 a, int j, std::size_t n) {
  const double k = static_cast<double>(n) - 1.0;
  for (int r = 0; r < 3; ++r) {
    a[4 * r + 3] += a[4 * r + j] * k;
    a[4 * r + j] = -a[4 * r + j];
  }
  return a;
}

bool has_gz_extension(const std::filesystem::path& path) { return path.extension() == ".gz"; }

// Normalises the columns, with zero-length columns becoming 0. A non-positive determinant sets
// qfac to -1 and negates the third column. The nearest rotation U·Vᵀ from the SVD then removes
// leftover scale or shear before the quaternion is taken.
Nifti1Header nifti_header_for_grid(const Affine4& a) {
  Nifti1Header h;
  std::memset(&h, 0, sizeof h);
  const auto v = column_lengths(a);
  Eigen::Matrix3d U;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) U(r, c) = v[c] > 0.0 ? a[4 * r + c] / v[c] : 0.0;
  }
  float qfac = 1.0f;
  if (!(U.determinant() > 0.0)) {
    qfac = -1.0f;
    U.col(2) = -U.col(2);
  }
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(U, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d R = svd.matrixU() * svd.matrixV().transpose();
  // The NIfTI-1 rotation-to-quaternion conversion (largest-component branch for stability).
  double qa = R(0, 0) + R(1, 1) + R(2, 2) + 1.0, qb, qc, qd;
  // When the trace is small, the largest diagonal term chooses the component to divide by. The
  // sign is then made so that qa is non-negative, since only b, c and d are stored.
  if (qa > 0.5) {
    qa = 0.5 * std::sqrt(qa);
    qb = 0.25 * (R(2, 1) - R(1, 2)) / qa;
    qc = 0.25 * (R(0, 2) - R(2, 0)) / qa;
    qd = 0.25 * (R(1, 0) - R(0, 1)) / qa;
  } else {
    const double xd = 1.0 + R(0, 0) - (R(1, 1) + R(2, 2));
    const double yd = 1.0 + R(1, 1) - (R(0, 0) + R(2, 2));
    const double zd = 1.0 + R(2, 2) - (R(0, 0) + R(1, 1));
    if (xd > 1.0) {
      qb = 0.5 * std::sqrt(xd);
      qc = 0.25 * (R(0, 1) + R(1, 0)) / qb;
      qd = 0.25 * (R(0, 2) + R(2, 0)) / qb;
      qa = 0.25 * (R(2, 1) - R(1, 2)) / qb;
    } else if (yd > 1.0) {
      qc = 0.5 * std::sqrt(yd);
      qb = 0.25 * (R(0, 1) + R(1, 0)) / qc;
      qd = 0.25 * (R(1, 2) + R(2, 1)) / qc;
      qa = 0.25 * (R(0, 2) - R(2, 0)) / qc;
    } else {
      qd = 0.5 * std::sqrt(zd);
      qb = 0.25 * (R(0, 2) + R(2, 0)) / qd;
      qc = 0.25 * (R(1, 2) + R(2, 1)) / qd;
      qa = 0.25 * (R(1, 0) - R(0, 1)) / qd;
    }
    if (qa < 0.0) {
      qb = -qb;
      qc = -qc;
      qd = -qd;
    }
  }
  h.sizeof_hdr = 348;
  h.datatype = kNiftiFloat32;
  h.bitpix = 32;
  // 352 is the 348-byte header plus the 4 extension bytes written after it.
  h.vox_offset = 352.0f;
  h.scl_slope = 1.0f;
  h.scl_inter = 0.0f;
  h.pixdim[0] = qfac;
  for (int j = 0; j < 3; ++j) h.pixdim[j + 1] = static_cast<float>(v[j]);
  h.quatern_b = static_cast<float>(qb);
  h.quatern_c = static_cast<float>(qc);
  h.quatern_d = static_cast<float>(qd);
  h.qoffset_x = static_cast<float>(a[3]);
  h.qoffset_y = static_cast<float>(a[7]);
  h.qoffset_z = static_cast<float>(a[11]);
  for (int c = 0; c < 4; ++c) {
    h.srow_x[c] = static_cast<float>(a[c]);
    h.srow_y[c] = static_cast<float>(a[4 + c]);
    h.srow_z[c] = static_cast<float>(a[8 + c]);
  }
  h.qform_code = 1;
  // Only the qform is flagged for use; the srow rows are filled but marked unused.
  h.sform_code = 0;
  // Code 2 is the NIfTI unit for millimetres.
  h.xyzt_units = 2;
  std::memcpy(h.magic, "n+1", 4);
  return h;
}

// The source index is ((x*Y + y)*Z + z)*C + c, and the output advances with x fastest, then y, z
// and c. For shape (2, 3, 1), out[1] = data[3], the voxel at x = 1, y = 0.
template <class T>
std::vector<T> fortran_order(std::span<const T> data, std::span<const std::size_t> shape, bool flip0, bool flip1) {
  KVF_ASSERT(shape.size() == 3 || shape.size() == 4, "images have 3 or 4 axes");
  const std::size_t X = shape[0], Y = shape[1], Z = shape[2], C = shape.size() == 4 ? shape[3] : 1;
  KVF_ASSERT(X * Y * Z * C == data.size(), "image data length differs from its shape");
  std::vector<T> out(data.size());
  std::size_t k = 0;
  for (std::size_t c = 0; c < C; ++c) {
    for (std::size_t z = 0; z < Z; ++z) {
      for (std::size_t y = 0; y < Y; ++y) {
        const std::size_t sy = flip1 ? Y - 1 - y : y;
        for (std::size_t x = 0; x < X; ++x, ++k) {
          const std::size_t sx = flip0 ? X - 1 - x : x;
          out[k] = data[((sx * Y + sy) * Z + z) * C + c];
        }
      }
    }
  }
  return out;
}
// The template is defined in this file, so the float and uint32 versions used elsewhere are
// instantiated here.
template std::vector<float> fortran_order<float>(std::span<const float>, std::span<const std::size_t>, bool, bool);
template std::vector<std::uint32_t> fortran_order<std::uint32_t>(std::span<const std::uint32_t>,
                                                                 std::span<const std::size_t>, bool, bool);

// dim[0] is the rank and unused dims are 1; pixdim entries 4 to 7 are 1. vox_offset 544 is the
// 540-byte header plus the 4 extension bytes.
void write_nifti2_bytes(const std::filesystem::path& path, std::span<const std::size_t> shape, const Affine4& a,
                        std::int16_t datatype, std::span<const std::byte> data) {
  Nifti2Header h;
  std::memset(&h, 0, sizeof h);
  h.sizeof_hdr = 540;
  const char magic[8] = {'n', '+', '2', '\0', '\x0D', '\x0A', '\x1A', '\x0A'};
  std::memcpy(h.magic, magic, 8);
  h.datatype = datatype;
  h.bitpix = 32;
  h.dim[0] = static_cast<std::int64_t>(shape.size());
  for (std::size_t i = 1; i < 8; ++i) h.dim[i] = i <= shape.size() ? static_cast<std::int64_t>(shape[i - 1]) : 1;
  const auto v = column_lengths(a);
  h.pixdim[0] = 0.0;
  for (int j = 0; j < 3; ++j) h.pixdim[j + 1] = v[j];
  for (int j = 4; j < 8; ++j) h.pixdim[j] = 1.0;
  h.vox_offset = 544;
  h.scl_slope = 1.0;
  h.scl_inter = 0.0;
  h.qform_code = 0;
  // Only the sform carries the affine; qform_code 0 leaves the quaternion fields at zero.
  h.sform_code = 1;
  for (int c = 0; c < 4; ++c) {
    h.srow_x[c] = a[c];
    h.srow_y[c] = a[4 + c];
    h.srow_z[c] = a[8 + c];
  }
  h.xyzt_units = 2;
  OutputFile out(path, has_gz_extension(path) ? 1 : -1);
  out.write(&h, sizeof h);
  const char ext[4] = {0, 0, 0, 0};
  out.write(ext, 4);
  out.write(data);
  out.close();
}

namespace {
struct Flipped {
  std::vector<float> data;
  Affine4 affine;
};
// Flips first and then reorders, so the data and affine returned agree on the reversed axes.
Flipped flip_for_nifti(std::span<const std::size_t> shape, Affine4 affine, std::span<const float> data) {
  const bool f0 = shape[0] > 1, f1 = shape[1] > 1;
  if (f0) affine = flipped_affine(affine, 0, shape[0]);
  if (f1) affine = flipped_affine(affine, 1, shape[1]);
  return {fortran_order(data, shape, f0, f1), affine};
}
}  // namespace

void write_mrtrix_nifti2_f32(const std::filesystem::path& path, std::span<const std::size_t> shape,
                             const Affine4& affine, std::span<const float> data) {
  const Flipped f = flip_for_nifti(shape, affine, data);
  write_nifti2_bytes(path, shape, f.affine, kNiftiFloat32, std::as_bytes(std::span<const float>(f.data)));
}

void write_mrtrix_nifti1_f32(const std::filesystem::path& path, std::span<const std::size_t> shape,
                             const Affine4& affine, std::span<const float> data) {
  // NIfTI-1 dims are int16, so any axis above 32767 throws before data is reordered or a file is
  // opened.
  for (std::size_t n : shape) {
    if (n > 32767) {
      throw KvfError::of(KvfErrorKind::InvalidArgument, "NIfTI-1 axis lengths are limited to 32767");
    }
  }
  const Flipped f = flip_for_nifti(shape, affine, data);
  Nifti1Header h = nifti_header_for_grid(f.affine);
  h.dim[0] = static_cast<std::int16_t>(shape.size());
  for (std::size_t i = 1; i < 8; ++i) h.dim[i] = i <= shape.size() ? static_cast<std::int16_t>(shape[i - 1]) : 1;
  OutputFile out(path, has_gz_extension(path) ? 1 : -1);
  out.write(&h, sizeof h);
  const char ext[4] = {0, 0, 0, 0};
  out.write(ext, 4);
  out.write(std::as_bytes(std::span<const float>(f.data)));
  out.close();
}

}  // namespace kvf
