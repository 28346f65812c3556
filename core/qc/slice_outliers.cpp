#include "core/qc/slice_outliers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/error.hpp"
#include "core/qc/intervolume.hpp"
#include "core/qc/kernels/smooth_kernel.hpp"
#include "core/qc/volume_major.hpp"
#include "kvf/base/message.hpp"

namespace taloqen::qc {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Beyond this many wraps of the line a kernel is folded onto the line's mirror period, so a
// huge σ costs no more than a few sweeps of the line.
constexpr std::size_t kMaxWraps = 8;

// The taps of every output position of one pass: (source position, weight) in summation order.
struct AxisTaps {
  std::size_t L = 0;
  std::vector<std::size_t> start;  // L + 1 offsets
  std::vector<std::size_t> src;
  std::vector<double> w;
};

AxisTaps axis_taps(const std::vector<double>& kernel, std::size_t L) {
  AxisTaps taps;
  taps.L = L;
  taps.start.push_back(0);
  const auto r = static_cast<std::ptrdiff_t>((kernel.size() - 1) / 2);
  if (kernel.size() <= kMaxWraps * 2 * L) {
    for (std::size_t p = 0; p < L; ++p) {
      for (std::size_t t = 0; t < kernel.size(); ++t) {
        taps.src.push_back(mirror_index(static_cast<std::ptrdiff_t>(p) - r + static_cast<std::ptrdiff_t>(t), L));
        taps.w.push_back(kernel[t]);
      }
      taps.start.push_back(taps.src.size());
    }
    return taps;
  }
  // The mirror rule repeats every 2L positions: sum the weights of each residue once.
  const std::size_t period = 2 * L;
  std::vector<double> residue(period, 0.0);
  for (std::size_t t = 0; t < kernel.size(); ++t) residue[t % period] += kernel[t];
  std::vector<double> folded(L);
  for (std::size_t p = 0; p < L; ++p) {
    std::fill(folded.begin(), folded.end(), 0.0);
    for (std::size_t c = 0; c < period; ++c)
      folded[mirror_index(static_cast<std::ptrdiff_t>(p) - r + static_cast<std::ptrdiff_t>(c), L)] += residue[c];
    for (std::size_t q = 0; q < L; ++q) {
      taps.src.push_back(q);
      taps.w.push_back(folded[q]);
    }
    taps.start.push_back(taps.src.size());
  }
  return taps;
}

// One pass along `axis` with prebuilt taps.
void apply_taps(simd::Isa isa, const float* in, float* out, const std::array<std::size_t, 3>& dims,
                std::size_t axis, const AxisTaps& taps) {
  std::size_t outer = 1, inner = 1;
  for (std::size_t a = 0; a < axis; ++a) outer *= dims[a];
  for (std::size_t a = axis + 1; a < 3; ++a) inner *= dims[a];
  const std::size_t L = dims[axis];
  KVF_ASSERT(taps.L == L, "qc: smoothing taps built for another extent");
  for (std::size_t o = 0; o < outer; ++o) {
    const float* line = in + o * L * inner;
    float* dst = out + o * L * inner;
    smooth_columns(isa, line, dst, L, inner, {taps.start.data(), taps.src.data(), taps.w.data()});
  }
}

// Adds each in-mask voxel of a judged slice to its slice's sums: |c − (lo + hi)/2| to `dev`,
// |hi − lo|/2 to `diff`. One row-major sweep visits each slice's voxels in the order of its
// voxel list, so a slice sums as if walked alone. Edge slices are never judged, so lo and hi
// exist.
void slice_sums(const float* img, const std::uint8_t* m, const std::array<std::size_t, 3>& dims, std::size_t axis,
                const std::uint8_t* judged, double* dev, double* diff) {
  const std::size_t X = dims[0], Y = dims[1], Z = dims[2];
  if (axis == 2) {
    // Slices run along the contiguous axis: every z of a row goes to its own sums, so the row
    // vectorises. Unjudged slices sum too, unread; a voxel outside the mask adds exactly 0.
    if (Z < 3) return;
    for (std::size_t xy = 0; xy < X * Y; ++xy) {
      const float* r = img + xy * Z;
      const std::uint8_t* mr = m ? m + xy * Z : nullptr;
      if (mr) {
        for (std::size_t z = 1; z + 1 < Z; ++z) {
          const double c = r[z], lo = r[z - 1], hi = r[z + 1];
          dev[z] += mr[z] ? std::fabs(c - (lo + hi) * 0.5) : 0.0;
          diff[z] += mr[z] ? std::fabs(hi - lo) * 0.5 : 0.0;
        }
      } else {
        for (std::size_t z = 1; z + 1 < Z; ++z) {
          const double c = r[z], lo = r[z - 1], hi = r[z + 1];
          dev[z] += std::fabs(c - (lo + hi) * 0.5);
          diff[z] += std::fabs(hi - lo) * 0.5;
        }
      }
    }
    return;
  }
  const std::size_t stride = axis == 0 ? Y * Z : Z;
  for (std::size_t x = 0; x < X; ++x)
    for (std::size_t y = 0; y < Y; ++y) {
      const std::size_t s = axis == 0 ? x : y;
      if (!judged[s]) continue;
      const std::size_t base = (x * Y + y) * Z;
      double d = dev[s], t = diff[s];
      for (std::size_t z = 0; z < Z; ++z) {
        const std::size_t f = base + z;
        if (m && !m[f]) continue;
        const double c = img[f], lo = img[f - stride], hi = img[f + stride];
        d += std::fabs(c - (lo + hi) * 0.5);
        t += std::fabs(hi - lo) * 0.5;
      }
      dev[s] = d;
      diff[s] = t;
    }
}

}  // namespace

