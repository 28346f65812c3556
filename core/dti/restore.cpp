/*
 * Fits the RESTORE tensor model to every masked voxel of a 4-D series (C order X, Y, Z, N) and
 * writes the per-voxel maps into volumes allocated up front. Without a gradient-deviation field
 * the raw float series goes to `fit_lanes`, which hands each block of up to `kBlock` voxels to the
 * multi-lane fitter, reading signals where they lie. With a field, `fit_graddev` fits voxels one
 * at a time, giving a voxel its own design when its coil tensor departs from the identity. Both
 * paths run through `for_each_block`, whose first lambda makes one scratch per worker and whose
 * second fits a voxel range; both write through `MapWriter`.
 */
#include "core/dti/restore.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "core/dti/design.hpp"
#include "core/dti/lane_restore.hpp"
#include "core/dti/voxel_restore.hpp"
#include "core/error.hpp"
#include "core/parallel/voxel_loop.hpp"
#include "core/simd/isa.hpp"
#include "kvf/base/error.hpp"
#include "kvf/base/message.hpp"

namespace taloqen {

namespace {

// Voxels handed to one lane fit; their boundaries do not depend on the pool.
constexpr std::size_t kBlock = 256;
// A coil tensor this close to the identity leaves the voxel on the shared design.
constexpr double kGradDevIdentity = 1e-6;

// The series as the fits read it: owned by a DwiData or lent by the caller.
struct Series {
  const float* data;
  std::size_t nx, ny, nz, nvol;
  // Offset of a voxel's first measurement; e.g. ny = 4, nz = 3, nvol = 10 and voxel (1, 2, 0) give
  // ((1·4 + 2)·3 + 0)·10 = 180.
  const float* voxel(const Voxel& v) const { return data + ((v[0] * ny + v[1]) * nz + v[2]) * nvol; }
};

Series series_of(const DwiData& dwi) { return {dwi.data.ptr(), dwi.nx(), dwi.ny(), dwi.nz(), dwi.nvol()}; }

// The iteration and convergence maps exist only when diagnostics are asked for; `MapWriter::take`
// tests for them before writing.
DtiVolumeResult zero_volumes(const Series& dwi, bool diagnostics) {
  const std::vector<std::size_t> shape3{dwi.nx, dwi.ny, dwi.nz};
  DtiVolumeResult out;
  out.fa = kvf::NdArray<float>(shape3);
  out.md = kvf::NdArray<float>(shape3);
  out.s0 = kvf::NdArray<float>(shape3);
  out.outlier_fraction = kvf::NdArray<float>(shape3);
  out.tensor = kvf::NdArray<float>({dwi.nx, dwi.ny, dwi.nz, 6});
  out.principal_dir = kvf::NdArray<float>({dwi.nx, dwi.ny, dwi.nz, 3});
  if (diagnostics) {
    out.iterations = kvf::NdArray<std::uint32_t>(shape3);
    out.converged = kvf::NdArray<std::uint8_t>(shape3);
  }
  return out;
}

// Writes the maps of voxel `voxels[first + j]` at its position: each voxel's elements belong
// to it alone, so workers write without sharing anything.
class MapWriter final : public RestoreSink {
 public:
  MapWriter(DtiVolumeResult& out, const Series& dwi, const std::vector<Voxel>& voxels, std::size_t first)
      : out_(out), ny_(dwi.ny), nz_(dwi.nz), voxels_(voxels), first_(first) {}

  // `j` counts from `first_`, so a block's sink maps the lane fitter's voxel j to `voxels[first_ +
  // j]`; the spatial index leaves out the volume axis.
  void take(std::size_t j, const DtiVoxelResult& r) override {
    const Voxel& v = voxels_[first_ + j];
    const std::size_t idx = (v[0] * ny_ + v[1]) * nz_ + v[2];
    out_.fa.data[idx] = static_cast<float>(r.fa);
    out_.md.data[idx] = static_cast<float>(r.md);
    out_.s0.data[idx] = static_cast<float>(r.s0);
    // A fit with no measurements reports fraction 0 rather than dividing by zero.
    out_.outlier_fraction.data[idx] =
        r.n_measurements == 0 ? 0.0f : static_cast<float>(static_cast<double>(r.n_outliers) / r.n_measurements);
    const auto& T = r.tensor;
    // Upper triangle in the Dxx, Dxy, Dxz, Dyy, Dyz, Dzz order of `DtiVolumeResult::tensor`.
    const double t6[6] = {T[0][0], T[0][1], T[0][2], T[1][1], T[1][2], T[2][2]};
    for (int c = 0; c < 6; ++c) out_.tensor.data[idx * 6 + c] = static_cast<float>(t6[c]);
    for (int c = 0; c < 3; ++c) out_.principal_dir.data[idx * 3 + c] = static_cast<float>(r.principal_dir[c]);
    // `zero_volumes` creates both diagnostic maps together, so testing one covers the other.
    if (out_.iterations) {
      out_.iterations->data[idx] = r.iterations;
      out_.converged->data[idx] = r.converged ? 1 : 0;
    }
  }

