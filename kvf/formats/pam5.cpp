/*
 * Writes a KVF dataset as a PAM5 HDF5 file, with save_pam5 pointing write_pam5_file at a temporary
 * sibling through replace_atomically. write_pam5_file derives everything before the library is
 * entered: the export sphere, the orientation matrix R, reoriented SH rows and reused or matched
 * peak indices. It also builds dense X×Y×Z(×P) grids scattered from the sparse per-voxel and
 * per-fixel arrays through the mask. Then, holding hdf5_mutex with automatic error printing off,
 * it builds the file in memory under group "pam" and writes its image with write_file_bytes.
 * Handle closes identifiers on scope exit, and check and hdf5_fail turn negative results into Hdf5
 * errors.
 */
#include "kvf/formats/pam5.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <cstring>
#include <optional>
#include <string>

#include <hdf5.h>

#include "kvf/base/error.hpp"
#include "kvf/base/message.hpp"
#include "kvf/formats/output_file.hpp"
#include "kvf/sphere/dipy_sh.hpp"
#include "kvf/sphere/odf8.hpp"
#include "kvf/sphere/orientation.hpp"

namespace kvf {

// A recursive mutex, so a thread already holding it can lock it again; each caller of this
// function gets the same instance.
std::recursive_mutex& hdf5_mutex() {
  static std::recursive_mutex m;
  return m;
}

// Built once on first use and then reused: 3 fixed rows, 358 spiral rows and 1 fixed row, 362
// directions in all, matching the reserve.
const std::vector<Direction>& pam_builtin_sphere() {
  static const std::vector<Direction> table = [] {
    std::vector<Direction> v;
    v.reserve(362);
    v.push_back({-0.0914682f, 0.9956908f, 0.0152766f});
    v.push_back({-0.0319876f, -0.9984813f, 0.0448539f});
    v.push_back({0.0065791f, 0.9943521f, 0.1059276f});
    // The rest: a golden-angle spiral over the open upper hemisphere (z > 0, so no two rows
    // are antipodal).
    constexpr int kSpiral = 358;
    for (int i = 0; i < kSpiral; ++i) {
      // z falls from 1 − 0.5/358 to 0.5/358 in steps of 1/358, and r = sqrt(1 − z²) puts each
      // point at unit length at that height.
      const double z = 1.0 - (i + 0.5) / kSpiral;
      const double r = std::sqrt(1.0 - z * z);
      const double phi = i * 2.399963229728653;
      v.push_back({static_cast<float>(r * std::cos(phi)), static_cast<float>(r * std::sin(phi)), static_cast<float>(z)});
    }
    v.push_back({-0.7156926f, 0.0094363f, 0.6983516f});
    return v;
  }();
  return table;
}

namespace {

// ---- HDF5 plumbing: every call under the lock, every failure an `Hdf5` error -----------------

std::string hdf5_error_text() {
  // Keeps only the description of entry 0 of the default stack as walked downward; no description
  // yields "unknown failure".
  std::string text;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned n, const H5E_error2_t* e, void* data) -> herr_t {
        auto* s = static_cast<std::string*>(data);
        if (n == 0 && e->desc != nullptr) *s = e->desc;
        return 0;
      },
      &text);
  return text.empty() ? std::string("unknown failure") : text;
}

[[noreturn]] void hdf5_fail(const std::string& what) {
  const std::string detail = hdf5_error_text();
  // The stack is cleared so a later failure reports its own entry rather than this one.
  H5Eclear2(H5E_DEFAULT);
  throw KvfError::of(KvfErrorKind::Hdf5, message("{}: {}", what, detail));
}

hid_t check(hid_t id, const std::string& what) {
  if (id < 0) hdf5_fail(what);
  return id;
}
void check(herr_t rc, const char* what, const std::string& name) {
  if (rc < 0) hdf5_fail(message("{} '{}'", what, name));
}

