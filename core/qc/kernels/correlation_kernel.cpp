#include "core/qc/kernels/correlation_kernel.hpp"

#include <utility>

namespace taloqen::qc {

namespace kernel_detail {

namespace {

constexpr std::size_t kWays = 4;

template <class At>
double row_sum_ways(std::size_t n, At at) {
  double s[kWays] = {};
  std::size_t t = 0;
  for (; t + kWays <= n; t += kWays)
    for (std::size_t k = 0; k < kWays; ++k) s[k] += at(t + k);
  for (std::size_t k = 0; t < n; ++t, ++k) s[k] += at(t);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

template <class At>
CenteredSums centered_ways(double ma, double mb, std::size_t n, At at) {
  double ab[kWays] = {}, aa[kWays] = {}, bb[kWays] = {};
  auto add = [&](std::size_t k, std::size_t t) {
    const auto [u, w] = at(t);
    const double du = u - ma, dw = w - mb;
    ab[k] += du * dw;
    aa[k] += du * du;
    bb[k] += dw * dw;
  };
  std::size_t t = 0;
  for (; t + kWays <= n; t += kWays)
    for (std::size_t k = 0; k < kWays; ++k) add(k, t + k);
  for (std::size_t k = 0; t < n; ++t, ++k) add(k, t);
  auto total = [](const double* x) { return (x[0] + x[1]) + (x[2] + x[3]); };
  return {total(ab), total(aa), total(bb)};
}

}  // namespace

double row_sum_generic(const float* row, const VoxelSpan& v) {
  if (v.index) return row_sum_ways(v.n, [&](std::size_t t) { return static_cast<double>(row[v.index[t]]); });
  return row_sum_ways(v.n, [&](std::size_t t) { return static_cast<double>(row[t]); });
}

CenteredSums centered_sums_generic(const float* ra, const float* rb, double ma, double mb, const VoxelSpan& v) {
  if (v.index)
    return centered_ways(ma, mb, v.n, [&](std::size_t t) {
      const std::size_t f = v.index[t];
      return std::pair<double, double>(ra[f], rb[f]);
    });
  return centered_ways(ma, mb, v.n, [&](std::size_t t) { return std::pair<double, double>(ra[t], rb[t]); });
}

}  // namespace kernel_detail

double row_sum(KernelIsa isa, const float* row, const VoxelSpan& voxels) {
#if TQ_HAVE_QC_AVX2
  if (isa != KernelIsa::Generic) return kernel_detail::row_sum_avx2(row, voxels);
#endif
  return kernel_detail::row_sum_generic(row, voxels);
}

CenteredSums centered_sums(KernelIsa isa, const float* ra, const float* rb, double ma, double mb,
                           const VoxelSpan& voxels) {
#if TQ_HAVE_QC_AVX2
  if (isa != KernelIsa::Generic) return kernel_detail::centered_sums_avx2(ra, rb, ma, mb, voxels);
#endif
  return kernel_detail::centered_sums_generic(ra, rb, ma, mb, voxels);
}

}  // namespace taloqen::qc