 private:
  DtiVolumeResult& out_;
  std::size_t ny_, nz_;
  const std::vector<Voxel>& voxels_;
  std::size_t first_;
};

// Shared design: blocks of voxels, each fitted a lane per voxel, read from the series directly.
void fit_lanes(const Series& dwi, const DtiDesign& X, const RestoreOptions& opt, simd::Isa isa,
               const std::vector<Voxel>& voxels, DtiVolumeResult& out) {
  const std::size_t nvol = dwi.nvol;
  struct Scratch {
    RestoreLaneScratch lanes;
    std::vector<const float*> ptrs;
  };
  for_each_block(
      voxels.size(), kBlock,
      [&] {
        Scratch s;
        // Sized once per worker for the series' measurement count, so the lane fitter finds the
        // scratch ready on every block.
        s.lanes.resize(nvol);
        s.ptrs.resize(kBlock);
        return s;
      },
      [&](Scratch& s, std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) s.ptrs[j - begin] = dwi.voxel(voxels[j]);
        // Offset by `begin` because the lane fitter numbers a block's voxels from 0.
        MapWriter sink(out, dwi, voxels, begin);
        fit_restore_lanes(std::span<const float* const>(s.ptrs.data(), end - begin), X, opt, s.lanes, sink, isa);
      });
}

// Gradient-deviation field: one voxel at a time, those off the identity with their own
// effective b-values, directions and design.
void fit_graddev(const DwiData& dwi, const DtiDesign& X, const RestoreOptions& opt, simd::Isa isa,
                 const std::vector<Voxel>& voxels, DtiVolumeResult& out) {
  const std::size_t nvol = dwi.nvol();
  struct Scratch {
    RestoreScratch restore;
    std::vector<double> signal, eff_bvals;
    std::vector<Vec3> eff_bvecs;
  };
  for_each_block(
      voxels.size(), kBlock,
      [&] {
        Scratch s;
        s.signal.resize(nvol);
        s.restore.resize(nvol);
        return s;
      },
      [&](Scratch& s, std::size_t begin, std::size_t end) {
        MapWriter sink(out, series_of(dwi), voxels, begin);
        for (std::size_t j = begin; j < end; ++j) {
          const Voxel& v = voxels[j];
          const float* src = dwi.voxel(v[0], v[1], v[2]);
          // The scalar fit takes double signals, so each voxel is copied into the worker's buffer
          // first.
          for (std::size_t i = 0; i < nvol; ++i) s.signal[i] = static_cast<double>(src[i]);
          const Mat3 M = dwi.graddev->matrix_ijk_at(v[0], v[1], v[2]);
          // `dev` is the largest element-wise distance from the identity; e.g. a diagonal entry of
          // 1.00001 gives 1e-5 ≥ 1e-6, so that voxel gets its own table and design.
          double dev = 0;
          for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) dev = std::max(dev, std::abs(M[r][c] - (r == c ? 1.0 : 0.0)));
          if (dev >= kGradDevIdentity) {
            effective_table_into(M, dwi, s.eff_bvals, s.eff_bvecs);
            // Built per voxel, since the effective b-values and directions differ from voxel to
            // voxel.
            const DtiDesign Xv = build_design_matrix(s.eff_bvals, s.eff_bvecs);
            sink.take(j - begin, fit_voxel_restore(s.signal.data(), Xv, opt, s.restore, isa));
          } else {
            sink.take(j - begin, fit_voxel_restore(s.signal.data(), X, opt, s.restore, isa));
          }
        }
      });
}

}  // namespace

DtiVolumeResult fit_dti_restore_volume(const DwiData& dwi, const RestoreOptions& opt, bool diagnostics) {
  const std::size_t nvol = dwi.nvol();
  // A volume count that disagrees with the gradient table throws before anything is allocated or
  // fitted.
  if (nvol != dwi.table.size()) {
    throw TaloqenError::other(
        kvf::message("DTI: DWI has {} volumes but bval has {} entries", nvol, dwi.table.size()));
  }
  // Without a field every voxel shares one design, so the raw-pointer overload takes over and the
  // lane path is used.
  if (!dwi.graddev) {
    return fit_dti_restore_volume(dwi.data.ptr(), {dwi.nx(), dwi.ny(), dwi.nz(), nvol}, dwi.mask, dwi.table, opt,
                                  diagnostics);
  }
  const DtiDesign X = build_design_matrix(dwi.table.bvals, dwi.table.bvecs);
  const std::vector<Voxel> voxels = collect_masked_voxels(dwi.mask);
  DtiVolumeResult out = zero_volumes(series_of(dwi), diagnostics);
  // With a field present every voxel takes the scalar path, including those that stay on the
  // shared design.
  fit_graddev(dwi, X, opt, simd::best_isa(), voxels, out);
  return out;
}

DtiVolumeResult fit_dti_restore_volume(const float* data, const std::array<std::size_t, 4>& shape,
                                       const kvf::NdArray<std::uint8_t>& mask, const GradientTable& table,
                                       const RestoreOptions& opt, bool diagnostics) {
  if (shape[3] != table.size()) {
    throw TaloqenError::other(
        kvf::message("DTI: DWI has {} volumes but bval has {} entries", shape[3], table.size()));
  }
  // The mask must match the series' first three dimensions, since voxel positions from it index
  // both the series and the maps.
  KVF_ASSERT(mask.shape == std::vector<std::size_t>(shape.begin(), shape.begin() + 3),
             "tensor fit: the mask does not have the series' spatial shape");
  const Series series{data, shape[0], shape[1], shape[2], shape[3]};
  const DtiDesign X = build_design_matrix(table.bvals, table.bvecs);
  const std::vector<Voxel> voxels = collect_masked_voxels(mask);
  DtiVolumeResult out = zero_volumes(series, diagnostics);
  fit_lanes(series, X, opt, simd::best_isa(), voxels, out);
  return out;
}

}  // namespace taloqen
