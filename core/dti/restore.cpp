#include "core/dti/restore.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "core/dti/kernels/restore_kernels.hpp"
#include "core/dti/lanes.hpp"
#include "core/error.hpp"
#include "core/parallel/voxel_loop.hpp"
#include "kvf/base/numfmt.hpp"

namespace taloqen {

DtiDesign build_design_matrix(const std::vector<double>& bvals, const std::vector<Vec3>& bvecs) {
  TQ_ASSERT(bvals.size() == bvecs.size(), "design matrix: bvals and bvecs differ in length");
  const auto n = static_cast<Eigen::Index>(bvals.size());
  DtiDesign d;
  d.X.resize(n, 7);
  d.packed.assign(static_cast<std::size_t>(n) * dti_kernels::kRowStride, 0.0);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double b = bvals[i];
    const Vec3& v = bvecs[i];
    const double nv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const double gx = nv > 0 ? v[0] / nv : 0.0, gy = nv > 0 ? v[1] / nv : 0.0, gz = nv > 0 ? v[2] / nv : 0.0;
    const double row[7] = {1.0, -b * gx * gx, -b * gy * gy, -b * gz * gz, -2 * b * gx * gy, -2 * b * gx * gz,
                           -2 * b * gy * gz};
    for (int a = 0; a < 7; ++a) d.X(i, a) = row[a];
    dti_kernels::pack_row(row, d.packed.data() + static_cast<std::size_t>(i) * dti_kernels::kRowStride);
  }
  auto zero_row = [&](std::size_t i) {
    for (int a = 1; a < 7; ++a)
      if (d.X(static_cast<Eigen::Index>(i), a) != 0.0) return false;
    return true;
  };
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
    if (zero_row(i)) d.lane_order.push_back(i);
  d.zero_rows = d.lane_order.size();
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
    if (!zero_row(i)) d.lane_order.push_back(i);
  d.lane_rows.resize(d.packed.size());
  for (std::size_t p = 0; p < d.lane_order.size(); ++p)
    std::copy_n(d.packed.begin() + static_cast<std::ptrdiff_t>(d.lane_order[p] * dti_kernels::kRowStride),
                dti_kernels::kRowStride, d.lane_rows.begin() + static_cast<std::ptrdiff_t>(p * dti_kernels::kRowStride));
  return d;
}

std::optional<Beta> solve_wls(const DtiDesign& d, const Eigen::VectorXd& y, const Eigen::VectorXd& w) {
  double sums[dti_kernels::kSums], lower[28];
  Eigen::Matrix<double, 7, 1> r;
  dti_kernels::normal_sums(d.packed.data(), w.data(), y.data(), d.rows(), sums);
  dti_kernels::expand_sums(sums, lower, r.data());
  Eigen::Matrix<double, 7, 7> A = Eigen::Matrix<double, 7, 7>::Zero();  // the solver reads the lower half only
  int p = 0;
  for (int a = 0; a < 7; ++a)
    for (int c = 0; c <= a; ++c) A(a, c) = lower[p++];
  for (int k = 0; k < 7; ++k) {
    const double v = A(k, k);
    A(k, k) = (v != 0.0 && !std::isnan(v)) ? v + std::abs(v) * 1e-12 : 1e-12;
  }
  Eigen::LLT<Eigen::Matrix<double, 7, 7>, Eigen::Lower> llt(A);
  if (llt.info() != Eigen::Success) return std::nullopt;
  // A NaN pivot slips through the positivity test; such a matrix is not positive definite either.
  if (!llt.matrixLLT().diagonal().allFinite()) return std::nullopt;
  const Eigen::Matrix<double, 7, 1> beta = llt.solve(r);
  Beta out;
  for (int k = 0; k < 7; ++k) out[k] = beta[k];
  return out;
}

DtiVoxelResult zero_result(std::size_t n) {
  DtiVoxelResult z;
  z.n_measurements = static_cast<std::uint32_t>(n);
  return z;
}

namespace {

double tensor_norm(const Beta& b) {
  double s = 0;
  for (int k = 1; k < 7; ++k) s += b[k] * b[k];
  return std::sqrt(s);
}

}  // namespace