// Owns one identifier with its matching close function; close() marks it released before closing
// so a throwing close is not repeated by the destructor, which ignores its own close result.
class Handle {
 public:
  Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (id_ >= 0) close_(id_);
  }
  hid_t get() const { return id_; }
  void close(const char* what) {
    const hid_t id = id_;
    id_ = -1;
    if (close_(id) < 0) hdf5_fail(what);
  }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

// Any T other than float or double maps to 32-bit int; mem_type gives the native in-memory layout
// and file_type fixes little-endian storage in the file.
template <class T>
hid_t mem_type() {
  if constexpr (std::is_same_v<T, float>) return H5T_NATIVE_FLOAT;
  else if constexpr (std::is_same_v<T, double>) return H5T_NATIVE_DOUBLE;
  else return H5T_NATIVE_INT32;
}
template <class T>
hid_t file_type() {
  if constexpr (std::is_same_v<T, float>) return H5T_IEEE_F32LE;
  else if constexpr (std::is_same_v<T, double>) return H5T_IEEE_F64LE;
  else return H5T_STD_I32LE;
}

template <class T>
void write_dataset(hid_t group, const std::string& name, const std::vector<hsize_t>& dims, std::span<const T> data) {
  // The product of dims must equal the element count; a zero-size dataset, e.g. a fixel grid with
  // P = 0, is still created but H5Dwrite is skipped.
  hsize_t n = 1;
  for (hsize_t d : dims) n *= d;
  KVF_ASSERT(n == data.size(), "PAM dataset size differs from its shape");
  Handle space(check(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr),
                     message("create dataspace '{}'", name)),
               H5Sclose);
  Handle ds(check(H5Dcreate2(group, name.c_str(), file_type<T>(), space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                  message("create dataset '{}'", name)),
            H5Dclose);
  if (n > 0) check(H5Dwrite(ds.get(), mem_type<T>(), H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), "write dataset", name);
  ds.close("close dataset");
}

void write_version_attribute(hid_t file) {
  // A variable-length UTF-8 string attribute on the root; for variable strings H5Awrite takes the
  // address of the char pointer, hence &value.
  Handle type(check(H5Tcopy(H5T_C_S1), "string type"), H5Tclose);
  check(H5Tset_size(type.get(), H5T_VARIABLE), "set string size", "version");
  check(H5Tset_cset(type.get(), H5T_CSET_UTF8), "set string encoding", "version");
  Handle space(check(H5Screate(H5S_SCALAR), "scalar dataspace"), H5Sclose);
  Handle attr(check(H5Acreate2(file, "version", type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
                    "create attribute 'version'"),
              H5Aclose);
  const char* value = "0.0.1";
  check(H5Awrite(attr.get(), type.get(), &value), "write attribute", "version");
}

// ---- content ---------------------------------------------------------------------------------

std::vector<Direction> export_sphere(const KvfDataset& d) {
  // Stored vertices come first, reinterpreted as Direction rows (trailing bytes short of a full
  // row are dropped by the division), then the dsistudio_odf8 hemisphere, else the built-in table.
  if (d.vertices) {
    const auto bytes = d.vertices->bytes();
    std::vector<Direction> v(bytes.size() / sizeof(Direction));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(Direction));
    return v;
  }
  if (d.header.sphere_id == std::optional<std::string>("dsistudio_odf8")) {
    const auto h = odf8::hemisphere();
    return {h.begin(), h.end()};
  }
  return pam_builtin_sphere();
}

// R: the 3×3 part with unit columns (a zero column stays zero), row-major.
Matrix3 orientation_matrix(const Affine4& a) {
  // Scaling is divided out column by column, e.g. a column (2, 0, 0) becomes (1, 0, 0); the affine
  // is read row-major, element (r, c) at 4r + c.
  Matrix3 R{};
  for (int c = 0; c < 3; ++c) {
    const double len = std::sqrt(a[c] * a[c] + a[4 + c] * a[4 + c] + a[8 + c] * a[8 + c]);
    for (int r = 0; r < 3; ++r) R[3 * r + c] = len > 0.0 ? a[4 * r + c] / len : 0.0;
  }
  return R;
}