void check_outlier_options(const OutlierSliceOptions& options) {
  if (options.axis > 2) throw TaloqenError::other(kvf::message("slice axis must be 0, 1 or 2, got {}", options.axis));
  if (!(options.smoothing_sigma >= 0.0))
    throw TaloqenError::other(kvf::message("smoothing sigma must be ≥ 0, got {}", options.smoothing_sigma));
  if (options.smoothing_sigma > kMaxSmoothingSigma)
    throw TaloqenError::other(
        kvf::message("smoothing sigma must be ≤ {}, got {}", kMaxSmoothingSigma, options.smoothing_sigma));
}

std::vector<double> gaussian_kernel(double sigma) {
  KVF_ASSERT(sigma >= 0.0 && sigma <= kMaxSmoothingSigma, "qc: smoothing sigma out of range");
  const auto r = static_cast<std::size_t>(4.0 * sigma + 0.5);
  if (sigma == 0.0 || r == 0) return {1.0};
  std::vector<double> w(2 * r + 1);
  double sum = 0.0;
  for (std::size_t t = 0; t < w.size(); ++t) {
    const double k = static_cast<double>(t) - static_cast<double>(r);
    w[t] = std::exp(-0.5 * k * k / (sigma * sigma));
    sum += w[t];
  }
  for (double& x : w) x /= sum;
  return w;
}

std::size_t mirror_index(std::ptrdiff_t j, std::size_t L) {
  KVF_ASSERT(L > 0, "qc: mirror of an empty line");
  const auto period = static_cast<std::ptrdiff_t>(2 * L);
  std::ptrdiff_t a = j % period;
  if (a < 0) a += period;
  const auto ua = static_cast<std::size_t>(a);
  return ua < L ? ua : 2 * L - 1 - ua;
}

void smooth_axis(const float* in, float* out, const std::array<std::size_t, 3>& dims, std::size_t axis,
                 const std::vector<double>& kernel, simd::Isa isa) {
  KVF_ASSERT(axis < 3, "qc: smoothing axis out of range");
  if (dims[0] * dims[1] * dims[2] == 0) return;
  apply_taps(isa, in, out, dims, axis, axis_taps(kernel, dims[axis]));
}

OutlierSlices outlier_slices(const kvf::NdArray<float>& data, const kvf::NdArray<std::uint8_t>* mask,
                             const OutlierSliceOptions& options) {
  KVF_ASSERT(data.ndim() == 4, "qc: series must be 4-D");
  check_shapes(data, data.shape[3], mask);
  check_outlier_options(options);
  const std::array<std::size_t, 3> dims{data.shape[0], data.shape[1], data.shape[2]};
  const std::size_t N = data.shape[3];
  // Without voxels nothing is judged: no layout is needed.
  if (dims[0] * dims[1] * dims[2] == 0) return outlier_slices(VolumeMajor{}, N, dims, mask, options);
  std::vector<std::size_t> all(N);
  for (std::size_t v = 0; v < N; ++v) all[v] = v;
  return outlier_slices(volume_major(data, std::move(all)), N, dims, mask, options);
}

