#include "core/qc/slice_outliers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/error.hpp"
#include "core/qc/intervolume.hpp"
#include "core/qc/kernels/smooth_kernel.hpp"
#include "core/qc/kernels/layout_kernel.hpp"
#include "kvf/base/message.hpp"

namespace taloqen::qc {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Beyond this many wraps of the line a kernel is folded onto the line's mirror period, so a
// huge σ costs no more than a few sweeps of the line.
constexpr std::size_t kMaxWraps = 8;
// Planes the first smoothing pass makes at once: each source plane read serves all of them.
constexpr std::size_t kPlanesPerStep = 8;
constexpr std::size_t kLine = 64 / sizeof(float);

// The taps of every output position of one pass along a line of L positions, in summation
// order. Unfolded, output p sums the kernel against extended positions p … p + ntaps − 1 of
// the line (`ext` maps them to line positions, mirrored): a sliding run, whose outputs share
// their sources. Folded, each output has its own weights over the whole line.
struct AxisTaps {
  std::size_t L = 0;
  bool sliding = false;
  std::vector<double> kernel;            // sliding: every output's weights
  std::vector<std::size_t> ext;          // sliding: the line position of each extended position
  std::vector<std::size_t> start, src;   // folded: output p's taps are [start[p], start[p + 1])
  std::vector<double> w;

  // The highest line position that outputs [first, first + count) read.
  std::size_t reach(std::size_t first, std::size_t count) const {
    const auto* b = sliding ? ext.data() + first : src.data() + start[first];
    const auto* e = sliding ? ext.data() + first + count + kernel.size() - 1 : src.data() + start[first + count];
    return *std::max_element(b, e);
  }
};

AxisTaps axis_taps(const std::vector<double>& kernel, std::size_t L) {
  AxisTaps taps;
  taps.L = L;
  const auto r = static_cast<std::ptrdiff_t>((kernel.size() - 1) / 2);
  if (kernel.size() <= kMaxWraps * 2 * L) {
    taps.sliding = true;
    taps.kernel = kernel;
    for (std::size_t k = 0; k + 1 < L + kernel.size(); ++k)
      taps.ext.push_back(mirror_index(static_cast<std::ptrdiff_t>(k) - r, L));
    return taps;
  }
  // The mirror rule repeats every 2L positions: sum the weights of each residue once.
  const std::size_t period = 2 * L;
  std::vector<double> residue(period, 0.0);
  for (std::size_t t = 0; t < kernel.size(); ++t) residue[t % period] += kernel[t];
  std::vector<double> folded(L);
  taps.start.push_back(0);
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

// Outputs [first, first + count) of a pass over rows of n values: row(q) is the source row of
// line position q, output o goes to out + o·stride. `rows` is room for the source pointers.
template <class Row, class T>
void run_pass(simd::Isa isa, const AxisTaps& taps, std::size_t first, std::size_t count, std::size_t n, Row&& row,
              double* out, std::size_t stride, std::vector<const T*>& rows) {
  if (taps.sliding) {
    const std::size_t nt = taps.kernel.size();
    rows.resize(count + nt - 1);
    for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = row(taps.ext[first + k]);
    sliding_rows(isa, rows.data(), taps.kernel.data(), nt, count, n, out, stride);
    return;
  }
  for (std::size_t o = 0; o < count; ++o) {
    const std::size_t b = taps.start[first + o], nt = taps.start[first + o + 1] - b;
    rows.resize(nt);
    for (std::size_t k = 0; k < nt; ++k) rows[k] = row(taps.src[b + k]);
    weighted_rows(isa, rows.data(), taps.w.data() + b, nt, n, out + o * stride);
  }
}

// What the judgement of every volume shares, built once per call. The series is read once,
// one plane at a time along the first smoothing axis (p0), for all volumes together: each
// plane enters a ring of the planes the first pass still reads, held per volume with the
// second smoothing axis (p1) outer and the slice axis inner, so the second pass and the slice
// sums run along rows. A step makes a few planes of every volume.
struct Judge {
  simd::Isa isa = simd::Isa::Portable;
  std::size_t N = 0, axis = 2, p0 = 0, p1 = 1;
  std::size_t L0 = 0, P = 0, S = 0, plane = 0;  // extents along p0, p1 and the slice axis; P·S
  std::size_t ld = 0;                           // a volume's plane within a ring slot, padded
  std::array<std::size_t, 3> stride{};          // C-order strides of the three axes
  std::vector<std::uint8_t> judged;
  bool smooth = false;
  AxisTaps taps0, taps1;
  std::size_t ring = 0;                   // ring slots: source planes held at once
  const std::uint8_t* keep = nullptr;     // the mask in plane order, or null
  std::vector<std::uint8_t> keep_planes;  // the mask reordered, when the slice axis is not innermost

  std::size_t offset(std::size_t i, std::size_t p, std::size_t s) const {
    return i * stride[p0] + p * stride[p1] + s * stride[axis];
  }
};

// A worker's buffers, a few planes long.
struct Scratch {
  std::vector<double> pass1, pass2;
  std::vector<const float*> src;
  std::vector<const double*> rows;
};

// Source planes [first, last] of every volume into their ring slots, in parallel over pieces
// of the planes: slot q mod ring holds volume v's plane q at v·ld.
void load_planes(const Judge& j, const Series& series, std::size_t first, std::size_t last, float* ring,
                 const std::vector<std::size_t>& all) {
  const std::size_t N = j.N;
  // Planes that are one run of voxels go in blocks of it, others a row at a time.
  const bool run = j.stride[j.axis] == 1 && j.stride[j.p1] == j.S;
  constexpr std::size_t kBlock = 2048;
  const std::size_t pieces = run ? (j.plane + kBlock - 1) / kBlock : j.P;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (last + 1 - first) * pieces),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t k = r.begin(); k != r.end(); ++k) {
                        const std::size_t q = first + k / pieces, piece = k % pieces;
                        const float* base = series.values + q * j.stride[j.p0] * N;
                        float* dst = ring + (q % j.ring) * N * j.ld;
                        if (run) {
                          const std::size_t t0 = piece * kBlock, n = std::min(kBlock, j.plane - t0);
                          gather_columns(j.isa, base + t0 * N, N, n, all.data(), N, dst + t0, j.ld);
                        } else {
                          gather_columns(j.isa, base + piece * j.stride[j.p1] * N, j.stride[j.axis] * N, j.S,
                                         all.data(), N, dst + piece * j.S, j.ld);
                        }
                      }
                    });
}