DtiVoxelResult fit_voxel_restore(const double* signal, const DtiDesign& X, const RestoreOptions& opt,
                                 RestoreScratch& s) {
  const std::size_t n = X.rows();
  if (static_cast<std::size_t>(s.y.size()) != n) s.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = std::isnan(signal[i]) ? opt.min_signal : std::max(signal[i], opt.min_signal);
    s.y[i] = std::log(v);
    s.w0[i] = v * v;
  }
  s.rho.setOnes();
  std::optional<Beta> beta = solve_wls(X, s.y, s.w0);
  if (!beta) return zero_result(n);

  std::uint32_t k = 0;
  bool converged = false;
  double prev_median = 0.0;
  while (opt.max_iter > 0) {
    if (k == opt.max_iter) break;
    dti_kernels::residuals(X.X.data(), beta->data(), s.y.data(), n, s.res.data(), s.absres.data());
    double sigma = 1e-10;
    if (n > 0) {
      // Successive medians are close, so the previous one brackets the next.
      const double med = k == 0 ? dti_kernels::select_nth(s.absres.data(), n, n / 2)
                                : dti_kernels::select_nth_bracketed(s.absres.data(), n, n / 2, 0.8 * prev_median,
                                                                    1.25 * prev_median, s.select_buf.data());
      prev_median = med;
      sigma = std::max(1.4826 * med, 1e-10);
    }
    ++k;
    const double s2 = sigma * sigma;
    dti_kernels::robust_weights(s.res.data(), s.w0.data(), s2, n, s.rho.data(), s.w.data());
    std::optional<Beta> next = solve_wls(X, s.y, s.w);
    if (!next) return zero_result(n);
    double diff = 0;
    for (int c = 1; c < 7; ++c) diff += ((*next)[c] - (*beta)[c]) * ((*next)[c] - (*beta)[c]);
    const double delta = std::sqrt(diff) / std::max(tensor_norm(*next), 1e-12);
    beta = next;
    if (delta < opt.tol) {
      converged = true;
      break;
    }
  }

  return finish_voxel(*beta, s.rho.data(), n, opt, k, converged);
}

DtiVoxelResult finish_voxel(const Beta& b, const double* rho, std::size_t n, const RestoreOptions& opt,
                            std::uint32_t k, bool converged) {
  DtiVoxelResult res;
  res.n_measurements = static_cast<std::uint32_t>(n);
  res.iterations = k;
  res.converged = converged;
  for (std::size_t i = 0; i < n; ++i)
    if (rho[i] < opt.outlier_threshold) ++res.n_outliers;
  res.tensor = {{{b[1], b[4], b[5]}, {b[4], b[2], b[6]}, {b[5], b[6], b[3]}}};
  res.s0 = std::exp(b[0]);

  Eigen::Matrix3d T;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) T(r, c) = res.tensor[r][c];
  // Closed-form 3×3 solver: several times faster than the iterative one, accurate to ~1e-13 here.
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es;
  es.computeDirect(T);
  if (es.info() != Eigen::Success) return res;  // non-finite tensor: eigen-derived maps stay 0
  const Eigen::Vector3d ev = es.eigenvalues();
  std::array<int, 3> order{0, 1, 2};
  std::stable_sort(order.begin(), order.end(), [&](int a, int c) { return ev[a] > ev[c]; });
  for (int j = 0; j < 3; ++j) res.eigenvalues[j] = ev[order[j]];
  for (int r = 0; r < 3; ++r) res.principal_dir[r] = es.eigenvectors()(r, order[0]);
  const double l1 = res.eigenvalues[0], l2 = res.eigenvalues[1], l3 = res.eigenvalues[2];
  res.md = (l1 + l2 + l3) / 3.0;
  const double dev = (l1 - res.md) * (l1 - res.md) + (l2 - res.md) * (l2 - res.md) + (l3 - res.md) * (l3 - res.md);
  const double sq = l1 * l1 + l2 * l2 + l3 * l3;
  res.fa = std::min(std::sqrt(1.5 * dev / std::max(sq, 1e-30)), 1.0);
  return res;
}