// Reuse needs a one-column pam_peak_index and stored vertices with exactly as many rows as the
// sphere, each coordinate within 1e-5; otherwise indices are found by matching. The !(… <= …) form
// makes a NaN coordinate a mismatch.
std::optional<std::vector<std::int32_t>> reusable_peak_indices(const KvfDataset& d,
                                                              const std::vector<Direction>& sphere) {
  const auto it = d.dpf.find("pam_peak_index");
  if (it == d.dpf.end() || !d.vertices || it->second.ncols != 1) return std::nullopt;
  const auto bytes = d.vertices->bytes();
  if (bytes.size() != sphere.size() * sizeof(Direction)) return std::nullopt;
  std::vector<Direction> v(sphere.size());
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), bytes.size());
  for (std::size_t k = 0; k < v.size(); ++k) {
    for (int j = 0; j < 3; ++j) {
      if (!(std::fabs(v[k][j] - sphere[k][j]) <= 1e-5f)) return std::nullopt;
    }
  }
  // Values pass the range check before the cast, which truncates toward zero, e.g. 12.7 gives 12.
  const std::vector<float> f = it->second.to_f32_vec();
  std::vector<std::int32_t> out(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) {
    // A stored index outside the table would point dipy past its sphere; mark it missing.
    out[i] = (f[i] >= 0.0f && f[i] < static_cast<float>(sphere.size())) ? static_cast<std::int32_t>(f[i]) : -1;
  }
  return out;
}

struct ShRows {
  std::vector<float> rows;
  std::size_t ncols = 0;
};

