#pragma once
// Single-file NIfTI-1 and NIfTI-2 images of the MRtrix exports, with the standard header
// layouts, and the in-memory reorderings they need.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "kvf/sphere/orientation.hpp"

namespace kvf {

#pragma pack(push, 1)
/// The 348-byte NIfTI-1 header.
struct Nifti1Header {
  std::int32_t sizeof_hdr;
  char data_type[10];
  char db_name[18];
  std::int32_t extents;
  std::int16_t session_error;
  char regular;
  char dim_info;
  std::int16_t dim[8];
  float intent_p1, intent_p2, intent_p3;
  std::int16_t intent_code, datatype, bitpix, slice_start;
  float pixdim[8];
  float vox_offset, scl_slope, scl_inter;
  std::int16_t slice_end;
  char slice_code;
  char xyzt_units;
  float cal_max, cal_min, slice_duration, toffset;
  std::int32_t glmax, glmin;
  char descrip[80];
  char aux_file[24];
  std::int16_t qform_code, sform_code;
  float quatern_b, quatern_c, quatern_d, qoffset_x, qoffset_y, qoffset_z;
  float srow_x[4], srow_y[4], srow_z[4];
  char intent_name[16];
  char magic[4];
};

/// The 540-byte NIfTI-2 header.
struct Nifti2Header {
  std::int32_t sizeof_hdr;
  char magic[8];
  std::int16_t datatype, bitpix;
  std::int64_t dim[8];
  double intent_p1, intent_p2, intent_p3;
  double pixdim[8];
  std::int64_t vox_offset;
  double scl_slope, scl_inter, cal_max, cal_min, slice_duration, toffset;
  std::int64_t slice_start, slice_end;
  char descrip[80];
  char aux_file[24];
  std::int32_t qform_code, sform_code;
  double quatern_b, quatern_c, quatern_d, qoffset_x, qoffset_y, qoffset_z;
  double srow_x[4], srow_y[4], srow_z[4];
  std::int32_t slice_code, xyzt_units, intent_code;
  char intent_name[16];
  char dim_info;
  char unused_str[15];
};
#pragma pack(pop)

inline constexpr std::int16_t kNiftiFloat32 = 16;
inline constexpr std::int16_t kNiftiUInt32 = 768;

/// NIfTI-1 header carrying `affine`: qform (code 1) from the nearest rotation of the unit
/// columns with qfac in pixdim[0], srow rows of the affine (sform code 0), millimetres.
Nifti1Header nifti_header_for_grid(const Affine4& affine);

/// Column lengths of the 3×3 part.
std::array<double, 3> column_lengths(const Affine4& affine);

/// Fortran-order copy of a C-order image of 3 or 4 axes, reversing axis 0 / axis 1 when asked.
template <class T>
std::vector<T> fortran_order(std::span<const T> data, std::span<const std::size_t> shape, bool flip0, bool flip1);

/// The affine of an image whose axis j (length n_j) was reversed: translation += column j ×
/// (n_j − 1), then column j negated, so that every voxel keeps its world position.
Affine4 flipped_affine(Affine4 affine, int axis, std::size_t length);

/// 540-byte header, zero extension flag, data (Fortran order); gzip level 1 for a ".gz" path.
void write_nifti2_bytes(const std::filesystem::path& path, std::span<const std::size_t> shape, const Affine4& affine,
                        std::int16_t datatype, std::span<const std::byte> data);
/// Flips the first and second axes of length > 1, adjusts the affine, writes float32 NIfTI-2.
void write_mrtrix_nifti2_f32(const std::filesystem::path& path, std::span<const std::size_t> shape,
                             const Affine4& affine, std::span<const float> data);
/// The same flips, as a single-file NIfTI-1 float32 image.
void write_mrtrix_nifti1_f32(const std::filesystem::path& path, std::span<const std::size_t> shape,
                             const Affine4& affine, std::span<const float> data);

/// True when the last extension of `path` is exactly "gz".
bool has_gz_extension(const std::filesystem::path& path);

}  // namespace kvf