DtiVolumeResult fit_dti_restore_volume(const DwiData& dwi, const RestoreOptions& opt, bool diagnostics) {
  const std::size_t nvol = dwi.nvol();
  if (nvol != dwi.table.size()) {
    throw TaloqenError::other("DTI: DWI has " + kvf::num(nvol) + " volumes but bval has " +
                              kvf::num(dwi.table.size()) + " entries");
  }
  const DtiDesign X = build_design_matrix(dwi.table.bvals, dwi.table.bvecs);
  const std::vector<Voxel> voxels = collect_masked_voxels(dwi.mask);

  std::vector<DtiVoxelResult> results(voxels.size());
  if (!dwi.graddev) {
    // Fixed blocks of voxels, each fitted a lane per voxel; boundaries do not depend on the pool.
    struct Scratch {
      RestoreLaneScratch lanes;
      std::vector<double> signals;
      std::vector<const double*> ptrs;
    };
    const std::size_t block = 256;
    for_each_block(
        voxels.size(), block,
        [&] {
          Scratch s;
          s.lanes.resize(nvol);
          s.signals.resize(block * nvol);
          s.ptrs.resize(block);
          return s;
        },
        [&](Scratch& s, std::size_t begin, std::size_t end) {
          for (std::size_t j = begin; j < end; ++j) {
            const Voxel& v = voxels[j];
            const float* src = dwi.voxel(v[0], v[1], v[2]);
            double* dst = s.signals.data() + (j - begin) * nvol;
            for (std::size_t i = 0; i < nvol; ++i) dst[i] = static_cast<double>(src[i]);
            s.ptrs[j - begin] = dst;
          }
          fit_restore_lanes(std::span<const double* const>(s.ptrs.data(), end - begin), X, opt, s.lanes,
                            std::span<DtiVoxelResult>(results.data() + begin, end - begin));
        });
  } else {
    struct Scratch {
      RestoreScratch restore;
      std::vector<double> signal, eff_bvals;
      std::vector<Vec3> eff_bvecs;
    };
    auto fitted = run_init(
        voxels,
        [&] {
          Scratch s;
          s.signal.resize(nvol);
          s.restore.resize(nvol);
          return s;
        },
        [&](Scratch& s, const Voxel& v) {
          const float* src = dwi.voxel(v[0], v[1], v[2]);
          for (std::size_t i = 0; i < nvol; ++i) s.signal[i] = static_cast<double>(src[i]);
          const Mat3 M = dwi.graddev->matrix_ijk_at(v[0], v[1], v[2]);
          double dev = 0;
          for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) dev = std::max(dev, std::abs(M[r][c] - (r == c ? 1.0 : 0.0)));
          if (dev >= 1e-6) {
            // Gradient nonlinearity: this voxel sees its own b-values and directions.
            effective_table_into(M, dwi, s.eff_bvals, s.eff_bvecs);
            const DtiDesign Xv = build_design_matrix(s.eff_bvals, s.eff_bvecs);
            return fit_voxel_restore(s.signal.data(), Xv, opt, s.restore);
          }
          return fit_voxel_restore(s.signal.data(), X, opt, s.restore);
        });
    for (std::size_t j = 0; j < fitted.size(); ++j) results[j] = fitted[j].second;
  }

  const std::vector<std::size_t> shape3{dwi.nx(), dwi.ny(), dwi.nz()};
  DtiVolumeResult out;
  out.fa = kvf::NdArray<float>(shape3);
  out.md = kvf::NdArray<float>(shape3);
  out.s0 = kvf::NdArray<float>(shape3);
  out.outlier_fraction = kvf::NdArray<float>(shape3);
  out.tensor = kvf::NdArray<float>({dwi.nx(), dwi.ny(), dwi.nz(), 6});
  out.principal_dir = kvf::NdArray<float>({dwi.nx(), dwi.ny(), dwi.nz(), 3});
  if (diagnostics) {
    out.iterations = kvf::NdArray<std::uint32_t>(shape3);
    out.converged = kvf::NdArray<std::uint8_t>(shape3);
  }
  for (std::size_t j = 0; j < voxels.size(); ++j) {
    const Voxel& v = voxels[j];
    const DtiVoxelResult& r = results[j];
    const std::size_t idx = (v[0] * dwi.ny() + v[1]) * dwi.nz() + v[2];
    out.fa.data[idx] = static_cast<float>(r.fa);
    out.md.data[idx] = static_cast<float>(r.md);
    out.s0.data[idx] = static_cast<float>(r.s0);
    out.outlier_fraction.data[idx] =
        r.n_measurements == 0 ? 0.0f
                              : static_cast<float>(static_cast<double>(r.n_outliers) / r.n_measurements);
    const auto& T = r.tensor;
    const double t6[6] = {T[0][0], T[0][1], T[0][2], T[1][1], T[1][2], T[2][2]};
    for (int c = 0; c < 6; ++c) out.tensor.data[idx * 6 + c] = static_cast<float>(t6[c]);
    for (int c = 0; c < 3; ++c) out.principal_dir.data[idx * 3 + c] = static_cast<float>(r.principal_dir[c]);
    if (diagnostics) {
      out.iterations->data[idx] = r.iterations;
      out.converged->data[idx] = r.converged ? 1 : 0;
    }
  }
  return out;
}

}  // namespace taloqen