OutlierSlices outlier_slices(const VolumeMajor& vm, std::size_t N, const std::array<std::size_t, 3>& dims,
                             const kvf::NdArray<std::uint8_t>* mask, const OutlierSliceOptions& options) {
  const std::size_t axis = options.axis;
  KVF_ASSERT(axis < 3, "qc: slice axis out of range");
  const std::size_t S = dims[axis];
  OutlierSlices out;
  out.options = options;
  out.flags = kvf::NdArray<std::uint8_t>({N, S});
  out.ratio = kvf::NdArray<double>({N, S});
  std::fill(out.ratio.data.begin(), out.ratio.data.end(), kNaN);

  // In-mask voxel counts per slice decide which slices are judged.
  const std::size_t Y = dims[1], Z = dims[2];
  auto slice_of = [&](std::size_t f) { return axis == 0 ? f / (Y * Z) : axis == 1 ? (f / Z) % Y : f % Z; };
  std::vector<std::size_t> count(S, 0);
  const std::size_t n_vox = dims[0] * dims[1] * dims[2];
  for (std::size_t f = 0; f < n_vox; ++f)
    if (!mask || mask->data[f]) ++count[slice_of(f)];
  std::vector<std::uint8_t> judged(S, 0);
  bool any = false;
  for (std::size_t s = 1; s + 1 < S; ++s)
    if (count[s] >= options.min_voxels && count[s] > 0) {
      judged[s] = 1;
      any = true;
    }
  if (any) {
    KVF_ASSERT(vm.volumes.size() == N && vm.n_vox == n_vox, "qc: slice outliers need every volume laid out");
    const std::vector<double> kernel = gaussian_kernel(options.smoothing_sigma);
    const bool smooth = kernel.size() > 1;
    const simd::Isa isa = simd::best_isa();
    std::array<std::size_t, 2> plane{};
    for (std::size_t a = 0, k = 0; a < 3; ++a)
      if (a != axis) plane[k++] = a;
    AxisTaps taps0, taps1;
    if (smooth) {
      taps0 = axis_taps(kernel, dims[plane[0]]);
      taps1 = axis_taps(kernel, dims[plane[1]]);
    }
    struct Scratch {
      std::vector<float> a, b;
      std::vector<double> dev, diff;  // per slice: Σ|c − (lo + hi)/2|, Σ|hi − lo|/2
    };
    tbb::enumerable_thread_specific<Scratch> scratch([&] {
      Scratch s;
      s.dev.resize(S);
      s.diff.resize(S);
      if (smooth) {
        s.a.resize(vm.n_vox);
        s.b.resize(vm.n_vox);
      }
      return s;
    });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, N, 1), [&](const tbb::blocked_range<std::size_t>& range) {
      Scratch& sc = scratch.local();
      for (std::size_t v = range.begin(); v != range.end(); ++v) {
        const float* img = vm.volume(v);
        if (smooth) {
          apply_taps(isa, img, sc.a.data(), dims, plane[0], taps0);
          apply_taps(isa, sc.a.data(), sc.b.data(), dims, plane[1], taps1);
          img = sc.b.data();
        }
        std::fill(sc.dev.begin(), sc.dev.end(), 0.0);
        std::fill(sc.diff.begin(), sc.diff.end(), 0.0);
        slice_sums(img, mask ? mask->ptr() : nullptr, dims, axis, judged.data(), sc.dev.data(), sc.diff.data());
        double* row = out.ratio.ptr() + v * S;
        for (std::size_t s = 0; s < S; ++s)
          if (judged[s]) row[s] = sc.diff[s] > 0.0 ? sc.dev[s] / sc.diff[s] : kNaN;
      }
    });
  }

  for (std::size_t v = 0; v < N; ++v)
    for (std::size_t s = 0; s < S; ++s)
      if (out.ratio.data[v * S + s] > options.threshold) {
        out.flags.data[v * S + s] = 1;
        out.flagged.emplace_back(v, s);
      }
  return out;
}

}  // namespace taloqen::qc
