/*
 * Writes MRtrix3 images: the SH coefficients as one 4-D image, and fixel directories with index,
 * directions and per-fixel and per-voxel files. scatter places per-voxel rows into dense C-order
 * grids through the mask. MIF files write that buffer directly behind a text header whose "file:"
 * offset is solved by iteration, while the NIfTI writers from nifti.cpp reorder it to Fortran
 * order with axis flips. Both public saves run inside replace_atomically, so the target is
 * replaced only when writing completes.
 */
#include "kvf/formats/mrtrix.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kvf/base/error.hpp"
#include "kvf/base/message.hpp"
#include "kvf/formats/nifti.hpp"
#include "kvf/formats/output_file.hpp"

namespace kvf {

namespace {

// Builds the header for a given data offset. vox lists the affine column lengths, plus 1 for a
// fourth axis. layout lists the axes in descending order, for example "+3,+2,+1,+0", which
// describes C order. The transform rows are the affine's rotation part divided by the column
// lengths, with the translation unchanged.
std::string header_text(std::span<const std::size_t> shape, const Affine4& a, std::string_view datatype,
                        std::size_t offset) {
  KVF_ASSERT(shape.size() == 3 || shape.size() == 4, "MIF images have 3 or 4 axes");
  const auto v = column_lengths(a);
  std::vector<std::string> dim, vox, layout;
  for (std::size_t n : shape) dim.push_back(num(n));
  for (int j = 0; j < 3; ++j) vox.push_back(fmt_float(v[j]));
  if (shape.size() == 4) vox.push_back("1");
  for (std::size_t i = shape.size(); i-- > 0;) layout.push_back(fmt::format("+{}", i));
  std::string h = fmt::format("mrtrix image\ndim: {}\nvox: {}\nlayout: {}\ndatatype: {}\n", fmt::join(dim, ","),
                              fmt::join(vox, ","), fmt::join(layout, ","), datatype);
  for (int r = 0; r < 3; ++r) {
    std::vector<std::string> row;
    // Dividing by at least double epsilon avoids a division by zero for a zero-length column.
    for (int c = 0; c < 3; ++c) row.push_back(fmt_float(a[4 * r + c] / std::max(v[c], 2.220446049250313e-16)));
    row.push_back(fmt_float(a[4 * r + 3]));
    h += fmt::format("transform: {}\n", fmt::join(row, ", "));
  }
  h += fmt::format("file: . {}\nEND\n", offset);
  return h;
}

// Dense C-order image of per-voxel rows: row i goes to the i-th masked voxel.
template <class T>
std::vector<T> scatter(const KvfDataset& d, std::span<const T> rows, std::size_t ncols) {
  // i counts masked cells, so row i lands at the i-th nonzero mask cell. rows must hold at least
  // that many rows of ncols values, and unmasked cells stay value-initialised.
  const auto mask = d.mask_view();
  std::vector<T> out(mask.size() * ncols, T{});
  std::size_t i = 0;
  for (std::size_t c = 0; c < mask.size(); ++c) {
    if (mask[c] == 0) continue;
    std::copy(rows.begin() + i * ncols, rows.begin() + (i + 1) * ncols, out.begin() + c * ncols);
    ++i;
  }
  return out;
}

// A 4th axis is added only for multi-channel data.
std::vector<std::size_t> grid_shape(const KvfDataset& d, std::size_t channels) {
  std::vector<std::size_t> s = {d.header.dimensions[0], d.header.dimensions[1], d.header.dimensions[2]};
  if (channels != 1) s.push_back(channels);
  return s;
}

}  // namespace

// The header states its own length, and a longer number can lengthen it, so it is rebuilt until
// the stated offset equals its size. For example, 98 bytes with offset 0 become 99 with "98", and
// 99 with "99" is stable.
std::string mif_header(std::span<const std::size_t> shape, const Affine4& affine, std::string_view datatype) {
  std::size_t offset = 0;
  std::string h = header_text(shape, affine, datatype, offset);
  while (h.size() != offset) {
    offset = h.size();
    h = header_text(shape, affine, datatype, offset);
  }
  return h;
}

void write_mif_bytes(const std::filesystem::path& path, std::span<const std::size_t> shape, const Affine4& affine,
                     std::string_view datatype, std::span<const std::byte> data) {
  const std::string h = mif_header(shape, affine, datatype);
  OutputFile out(path, has_gz_extension(path) ? 1 : -1);
  out.write(h.data(), h.size());
  out.write(data);
  out.close();
}

void write_mif_f32(const std::filesystem::path& path, std::span<const std::size_t> shape, const Affine4& affine,
                   std::span<const float> data) {
  write_mif_bytes(path, shape, affine, "Float32LE", std::as_bytes(data));
}

// The suffix test is textual on the file name. "fod.nii" with "mif.gz" becomes "fod.mif.gz", and a
// name already ending in "mif.gz" is returned unchanged.
std::filesystem::path ensure_ext(const std::filesystem::path& path, std::string_view extension) {
  const std::string name = path.filename().string();
  if (name.size() >= extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
    return path;
  }
  std::filesystem::path p = path;
  p.replace_extension();
  return p.concat(fmt::format(".{}", extension));
}

std::filesystem::path save_mrtrix_sh(const KvfDataset& d, const std::filesystem::path& path,
                                     const MrtrixShOptions& options) {
  // Validation order: the field exists, the basis is "tournier07", and the row count matches
  // nb_voxels. All three are checked before any data is converted.
  const auto it = d.sh.find(options.field_name);
  if (it == d.sh.end()) {
    throw KvfError::of(KvfErrorKind::InvalidArgument, message("no SH array named '{}'", options.field_name));
  }
  const std::string basis = d.header.sh_basis.value_or("");
  if (basis != "tournier07") {
    throw KvfError::of(KvfErrorKind::InvalidArgument,
                       message("MRtrix SH export requires SH_BASIS=tournier07, found '{}'", basis));
  }
  const DataArray& arr = it->second;
  if (arr.nrows() != d.header.nb_voxels) {
    throw KvfError::of(KvfErrorKind::Format, message("SH array '{}' has {} rows but dataset has {} voxels",
                                                     options.field_name, arr.nrows(), d.header.nb_voxels));
  }
  const std::vector<float> rows = arr.to_f32_vec();
  const std::size_t N = arr.ncols;
  std::vector<std::size_t> shape = {d.header.dimensions[0], d.header.dimensions[1], d.header.dimensions[2], N};
  const std::vector<float> image = scatter<float>(d, rows, N);
  // gzip is chosen either by the option or by a ".gz" input path, and the extension is then
  // forced. "fod.mif.gz" with gzip off therefore still yields a ".mif.gz" target.
  const bool gz = options.gzip || has_gz_extension(path);
  const bool mif = options.container == MrtrixContainer::Mif;
  const std::filesystem::path target = ensure_ext(path, mif ? (gz ? "mif.gz" : "mif") : (gz ? "nii.gz" : "nii"));
  const Affine4& A = d.header.voxel_to_rasmm;
  replace_atomically(target, [&](const std::filesystem::path& temp) {
    switch (options.container) {
      case MrtrixContainer::Mif: write_mif_f32(temp, shape, A, image); break;
      case MrtrixContainer::Nifti1: write_mrtrix_nifti1_f32(temp, shape, A, image); break;
      case MrtrixContainer::Nifti2: write_mrtrix_nifti2_f32(temp, shape, A, image); break;
    }
  });
  return target;
}

namespace {
// Fills the directory (the temporary one when called through save_mrtrix_fixels). It writes the
// index image of (count, first fixel) per voxel, the np × 3 × 1 directions, and optionally every
// per-fixel array as rows × cols × 1 and every per-voxel array scattered onto the grid.
void write_fixel_files(const KvfDataset& d, const std::filesystem::path& dir, const MrtrixFixelOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A directory creation failure is reported as Io with the system message.
  if (ec) throw KvfError::of(KvfErrorKind::Io, message("{}: {}", dir.string(), ec.message()));
  const bool mif = options.container == MrtrixContainer::Mif;
  const char* ext = mif ? ".mif" : ".nii";
  const Affine4& A = d.header.voxel_to_rasmm;
  const std::size_t nv = d.header.nb_voxels, np = d.header.nb_peaks;
  const auto offsets = d.offsets_view();

  // Index image: (count, first fixel) per voxel.
  std::vector<std::uint32_t> pairs(2 * nv);
  for (std::size_t i = 0; i < nv; ++i) {
    pairs[2 * i] = offsets[i + 1] - offsets[i];
    pairs[2 * i + 1] = offsets[i];
  }
  const std::vector<std::uint32_t> index = scatter<std::uint32_t>(d, pairs, 2);
  const std::vector<std::size_t> index_shape = grid_shape(d, 2);
  const auto dirs = d.directions_view();
  // Only the first np rows of (x, y, z) are written.
  const std::span<const float> dir_values = dirs.data().first(np * 3);

  const auto write_f32 = [&](const std::string& name, std::span<const std::size_t> shape, std::span<const float> v) {
    if (mif) write_mif_f32(dir / fmt::format("{}{}", name, ext), shape, A, v);
    else write_mrtrix_nifti2_f32(dir / fmt::format("{}{}", name, ext), shape, A, v);
  };

  if (mif) {
    // MIF stores the index as UInt32 in C order, unchanged.
    write_mif_bytes(dir / "index.mif", index_shape, A, "UInt32LE", std::as_bytes(std::span<const std::uint32_t>(index)));
  } else {
    // Repeats flip_for_nifti for uint32 data: axes 0 and 1 longer than 1 are reversed, and the
    // affine is moved with them. Nifti1 also reaches this NIfTI-2 path.
    const bool f0 = index_shape[0] > 1, f1 = index_shape[1] > 1;
    Affine4 a = A;
    if (f0) a = flipped_affine(a, 0, index_shape[0]);
    if (f1) a = flipped_affine(a, 1, index_shape[1]);
    const std::vector<std::uint32_t> f = fortran_order<std::uint32_t>(index, index_shape, f0, f1);
    write_nifti2_bytes(dir / "index.nii", index_shape, a, kNiftiUInt32, std::as_bytes(std::span<const std::uint32_t>(f)));
  }
  const std::vector<std::size_t> dir_shape = {np, 3, 1};
  write_f32("directions", dir_shape, dir_values);

  if (options.write_dpf) {
    for (const auto& [name, arr] : d.dpf) {
      const std::vector<float> v = arr.to_f32_vec();
      const std::vector<std::size_t> shape = {arr.nrows(), static_cast<std::size_t>(arr.ncols), 1};
      // "amplitude" is written as "peak_amp"; every other name is kept.
      write_f32(name == "amplitude" ? std::string("peak_amp") : name, shape, v);
    }
  }
  if (options.write_dpv) {
    for (const auto& [name, arr] : d.dpv) {
      const std::vector<float> v = arr.to_f32_vec();
      const std::vector<float> dense = scatter<float>(d, v, arr.ncols);
      write_f32(name, grid_shape(d, arr.ncols), dense);
    }
  }
}
}  // namespace

void save_mrtrix_fixels(const KvfDataset& d, const std::filesystem::path& directory,
                        const MrtrixFixelOptions& options) {
  // replace_atomically receives the directory path, so an existing file or directory there is
  // replaced only after every file has been written.
  replace_atomically(directory, [&](const std::filesystem::path& temp) { write_fixel_files(d, temp, options); });
}

}  // namespace kvf
