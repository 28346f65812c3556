/*
 * Builds a DSI Studio fibre file from a KVF dataset as an ordered list of MATLAB level-4 records,
 * then writes them through one gzip stream into a temporary path. build_dsistudio_records first
 * derives a dense hemisphere ODF, either sampled from SH "coefficients" or taken from stored ODF8
 * amplitudes. From it, or from the dataset's own fixels, it gets per-voxel fixels, and it also
 * builds the grid reoriented towards L, P, S with its input-to-export index map. Masked voxels are
 * sorted along the export Fortran index, and every per-voxel record places voxel i at column[i].
 * Records then follow in a fixed order: grid, sphere tables, mask, per-rank planes, extra
 * per-fixel planes, z0, ODF blocks and scalar maps.
 */
#include "kvf/formats/dsistudio.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "kvf/base/error.hpp"
#include "kvf/base/message.hpp"
#include "kvf/formats/output_file.hpp"
#include "kvf/sphere/mrtrix_sh.hpp"
#include "kvf/sphere/odf8.hpp"
#include "kvf/sphere/orientation.hpp"
#include "kvf/sphere/peaks.hpp"

namespace kvf {

namespace {

// Number of masked voxels per "odf{b}" record. For example, 45000 voxels give odf0 and odf1 with
// 20000 columns each and odf2 with 5000.
constexpr std::size_t kOdfBlock = 20000;
// Per-voxel maps copied when the dataset's dpv holds them, written in this order; absent names are
// skipped.
constexpr const char* kScalarMaps[] = {"dti_fa", "gfa", "md", "ad", "rd", "iso", "rdi", "ha", "rd1", "rd2"};

// IEEE-754 total order key: larger key = larger value, NaN sign respected.
std::int32_t total_order_key(float v) {
  // Non-negative floats already compare correctly as signed bit patterns. Negative ones have their
  // magnitude bits flipped below, so a larger magnitude gives a smaller key: -1.0f (0xBF800000)
  // becomes 0xC07FFFFF, which is above the key 0xBFFFFFFF of -2.0f when read as int32.
  auto b = std::bit_cast<std::int32_t>(v);
  return b < 0 ? static_cast<std::int32_t>(b ^ 0x7fffffff) : b;
}

// Returns v narrowed to 32 bits, or throws InvalidArgument when v exceeds INT32_MAX, since record
// headers hold sizes as int32.
std::uint32_t u32(std::size_t v, const char* what) {
  if (v > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw KvfError::of(KvfErrorKind::InvalidArgument, message("DSI Studio {} of {} exceeds the file format", what, v));
  }
  return static_cast<std::uint32_t>(v);
}

// Fixels of every masked voxel in DSI Studio's order (strongest first), with the amplitudes
// and the permutation that maps new fixel rows to the dataset's rows (empty: found on the ODF).
struct Fixels {
  // Prefix offsets: voxel i owns the fixels [offsets[i], offsets[i+1]), so nb_voxels + 1 entries
  // are read.
  std::vector<std::uint32_t> offsets;
  std::vector<Direction> directions;
  std::vector<float> amplitude;
  // For each sorted fixel, its row in the dataset's per-fixel arrays. The code fills it as the
  // identity when the fixels come from the ODF.
  std::vector<std::uint32_t> source_row;
};

// Dense hemisphere ODF (NB_VOXELS × columns), when there is one.
struct DenseOdf {
  std::vector<float> values;
  // Samples per voxel row. 0 means there is no ODF, which disables peak finding and the "odf{b}"
  // records.
  std::size_t columns = 0;
};

// SH coefficients take precedence: each voxel row is sampled on the ODF8 hemisphere by
// sample_rows_nonnegative. The stored "amplitudes" are used only when both the sphere id and the
// column count match; otherwise the result is returned with columns 0.
DenseOdf dense_odf(const KvfDataset& d) {
  DenseOdf odf;
  const std::size_t nv = d.header.nb_voxels;
  if (auto it = d.sh.find("coefficients"); it != d.sh.end()) {
    const std::vector<float> c = it->second.to_f32_vec();
    odf.values = sample_rows_nonnegative(c, nv, odf8::hemisphere(), it->second.ncols);
    odf.columns = odf8::kHemisphereCount;
    return odf;
  }
  // Without SH an ODF is kept only when it already samples the ODF8 hemisphere: any other
  // sphere would not match the vertex table written with it.
  if (auto it = d.odf.find("amplitudes");
      it != d.odf.end() && d.header.sphere_id == std::optional<std::string>("dsistudio_odf8") &&
      it->second.ncols == odf8::kHemisphereCount) {
    odf.values = it->second.to_f32_vec();
    // Pads with zeros or truncates so that exactly nv rows exist, which the order[...] * C
    // indexing of the ODF blocks relies on.
    odf.values.resize(nv * odf8::kHemisphereCount, 0.0f);
    odf.columns = odf8::kHemisphereCount;
  }
  return odf;
}

// Two paths. With no fixels in the dataset, peaks are found on the dense ODF and kept in the
// finder's order, and having no ODF throws. Otherwise each voxel's dataset rows are sorted by
// descending amplitude, and the directions and amplitudes are gathered in that order.
Fixels sorted_fixels(const KvfDataset& d, const DenseOdf& odf) {
  Fixels f;
  const std::size_t nv = d.header.nb_voxels;
  if (d.header.nb_peaks == 0) {
    if (odf.columns == 0) {
      throw KvfError::of(KvfErrorKind::InvalidArgument,
                         "cannot export DSI Studio peaks: the input has no fixels and no SH coefficients to derive "
                         "them from");
    }
    PeakRows rows = SpherePeakFinder::shared_dsistudio_odf8().find_peaks_rows(odf.values, nv);
    f.offsets = std::move(rows.offsets);
    f.directions = std::move(rows.directions);
    f.amplitude = std::move(rows.amplitudes);
    f.source_row.resize(f.directions.size());
    std::iota(f.source_row.begin(), f.source_row.end(), 0u);
    return f;
  }
  const std::vector<float> amp = d.scalar_dpf_f32("amplitude");
  const auto off = d.offsets_view();
  const auto dirs = d.directions_view();
  f.offsets.assign(off.begin(), off.end());
  f.source_row.resize(d.header.nb_peaks);
  std::iota(f.source_row.begin(), f.source_row.end(), 0u);
  // A voxel holds a handful of fixels: a stable insertion sort, without allocating per voxel.
  for (std::size_t i = 0; i < nv; ++i) {
    // first points into source_row, which starts as the identity. The sort therefore permutes
    // dataset row numbers inside voxel i's slice only, and the offsets stay unchanged.
    std::uint32_t* first = f.source_row.data() + off[i];
    const std::size_t n = off[i + 1] - off[i];
    for (std::size_t a = 1; a < n; ++a) {
      const std::uint32_t row = first[a];
      const std::int32_t key = total_order_key(amp[row]);
      std::size_t b = a;
      // Shifts while the previous key is strictly smaller, so equal amplitudes keep their order.
      // Rows r0, r1, r2 with amplitudes 0.2, 0.5, 0.5 end as r1, r2, r0.
      for (; b > 0 && total_order_key(amp[first[b - 1]]) < key; --b) first[b] = first[b - 1];
      first[b] = row;
    }
  }
  f.directions.resize(f.source_row.size());
  f.amplitude.resize(f.source_row.size());
  // Sorted fixel j takes the direction and amplitude of dataset row source_row[j].
  for (std::size_t j = 0; j < f.source_row.size(); ++j) {
    const auto r = dirs.row(f.source_row[j]);
    f.directions[j] = {r[0], r[1], r[2]};
    f.amplitude[j] = amp[f.source_row[j]];
  }
  return f;
}

// The grid reoriented towards L, P, S: where every input voxel lands (Fortran index).
struct ExportGrid {
  // Export shape, indexed by export axis; it is filled through the orientation's axis mapping.
  std::array<std::size_t, 3> dims{};
  // Per export axis, the length of the affine column of the input axis mapped onto it.
  std::array<float, 3> voxel_size{};
  // Built from voxel_to_rasmm and the inverse orientation affine of the export orientation, for
  // export voxel indices.
  Affine4 affine{};
  std::vector<std::uint64_t> c_to_f;  // input C index → export Fortran index
};

// Takes the input orientation towards RAS as an (axis, sign) pair per input axis. It negates the
// sign of every pair whose target axis is not 2, so the first two export axes point to L and P
// while the third keeps S.
ExportGrid export_grid(const KvfDataset& d) {
  const auto& h = d.header;
  const std::array<std::size_t, 3> in = {h.dimensions[0], h.dimensions[1], h.dimensions[2]};
  // Per input axis (o_i, s_i); a rank-deficient affine is completed into a permutation.
  const Orientation io = CanonTransform::from_io_orientation(nibabel_io_orientation(h.voxel_to_rasmm)).ornt;
  Orientation ex = io;
  for (int i = 0; i < 3; ++i) {
    // For example, an input axis mapped to axis 0 with sign +1 (pointing R) gets sign -1, so it is
    // stored reversed and points L.
    if (io[2 * i] != 2) ex[2 * i + 1] = static_cast<std::int8_t>(-io[2 * i + 1]);
  }
  ExportGrid g;
  for (int i = 0; i < 3; ++i) {
    const std::size_t k = static_cast<std::size_t>(ex[2 * i]);
    g.dims[k] = in[i];
    const double* A = h.voxel_to_rasmm.data();
    g.voxel_size[k] = static_cast<float>(std::sqrt(A[i] * A[i] + A[4 + i] * A[4 + i] + A[8 + i] * A[8 + i]));
  }
  g.affine = compose_affines(h.voxel_to_rasmm, nibabel_inv_ornt_aff(ex, in));
  const std::size_t n = in[0] * in[1] * in[2];
  g.c_to_f.resize(n);
  // Fortran strides of the export grid, with axis 0 fastest: dims (4, 5, 6) give 1, 4, 20.
  std::array<std::uint64_t, 3> stride = {1, g.dims[0], static_cast<std::uint64_t>(g.dims[0]) * g.dims[1]};
  std::size_t c = 0;
  // c walks input voxels in C order (z fastest), the order of the mask and of c_to_f.
  for (std::size_t x = 0; x < in[0]; ++x) {
    for (std::size_t y = 0; y < in[1]; ++y) {
      for (std::size_t z = 0; z < in[2]; ++z, ++c) {
        const std::size_t idx[3] = {x, y, z};
        std::uint64_t f = 0;
        for (int i = 0; i < 3; ++i) {
          // A negative sign reverses the axis. With in[i] = 4, input index 0 lands at 3 and index
          // 3 at 0.
          const std::size_t v = ex[2 * i + 1] > 0 ? idx[i] : in[i] - 1 - idx[i];
          f += v * stride[static_cast<std::size_t>(ex[2 * i])];
        }
        g.c_to_f[c] = f;
      }
    }
  }
  return g;
}

// Linear scan over every vertex, keeping the largest signed dot product. Ties keep the lower
// index, and if every dot is NaN the result stays 0.
std::uint32_t nearest_vertex(const Direction& d) {
  // The stored vertices are (−x, −y, z) of the RAS table, matched against (−x, −y, z) of the
  // direction: the signed dot product is the RAS one.
  const auto& v = odf8::VERTICES_RAS();
  std::uint32_t best = 0;
  float best_dot = -std::numeric_limits<float>::infinity();
  for (std::uint32_t k = 0; k < v.size(); ++k) {
    const float dot = (-v[k][0]) * (-d[0]) + (-v[k][1]) * (-d[1]) + v[k][2] * d[2];
    if (dot > best_dot) {
      best_dot = dot;
      best = k;
    }
  }
  return best;
}

}  // namespace

std::vector<OwnedMatRecord> build_dsistudio_records(const KvfDataset& d, const DsiStudioOptions& options) {
  const bool fz = options.fz;
  const std::size_t nv = d.header.nb_voxels;
  const DenseOdf odf = dense_odf(d);
  const Fixels fx = sorted_fixels(d, odf);
  const ExportGrid g = export_grid(d);
  const std::size_t N = g.dims[0] * g.dims[1] * g.dims[2];
  // Only a range check: it throws InvalidArgument when the dense grid exceeds INT32_MAX cells, and
  // the returned value is discarded.
  u32(N, "grid size");

  // Masked voxels: their export Fortran index, and their order along it.
  const auto mask = d.mask_view();
  std::vector<std::uint64_t> fidx;
  fidx.reserve(nv);
  // Mask cells are visited in input C order, so fidx[i] is the export Fortran index of the i-th
  // masked voxel.
  for (std::size_t c = 0; c < mask.size(); ++c) {
    if (mask[c] != 0) fidx.push_back(g.c_to_f[c]);
  }
  // The voxel-indexed arrays below are sized nv, so the mask must hold exactly nb_voxels nonzero
  // cells.
  KVF_ASSERT(fidx.size() == nv, "mask count differs from NB_VOXELS");
  std::vector<std::uint32_t> order(nv);  // export position → masked voxel
  std::iota(order.begin(), order.end(), 0u);
  // order lists masked voxels by increasing export Fortran index; ".fz" records and the ODF blocks
  // follow it.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return fidx[a] < fidx[b]; });
  const std::size_t M = nv;
  // ".fz" planes hold only the masked voxels (M columns). ".fib.gz" planes span the whole grid
  // (N), and unmasked cells stay 0.
  const std::size_t width = fz ? M : N;
  // Column of masked voxel i in a per-voxel record.
  std::vector<std::uint64_t> column(nv);
  // For example, fidx {40, 7, 19} gives order {1, 2, 0}. In ".fz" mode column is then {2, 0, 1};
  // otherwise it is {40, 7, 19}.
  for (std::size_t p = 0; p < nv; ++p) column[order[p]] = fz ? p : fidx[order[p]];

  std::vector<OwnedMatRecord> recs;
  const std::int32_t dim[3] = {static_cast<std::int32_t>(g.dims[0]), static_cast<std::int32_t>(g.dims[1]),
                               static_cast<std::int32_t>(g.dims[2])};
  recs.push_back(int32_record("dimension", dim, 1, 3));
  recs.push_back(float_record("voxel_size", g.voxel_size, 1, 3));
  std::array<float, 16> trans{};
  for (int i = 0; i < 16; ++i) trans[i] = static_cast<float>(g.affine[i]);
  recs.push_back(float_record("trans", trans, 4, 4));

  const auto& verts = odf8::VERTICES_RAS();
  // Vertices are stored as (-x, -y, z) of the RAS table, 3 rows by count columns, so each column
  // is one vertex.
  std::vector<float> vt(verts.size() * 3);
  for (std::size_t k = 0; k < verts.size(); ++k) {
    vt[3 * k] = -verts[k][0];
    vt[3 * k + 1] = -verts[k][1];
    vt[3 * k + 2] = verts[k][2];
  }
  recs.push_back(float_record("odf_vertices", vt, 3, static_cast<std::uint32_t>(verts.size())));
  const auto& faces = odf8::FACES();
  std::vector<std::int16_t> ft(faces.size() * 3);
  for (std::size_t k = 0; k < faces.size(); ++k) {
    for (int j = 0; j < 3; ++j) ft[3 * k + j] = static_cast<std::int16_t>(faces[k][j]);
  }
  recs.push_back(int16_record("odf_faces", ft, 3, static_cast<std::uint32_t>(faces.size())));

  // The mask is written densely in both variants, as dims[0]*dims[1] rows by dims[2] columns;
  // column-major storage makes this the Fortran-ordered volume.
  std::vector<std::uint8_t> dense_mask(N, 0);
  for (std::uint64_t f : fidx) dense_mask[f] = 1;
  recs.push_back(uint8_record("mask", dense_mask, static_cast<std::uint32_t>(g.dims[0] * g.dims[1]),
                              static_cast<std::uint32_t>(g.dims[2])));

  // R is the largest fixel count of any voxel, and one fa/index plane pair is written per rank.
  // Voxels with 2, 0 and 3 fixels give R = 3, and the 2-fixel voxel stays 0 in fa2.
  std::uint32_t R = 0;
  for (std::size_t i = 0; i < nv; ++i) R = std::max(R, fx.offsets[i + 1] - fx.offsets[i]);

  // Nearest stored vertex of every fixel, once, in parallel (each result is independent).
  std::vector<std::int16_t> vertex_of(fx.directions.size());
  // Each j writes only vertex_of[j] and reads shared data, so the blocks of 4096 can run in any
  // order.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vertex_of.size(), 4096), [&](const auto& range) {
    for (std::size_t j = range.begin(); j != range.end(); ++j) {
      vertex_of[j] = static_cast<std::int16_t>(nearest_vertex(fx.directions[j]));
    }
  });

  std::vector<float> plane(width);
  std::vector<std::int16_t> iplane(width);
  // Plane r holds each voxel's r-th fixel. Voxels with fewer fixels keep amplitude 0 and vertex 0,
  // which is why both reused buffers are cleared for every rank.
  for (std::uint32_t r = 0; r < R; ++r) {
    std::fill(plane.begin(), plane.end(), 0.0f);
    std::fill(iplane.begin(), iplane.end(), std::int16_t{0});
    for (std::size_t i = 0; i < nv; ++i) {
      const std::uint32_t j = fx.offsets[i] + r;
      if (j >= fx.offsets[i + 1]) continue;
      plane[column[i]] = fx.amplitude[j];
      iplane[column[i]] = vertex_of[j];
    }
    recs.push_back(float_record(message("fa{}", r), plane, 1, static_cast<std::uint32_t>(width)));
    recs.push_back(int16_record(message("index{}", r), iplane, 1, static_cast<std::uint32_t>(width)));
  }

  // Extra per-fixel fields exist only when the dataset had fixels. Each single-column field other
  // than amplitude and pam_peak_index becomes planes named field plus rank, read through
  // source_row because sorting permuted the rows.
  if (d.header.nb_peaks > 0) {
    for (const auto& [name, arr] : d.dpf) {
      if (name == "amplitude" || name == "pam_peak_index" || arr.ncols != 1) continue;
      const std::vector<float> values = d.scalar_dpf_f32(name);
      for (std::uint32_t r = 0; r < R; ++r) {
        std::fill(plane.begin(), plane.end(), 0.0f);
        for (std::size_t i = 0; i < nv; ++i) {
          const std::uint32_t j = fx.offsets[i] + r;
          if (j < fx.offsets[i + 1]) plane[column[i]] = values[fx.source_row[j]];
        }
        recs.push_back(float_record(message("{}{}", name, r), plane, 1, static_cast<std::uint32_t>(width)));
      }
    }
  }

  // Only ".fib.gz" gets z0: the largest amplitude among each voxel's first fixel. It is omitted
  // when none is positive.
  if (!fz) {
    float z0 = 0.0f;
    for (std::size_t i = 0; i < nv; ++i) {
      if (fx.offsets[i + 1] > fx.offsets[i]) z0 = std::max(z0, fx.amplitude[fx.offsets[i]]);
    }
    if (z0 > 0.0f) recs.push_back(float_record("z0", std::span<const float>(&z0, 1), 1, 1));
  }

  if (odf.columns > 0) {
    const std::size_t C = odf.columns;
    std::vector<float> block;
    // Each block has C rows and count columns, one column per voxel in export order. In ".fz" mode
    // each block is quantised with its own slope and intercept.
    for (std::size_t b = 0, start = 0; start < M; ++b, start += kOdfBlock) {
      const std::size_t count = std::min(kOdfBlock, M - start);
      block.resize(count * C);
      for (std::size_t k = 0; k < count; ++k) {
        const float* src = odf.values.data() + static_cast<std::size_t>(order[start + k]) * C;
        std::copy(src, src + C, block.begin() + k * C);
      }
      const std::string name = message("odf{}", b);
      recs.push_back(fz ? sloped_record(name, block, static_cast<std::uint32_t>(C), static_cast<std::uint32_t>(count))
                        : float_record(name, block, static_cast<std::uint32_t>(C), static_cast<std::uint32_t>(count)));
    }
  }

  for (const char* name : kScalarMaps) {
    if (d.dpv.find(name) == d.dpv.end()) continue;
    const std::vector<float> values = d.scalar_dpv_f32(name);
    std::fill(plane.begin(), plane.end(), 0.0f);
    for (std::size_t i = 0; i < nv; ++i) plane[column[i]] = values[i];
    // ".fz" stores a 1 × M quantised row. ".fib.gz" stores the dense float volume shaped like the
    // mask.
    if (fz) {
      recs.push_back(sloped_record(name, plane, 1, static_cast<std::uint32_t>(M)));
    } else {
      recs.push_back(float_record(name, plane, static_cast<std::uint32_t>(g.dims[0] * g.dims[1]),
                                  static_cast<std::uint32_t>(g.dims[2])));
    }
  }
  return recs;
}

void save_dsistudio_from_kvf(const KvfDataset& dataset, const std::filesystem::path& path,
                             const DsiStudioOptions& options) {
  const std::vector<OwnedMatRecord> records = build_dsistudio_records(dataset, options);
  // Every record is built in memory before writing. replace_atomically writes into a temporary
  // sibling at gzip level 6, so the target is replaced only after a complete write.
  replace_atomically(path, [&](const std::filesystem::path& temp) { write_mat4_gz(temp, records, 6); });
}

}  // namespace kvf
