/*
 * Holds the helpers shared by the QC metrics: the shape check, DWI selection, voxel listing and a
 * reference two-pass correlation. It also holds two q-space pairings, each pairing every DWI
 * volume with at most one other DWI volume chosen by a distance in q = sqrt(b)·g. The two public
 * metrics use neither the pairings nor corr_and_means directly. They check shapes, build a plan
 * with plan_qspace, evaluate it over the requested voxel set, and return the masked or the
 * all-voxel metrics.
 */
#include "core/qc/intervolume.hpp"

#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/qc/pair_metrics.hpp"
#include "kvf/base/message.hpp"

namespace taloqen::qc {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::size_t> spatial_shape(const Series& data) { return {data.shape[0], data.shape[1], data.shape[2]}; }

// q = sqrt(b)·g with g as stored; a NaN or negative b-value counts as 0.
std::vector<Vec3> qvectors(const GradientTable& table) {
  std::vector<Vec3> q(table.size());
  for (std::size_t i = 0; i < q.size(); ++i) {
    // E.g. b = 1000 with g = (0, 0.6, 0.8) gives q ≈ (0, 18.97, 25.30); b = −5 or NaN fails the >
    // test and gives the zero vector.
    const double b = table.bvals[i] > 0.0 ? table.bvals[i] : 0.0;
    const double s = std::sqrt(b);
    for (int c = 0; c < 3; ++c) q[i][c] = s * table.bvecs[i][c];
  }
  return q;
}

double norm3(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

// Strictly smaller wins, so ties keep the lowest index. A NaN distance ranks behind every
// number: a volume with a broken direction is never chosen over a measurable one.
bool better(double d, double best) { return std::isnan(best) ? !std::isnan(d) : d < best; }

}  // namespace

void check_shapes(const Series& data, std::size_t n, const kvf::NdArray<std::uint8_t>* mask) {
  if (data.shape[3] != n)
    throw TaloqenError::dimension(kvf::message("data has {} volumes but the gradient table has {}", data.shape[3], n));
  if (mask && mask->shape != spatial_shape(data))
    throw TaloqenError::dimension(
        kvf::message("mask shape {} does not match data spatial shape {}", mask->shape, spatial_shape(data)));
}

std::vector<std::size_t> dwi_indices(const std::vector<double>& bvals, double threshold) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < bvals.size(); ++i)
    if (bvals[i] > threshold) out.push_back(i);
  return out;
}

// f counts voxels in the same order as the loops, z fastest, which is the order of the mask's
// C-order bytes.
std::vector<Voxel> voxel_list(const std::array<std::size_t, 3>& shape, const kvf::NdArray<std::uint8_t>* mask) {
  KVF_ASSERT(!mask || mask->shape == std::vector<std::size_t>(shape.begin(), shape.end()),
             "qc: mask shape differs from the voxel grid");
  std::vector<Voxel> out;
  std::size_t f = 0;
  for (std::size_t x = 0; x < shape[0]; ++x)
    for (std::size_t y = 0; y < shape[1]; ++y)
      for (std::size_t z = 0; z < shape[2]; ++z, ++f)
        if (!mask || mask->data[f]) out.push_back(Voxel{x, y, z});
  return out;
}

CorrAndMeans corr_and_means(const Series& data, const std::vector<Voxel>& voxels, std::size_t a, std::size_t b) {
  KVF_ASSERT(a < data.shape[3] && b < data.shape[3], "qc: volume index out of range");
  if (voxels.empty()) return {kNaN, kNaN, kNaN};
  // Data is voxel-major: a voxel's N volume values are contiguous, so volume a of voxel (x, y, z)
  // sits at offset ((x·Y + y)·Z + z)·N + a.
  const std::size_t Y = data.shape[1], Z = data.shape[2], N = data.shape[3];
  auto at = [&](const Voxel& v) {
    KVF_ASSERT(v[0] < data.shape[0] && v[1] < Y && v[2] < Z, "qc: voxel index out of range");
    return data.values + ((v[0] * Y + v[1]) * Z + v[2]) * N;
  };
  double sa = 0.0, sb = 0.0;
  for (const Voxel& v : voxels) {
    const float* p = at(v);
    sa += p[a];
    sb += p[b];
  }
  const double n = static_cast<double>(voxels.size());
  const double ma = sa / n, mb = sb / n;
  double sab = 0.0, saa = 0.0, sbb = 0.0;
  for (const Voxel& v : voxels) {
    const float* p = at(v);
    const double du = p[a] - ma, dw = p[b] - mb;
    sab += du * dw;
    saa += du * du;
    sbb += dw * dw;
  }
  return {sab / std::sqrt(saa * sbb), ma, mb};
}