// Planes [i0, i0 + count) of volume v into its deviation sums, from the ring.
void judge_step(const Judge& j, std::size_t v, std::size_t i0, std::size_t count, const float* ring,
                const std::vector<std::size_t>& held, double* dev, double* diff, Scratch& sc) {
  const std::size_t slot_size = j.N * j.ld;
  const auto source = [&](std::size_t q) -> const float* {
    KVF_ASSERT(held[q % j.ring] == q, "qc: smoothing plane not held");
    return ring + (q % j.ring) * slot_size + v * j.ld;
  };
  const auto keep_of = [&](std::size_t i) { return j.keep ? j.keep + i * j.plane : nullptr; };
  if (!j.smooth) {
    for (std::size_t i = i0; i < i0 + count; ++i) {
      const float* f = source(i);
      for (std::size_t k = 0; k < j.plane; ++k) sc.pass2[k] = f[k];
      add_slice_sums(j.isa, sc.pass2.data(), keep_of(i), j.P, j.S, dev, diff);
    }
    return;
  }
  run_pass(j.isa, j.taps0, i0, count, j.plane, source, sc.pass1.data(), j.plane, sc.src);
  for (std::size_t c = 0; c < count; ++c) {
    const double* pass1 = sc.pass1.data() + c * j.plane;
    run_pass(j.isa, j.taps1, 0, j.P, j.S, [&](std::size_t p) { return pass1 + p * j.S; }, sc.pass2.data(), j.S,
             sc.rows);
    add_slice_sums(j.isa, sc.pass2.data(), keep_of(i0 + c), j.P, j.S, dev, diff);
  }
}

// Every volume's deviation sums (dev, diff: N × S), and the runs of `also`, in one sweep.
void judge_all(const Judge& j, const Series& series, std::vector<double>& dev, std::vector<double>& diff,
               VolumeRuns* also) {
  std::vector<std::size_t> all(j.N);
  for (std::size_t v = 0; v < j.N; ++v) all[v] = v;
  // Written in full before every read: no zero-fill.
  std::unique_ptr<float[]> ring(new float[j.ring * j.N * j.ld]);
  std::vector<std::size_t> held(j.ring, j.L0);
  tbb::enumerable_thread_specific<Scratch> scratch([&] {
    Scratch sc;
    sc.pass1.resize(j.smooth ? kPlanesPerStep * j.plane : 0);
    sc.pass2.resize(j.plane);
    return sc;
  });
  std::size_t next = 0;
  for (std::size_t i0 = 0; i0 < j.L0; i0 += kPlanesPerStep) {
    const std::size_t count = std::min(kPlanesPerStep, j.L0 - i0);
    // Source planes enter the ring in order; the one a new plane replaces is out of reach
    // (a step's planes lie within the kernel's radius of it, or, folded, all are held).
    const std::size_t first_new = next;
    const std::size_t reach = j.smooth ? j.taps0.reach(i0, count) : i0 + count - 1;
    if (next <= reach) {
      load_planes(j, series, next, reach, ring.get(), all);
      for (; next <= reach; ++next) held[next % j.ring] = next;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, j.N, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      Scratch& sc = scratch.local();
      for (std::size_t v = r.begin(); v != r.end(); ++v) {
        judge_step(j, v, i0, count, ring.get(), held, dev.data() + v * j.S, diff.data() + v * j.S, sc);
        if (also)
          for (std::size_t q = first_new; q < next; ++q)
            also->visit(v, q * j.plane, ring.get() + (q % j.ring) * j.N * j.ld + v * j.ld, j.plane);
      }
    });
  }
  if (also) also->visited = true;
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
  const std::size_t n = dims[0] * dims[1] * dims[2];
  if (n == 0) return;
  std::size_t outer = 1, inner = 1;
  for (std::size_t a = 0; a < axis; ++a) outer *= dims[a];
  for (std::size_t a = axis + 1; a < 3; ++a) inner *= dims[a];
  const std::size_t L = dims[axis];
  const AxisTaps taps = axis_taps(kernel, L);
  const std::vector<double> src(in, in + n);
  std::vector<double> dst(n);
  std::vector<const double*> rows;
  for (std::size_t o = 0; o < outer; ++o) {
    const double* line = src.data() + o * L * inner;
    run_pass(isa, taps, 0, L, inner, [&](std::size_t q) { return line + q * inner; }, dst.data() + o * L * inner,
             inner, rows);
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(dst[i]);
}