// No result (and so no shm_coeff dataset) when there are no coefficients, no dipy basis name, or
// no way to establish the order L.
std::optional<ShRows> pam_sh_coefficients(const KvfDataset& d, const PamOptions& options, const Matrix3& R) {
  const auto it = d.sh.find("coefficients");
  if (it == d.sh.end()) return std::nullopt;
  const auto source = d.header.dipy_basis_name();
  if (!source) return std::nullopt;
  const bool full = d.header.sh_full_basis.value_or(false);
  const std::size_t ncols = it->second.ncols;
  std::uint32_t L = 0;
  if (d.header.sh_order) {
    L = static_cast<std::uint32_t>(*d.header.sh_order);
  } else {
    if (full) return std::nullopt;
    bool found = false;
    // Without a stored order, L is the l whose (l+1)(l+2)/2 equals the column count: 15 columns
    // give l = 4 (5·6/2 = 15), while 16 columns pass l = 4 (15) and stop at l = 5 (21) with no
    // match.
    for (std::uint32_t l = 0; (l + 1) * (l + 2) / 2 <= ncols; ++l) {
      if ((l + 1) * (l + 2) / 2 == ncols) {
        L = l;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  const std::string target = options.non_legacy_sh ? "descoteaux07" : "descoteaux07_legacy";
  ShRows out{it->second.to_f32_vec(), ncols};
  // Rows are returned as stored only when the source basis is already the target and R is within
  // 1e-6 of identity; otherwise every row is multiplied by the ncols×ncols matrix from
  // sh_reorient_matrix.
  bool identity = true;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) identity = identity && std::fabs(R[3 * r + c] - (r == c ? 1.0 : 0.0)) <= 1e-6;
  }
  if (*source == target && identity) return out;
  const std::vector<double> T = sh_reorient_matrix(L, *source, target, full, R);
  KVF_ASSERT(T.size() == ncols * ncols, "SH conversion matrix differs from the coefficient count");
  apply_sh_matrix_rows(T, out.rows);
  return out;
}

// Precedence: the PAM metadata member if set, then a numeric entry of header extra under the given
// key, then the fallback.
double pam_number(const std::optional<PamMetadata>& meta, std::optional<double> PamMetadata::*member,
                  const Header& h, const char* extra, double fallback) {
  if (meta && (*meta).*member) return *((*meta).*member);
  if (auto it = h.extra.find(extra); it != h.extra.end() && it->second.is_number()) return it->second.get<double>();
  return fallback;
}

void write_pam5_file(const KvfDataset& d, const std::filesystem::path& path, const PamOptions& options) {
  const Header& h = d.header;
  const auto mask = d.mask_view();
  std::size_t count = 0;
  // The nonzero mask bytes must number exactly NB_VOXELS, because sparse voxel i is placed on the
  // grid through where[i].
  for (std::uint8_t b : mask) count += b != 0;
  if (count != h.nb_voxels) {
    throw KvfError::of(KvfErrorKind::Format,
                       message("mask contains {} voxels but KVF reports NB_VOXELS={}", count, h.nb_voxels));
  }
  const std::size_t X = h.dimensions[0], Y = h.dimensions[1], Z = h.dimensions[2], nvox = X * Y * Z;
  const std::size_t nv = h.nb_voxels;
  const auto offsets = d.offsets_view();
  std::uint32_t P = 0;
  // P, the largest fixel count of any voxel, becomes the fourth grid axis; slots past a voxel's
  // own fixels keep value 0 and index -1.
  for (std::size_t i = 0; i < nv; ++i) P = std::max(P, offsets[i + 1] - offsets[i]);
  // Dense position of every masked voxel.
  std::vector<std::size_t> where;
  where.reserve(nv);
  // where[i] is the flat mask position of the i-th nonzero entry, so sparse voxels land in mask
  // order.
  for (std::size_t c = 0; c < mask.size(); ++c) {
    if (mask[c] != 0) where.push_back(c);
  }

  const std::vector<Direction> sphere = export_sphere(d);
  const Matrix3 R = orientation_matrix(h.voxel_to_rasmm);
  // Everything the file needs is computed before the library is entered.
  std::optional<ShRows> sh = pam_sh_coefficients(d, options, R);
  const auto reusable = reusable_peak_indices(d, sphere);

  std::vector<float> peak_dirs(nvox * P * 3, 0.0f), peak_values(nvox * P, 0.0f);
  std::vector<std::int32_t> peak_indices(nvox * P, -1);
  const std::vector<float> amplitude = h.nb_peaks > 0 || d.dpf.count("amplitude") ? d.scalar_dpf_f32("amplitude")
                                                                                   : std::vector<float>{};
  const auto dirs = d.directions_view();
  for (std::size_t i = 0; i < nv; ++i) {
    for (std::uint32_t j = offsets[i], r = 0; j < offsets[i + 1]; ++j, ++r) {
      // e is slot r of the voxel in the flat X×Y×Z×P grid, e.g. P = 3, where[i] = 10, r = 2 gives
      // e = 32, with its direction starting at 96.
      const std::size_t e = where[i] * P + r;
      peak_values[e] = amplitude[j];
      const auto v = dirs.row(j);
      double p[3];
      // Rᵀ takes the world direction into voxel axes, then it is renormalised; a length below
      // 1.1920929e-7 leaves the zero vector.
      for (int a = 0; a < 3; ++a) p[a] = R[a] * v[0] + R[3 + a] * v[1] + R[6 + a] * v[2];  // Rᵀ·d
      const double len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      float q[3] = {0.0f, 0.0f, 0.0f};
      if (len > 1.1920929e-7) {
        for (int a = 0; a < 3; ++a) q[a] = static_cast<float>(p[a] / len);
      }
      // Reused indices keep the exact rotated direction; otherwise the sphere row with the largest
      // |dot| wins, signed to point along q. Ties keep the earliest row, and a zero q gives every
      // dot 0, so row 0 with sign +.
      if (reusable) {
        peak_indices[e] = (*reusable)[j];
        std::copy(q, q + 3, peak_dirs.begin() + e * 3);
      } else {
        std::size_t best = 0;
        float best_abs = -1.0f, best_dot = 0.0f;
        for (std::size_t k = 0; k < sphere.size(); ++k) {
          const float dot = q[0] * sphere[k][0] + q[1] * sphere[k][1] + q[2] * sphere[k][2];
          if (std::fabs(dot) > best_abs) {
            best_abs = std::fabs(dot);
            best_dot = dot;
            best = k;
          }
        }
        peak_indices[e] = static_cast<std::int32_t>(best);
        const float s = best_dot >= 0.0f ? 1.0f : -1.0f;
        for (int a = 0; a < 3; ++a) peak_dirs[e * 3 + a] = s * sphere[best][a];
      }
    }
  }
  // Scatter helpers: fixel values go to where[i]·P + r, voxel values to where[i], and ncols-wide
  // rows to where[i]·ncols; cells outside the mask stay 0.
  const auto per_fixel_map = [&](const std::string& name) {
    const std::vector<float> v = d.scalar_dpf_f32(name);
    std::vector<float> dense(nvox * P, 0.0f);
    for (std::size_t i = 0; i < nv; ++i) {
      for (std::uint32_t j = offsets[i], r = 0; j < offsets[i + 1]; ++j, ++r) dense[where[i] * P + r] = v[j];
    }
    return dense;
  };
  const auto per_voxel_map = [&](const std::string& name) {
    const std::vector<float> v = d.scalar_dpv_f32(name);
    std::vector<float> dense(nvox, 0.0f);
    for (std::size_t i = 0; i < nv; ++i) dense[where[i]] = v[i];
    return dense;
  };
  const auto rows_map = [&](std::span<const float> rows, std::size_t ncols) {
    std::vector<float> dense(nvox * ncols, 0.0f);
    for (std::size_t i = 0; i < nv; ++i) {
      std::copy(rows.begin() + i * ncols, rows.begin() + (i + 1) * ncols, dense.begin() + where[i] * ncols);
    }
    return dense;
  };

  std::vector<float> verts(sphere.size() * 3);
  for (std::size_t k = 0; k < sphere.size(); ++k) std::copy(sphere[k].begin(), sphere[k].end(), verts.begin() + 3 * k);
  // Shapes in the same C order as the dense buffers: X, Y, Z, then P, then 3.
  const std::vector<hsize_t> grid = {X, Y, Z}, fixel_grid = {X, Y, Z, P}, dir_grid = {X, Y, Z, P, 3};
  const double total_weight = pam_number(h.pam_metadata, &PamMetadata::total_weight, h, "_KVF_PAM_TOTAL_WEIGHT", 0.5);
  const double ang_thr = pam_number(h.pam_metadata, &PamMetadata::ang_thr, h, "_KVF_PAM_ANG_THR", 60.0);

  // The lock is held through every library call to the end of the function, including the final
  // byte write.
  std::lock_guard<std::recursive_mutex> lock(hdf5_mutex());
  // The library's automatic error printing would write to stderr; errors become exceptions.
  H5E_auto2_t old_func = nullptr;
  void* old_data = nullptr;
  H5Eget_auto2(H5E_DEFAULT, &old_func, &old_data);
  // Restore reinstates the previous handler on every exit, thrown or not; declared after the lock,
  // it runs before the lock is released, and the Handles declared later close before it.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  struct Restore {
    H5E_auto2_t f;
    void* d;
    ~Restore() { H5Eset_auto2(H5E_DEFAULT, f, d); }
  } restore{old_func, old_data};

  // The file is built in memory (the core driver, no backing store) and written out by us:
  // the library never sees a failing disk, whose errors it does not always survive.
  Handle fapl(check(H5Pcreate(H5P_FILE_ACCESS), "file access properties"), H5Pclose);
  // Core driver growing in 1 MiB steps with backing store 0, so the library writes nothing to path
  // itself.
  check(H5Pset_fapl_core(fapl.get(), 1 << 20, 0), "set in-memory driver", path.string());
  Handle file(check(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()),
                    message("create file '{}'", path.string())),
              H5Fclose);
  write_version_attribute(file.get());
  Handle group(check(H5Gcreate2(file.get(), "pam", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "create group 'pam'"),
               H5Gclose);
  const hid_t g = group.get();
  write_dataset<float>(g, "sphere_vertices", {sphere.size(), 3}, verts);
  write_dataset<double>(g, "affine", {4, 4}, h.voxel_to_rasmm);
  write_dataset<float>(g, "peak_dirs", dir_grid, peak_dirs);
  write_dataset<float>(g, "peak_values", fixel_grid, peak_values);
  write_dataset<std::int32_t>(g, "peak_indices", fixel_grid, peak_indices);
  // qa is written first; the loop adds every other one-column per-fixel field by name, skipping
  // amplitude and pam_peak_index, which already fill peak_values and peak_indices.
  if (d.dpf.count("qa")) write_dataset<float>(g, "qa", fixel_grid, per_fixel_map("qa"));
  for (const auto& [name, arr] : d.dpf) {
    if (arr.ncols != 1 || name == "amplitude" || name == "pam_peak_index" || name == "qa") continue;
    write_dataset<float>(g, name, fixel_grid, per_fixel_map(name));
  }
  // gfa is written first, then every other one-column per-voxel field under its own name.
  if (auto it = d.dpv.find("gfa"); it != d.dpv.end() && it->second.ncols == 1) {
    write_dataset<float>(g, "gfa", grid, per_voxel_map("gfa"));
  }
  for (const auto& [name, arr] : d.dpv) {
    if (arr.ncols != 1 || name == "gfa") continue;
    write_dataset<float>(g, name, grid, per_voxel_map(name));
  }
  if (sh) write_dataset<float>(g, "shm_coeff", {X, Y, Z, sh->ncols}, rows_map(sh->rows, sh->ncols));
  // ODF amplitudes are written only when their column count equals the sphere size, one column per
  // vertex.
  if (auto it = d.odf.find("amplitudes"); it != d.odf.end() && it->second.ncols == sphere.size()) {
    const std::vector<float> odf = it->second.to_f32_vec();
    write_dataset<float>(g, "odf", {X, Y, Z, sphere.size()}, rows_map(odf, sphere.size()));
  }
  // Scalars are stored as one-element datasets.
  write_dataset<double>(g, "total_weight", {1}, std::span<const double>(&total_weight, 1));
  write_dataset<double>(g, "ang_thr", {1}, std::span<const double>(&ang_thr, 1));
  // The group is closed and the file flushed before the image is taken, so the image holds every
  // dataset.
  group.close("close group 'pam'");
  check(H5Fflush(file.get(), H5F_SCOPE_GLOBAL), "flush file", path.string());
  // A null buffer first returns the needed size, then a second call copies the image out.
  const ssize_t size = H5Fget_file_image(file.get(), nullptr, 0);
  if (size < 0) hdf5_fail("file image size");
  std::vector<std::byte> image(static_cast<std::size_t>(size));
  if (H5Fget_file_image(file.get(), image.data(), image.size()) < 0) hdf5_fail("file image");
  file.close("close file");
  // The image reaches path as plain bytes (level -1), with write errors as Io errors.
  write_file_bytes(path, image, -1);
}

}  // namespace

// The file is built on a temporary sibling and takes the place of path only when write_pam5_file
// returns.
void save_pam5(const KvfDataset& dataset, const std::filesystem::path& path, const PamOptions& options) {
  replace_atomically(path, [&](const std::filesystem::path& temp) { write_pam5_file(dataset, temp, options); });
}

}  // namespace kvf