PairList find_qspace_neighbors(const GradientTable& table, double b0_threshold) {
  const std::vector<Vec3> q = qvectors(table);
  const std::vector<std::size_t> dwi = dwi_indices(table.bvals, b0_threshold);
  PairList out;
  for (std::size_t i : dwi) {
    // found, not best, decides the first candidate, so even a NaN first distance is taken and is
    // later replaced by any number.
    std::size_t best_j = 0;
    double best = kNaN;
    bool found = false;
    for (std::size_t j : dwi) {
      if (j == i) continue;
      const Vec3 &a = q[i], &b = q[j];
      // The smaller of |q_i − q_j| and |q_i + q_j| treats g and −g as one direction; e.g. q_i =
      // (0, 0, 30) and q_j = (0, 0, −30) are at distance 0.
      const double d = std::fmin(norm3(a[0] - b[0], a[1] - b[1], a[2] - b[2]),
                                 norm3(a[0] + b[0], a[1] + b[1], a[2] + b[2]));
      if (!found || better(d, best)) {
        best_j = j;
        best = d;
        found = true;
      }
    }
    // A volume with no other DWI volume gets no pair.
    if (found) out.emplace_back(i, best_j);
  }
  return out;
}

PairList find_qspace_contrast(const GradientTable& table, double b0_threshold) {
  const std::vector<Vec3> q = qvectors(table);
  const std::vector<std::size_t> dwi = dwi_indices(table.bvals, b0_threshold);
  PairList out;
  for (std::size_t i : dwi) {
    const Vec3& a = q[i];
    const double s = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
    const double m = std::sqrt(s);
    // The tolerance scales with |q_i| but never falls below 1e-8.
    const double tol = 1e-8 * std::fmax(m, 1.0);
    std::size_t best_j = 0;
    double best = kNaN;
    bool found = false;
    for (std::size_t j : dwi) {
      if (j == i) continue;
      const Vec3& b = q[j];
      // p is q_j minus its projection onto q_i, that is, the part of q_j perpendicular to q_i.
      const double k = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / s;
      const double p[3] = {b[0] - k * a[0], b[1] - k * a[1], b[2] - k * a[2]};
      const double pn = norm3(p[0], p[1], p[2]);
      // Parallel or antiparallel partners span no plane; a zero q_i makes p NaN, skipped too.
      if (!(pn > tol)) continue;
      // Scaling p to |q_i| gives the ideal partner, and d is q_j's distance from it. E.g. q_i =
      // (10, 0, 0) and q_j = (5, 5, 0) give p = (0, 5, 0), f = 2, an ideal partner of (0, 10, 0)
      // and d = |(5, −5, 0)| ≈ 7.07.
      const double f = m / pn;
      const double d = norm3(b[0] - f * p[0], b[1] - f * p[1], b[2] - f * p[2]);
      if (!found || better(d, best)) {
        best_j = j;
        best = d;
        found = true;
      }
    }
    if (found) out.emplace_back(i, best_j);
  }
  return out;
}

namespace {

PairMetrics evaluate_on(const Series& data, const GradientTable& table, const kvf::NdArray<std::uint8_t>* mask,
                        double b0_threshold, bool with_contrast) {
  check_shapes(data, table.size(), mask);
  const QspacePlan plan = plan_qspace(table, b0_threshold);
  // With a mask, only the kept-voxel set is requested; without one, only the all-voxel set. The
  // matching set is then returned.
  const PairMetricSets sets = evaluate(plan, data, !mask, mask ? mask->ptr() : nullptr, with_contrast);
  return mask ? sets.masked : sets.all;
}

}  // namespace

std::optional<double> neighboring_dwi_correlation(const Series& data, const GradientTable& table,
                                                  const kvf::NdArray<std::uint8_t>* mask, double b0_threshold) {
  // NDC needs no contrast partners, so they are not evaluated.
  return evaluate_on(data, table, mask, b0_threshold, false).ndc;
}

std::optional<double> dwi_contrast_ratio(const Series& data, const GradientTable& table,
                                         const kvf::NdArray<std::uint8_t>* mask, double b0_threshold) {
  return evaluate_on(data, table, mask, b0_threshold, true).contrast_ratio;
}

}  // namespace taloqen::qc