OutlierSlices outlier_slices(const Series& data, const kvf::NdArray<std::uint8_t>* mask,
                             const OutlierSliceOptions& options) {
  VolumeRuns none;
  return outlier_slices(data, mask, options, none);
}

OutlierSlices outlier_slices(const Series& data, const kvf::NdArray<std::uint8_t>* mask,
                             const OutlierSliceOptions& options, VolumeRuns& also) {
  const std::size_t N = data.n_volumes();
  check_shapes(data, N, mask);
  check_outlier_options(options);
  const std::array<std::size_t, 3> dims = data.spatial();
  const std::size_t axis = options.axis;
  const std::size_t S = dims[axis];
  OutlierSlices out;
  out.options = options;
  out.flags = kvf::NdArray<std::uint8_t>({N, S});
  out.ratio = kvf::NdArray<double>({N, S});
  std::fill(out.ratio.data.begin(), out.ratio.data.end(), kNaN);

  Judge j;
  j.isa = simd::best_isa();
  j.N = N;
  j.axis = axis;
  j.p0 = axis == 0 ? 1 : 0;  // the lower in-plane axis, smoothed first
  j.p1 = axis == 2 ? 1 : 2;
  j.L0 = dims[j.p0];
  j.P = dims[j.p1];
  j.S = S;
  j.plane = j.P * j.S;
  // Volumes' planes a cache line apart modulo the page, so planes written together fall in
  // different cache sets.
  j.ld = (j.plane + kLine - 1) / kLine * kLine + kLine;
  j.stride = {dims[1] * dims[2], dims[2], 1};

  // In-mask voxel counts per slice decide which slices are judged.
  const std::size_t n_vox = data.n_voxels();
  std::vector<std::size_t> count(S, 0);
  for (std::size_t f = 0; f < n_vox; ++f)
    if (!mask || mask->data[f]) ++count[(f / j.stride[axis]) % S];
  j.judged.assign(S, 0);
  bool any = false;
  for (std::size_t s = 1; s + 1 < S; ++s)
    if (count[s] >= options.min_voxels && count[s] > 0) {
      j.judged[s] = 1;
      any = true;
    }

  if (any && N > 0) {
    const std::vector<double> kernel = gaussian_kernel(options.smoothing_sigma);
    j.smooth = kernel.size() > 1;
    j.ring = std::min(j.L0, kPlanesPerStep);
    if (j.smooth) {
      j.taps0 = axis_taps(kernel, j.L0);
      j.taps1 = axis_taps(kernel, j.P);
      // A step's planes read sources within the kernel's radius of them (the mirror only
      // brings sources nearer) or, folded, anywhere.
      j.ring = j.taps0.sliding ? std::min(j.L0, kernel.size() + kPlanesPerStep - 1) : j.L0;
    }
    if (mask && axis == 2) {
      j.keep = mask->ptr();  // planes along x, rows along y, slices along z: C order already
    } else if (mask) {
      j.keep_planes.resize(n_vox);
      for (std::size_t i = 0; i < j.L0; ++i)
        for (std::size_t p = 0; p < j.P; ++p)
          for (std::size_t s = 0; s < S; ++s) j.keep_planes[(i * j.P + p) * S + s] = mask->data[j.offset(i, p, s)];
      j.keep = j.keep_planes.data();
    }
    std::vector<double> dev(N * S, 0.0), diff(N * S, 0.0);
    // Planes along x with rows along y are runs of voxels in C order when the slices lie along z.
    judge_all(j, data, dev, diff, also.visit && axis == 2 ? &also : nullptr);
    for (std::size_t v = 0; v < N; ++v)
      for (std::size_t s = 0; s < S; ++s)
        if (j.judged[s]) out.ratio.data[v * S + s] = diff[v * S + s] > 0.0 ? dev[v * S + s] / diff[v * S + s] : kNaN;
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
