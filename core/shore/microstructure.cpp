#include "core/shore/microstructure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "core/error.hpp"
#include "core/shore/math.hpp"
#include "kvf/base/constants.hpp"
#include "kvf/base/message.hpp"

namespace taloqen {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSixteenPi = 50.26548245743669;
constexpr double kEightPiPow6 = 7691.113548602434;
constexpr double kSixSqrtTwoPi = 15.039769647786002;

double sign_pow(std::uint32_t k) { return k % 2 == 0 ? 1.0 : -1.0; }

// Generalised Laguerre L_n^{(1/2)}(0) for n = 0 … N.
std::vector<double> laguerre_half_at_zero(std::uint32_t n_max) {
  std::vector<double> l(n_max + 1);
  l[0] = 1.0;
  if (n_max >= 1) l[1] = 1.5;
  for (std::uint32_t k = 1; k < n_max; ++k)
    l[k + 1] = (l[k] * (2.0 * k + 1.5) - l[k - 1] * (k + 0.5)) / (k + 1.0);
  return l;
}

// Everything that depends only on the basis, so that a voxel costs a few dot products.
struct ScalarWeights {
  std::vector<std::size_t> radial_offset;  // offset of c(n, 0, 0), per n
  std::vector<double> e0, rtop, msd, qiv;  // per n
  double qiv_scale = 0.0;
  std::vector<NlBlock> blocks;
  std::vector<double> rtap, rtpp;     // per block: 4π²ζ·A/W and 2π√ζ·B/W (0: block skipped)
  std::vector<std::size_t> sh_offset;  // per block: offset of its degree's values in the SH buffer
  std::size_t sh_size = 0;
  std::uint32_t l_max = 0;
  std::vector<std::size_t> degree_offset;  // per even degree: offset of its 2l + 1 values
  std::vector<double> sh_norm;  // (l/2)·(l_max + 1) + m: N_lm = √((2l+1)/(4π)·(l−m)!/(l+m)!), ×√2 for m > 0
};

ScalarWeights make_weights(const ScalarBasisInfo& info) {
  ScalarWeights w;
  const double zeta = info.zeta;
  const double z15 = std::pow(zeta, 1.5);
  const std::uint32_t N = info.radial_order;
  const std::vector<double> lag = laguerre_half_at_zero(N);
  w.radial_offset.assign(N + 1, 0);
  for (const NlBlock& b : info.blocks)
    if (b.l == 0) w.radial_offset[b.n] = b.offset;
  for (std::uint32_t n = 0; n <= N; ++n) {
    const double fact = math::factorial(n);
    const double g = math::gamma(n + 1.5);
    const double kappa = std::sqrt(2.0 * fact / (z15 * g));
    const double f = math::hyp2f1_at_two(-static_cast<double>(n), 2.5, 1.5);
    w.e0.push_back(kappa * lag[n] * kShoreY00);
    w.rtop.push_back(sign_pow(n) * std::sqrt(kSixteenPi * z15 * g / fact));
    w.msd.push_back(sign_pow(n) * std::sqrt(9.0 * g / (kEightPiPow6 * std::pow(zeta, 3.5) * fact)) * f);
    w.qiv.push_back(kappa * g / fact * f);
  }
  w.qiv_scale = kSixSqrtTwoPi * std::pow(zeta, 2.5);

  // Spherical values of every even degree ≤ N, one after the other.
  std::vector<std::size_t>& degree_offset = w.degree_offset;
  for (std::uint32_t l = 0; l <= N; l += 2) {
    degree_offset.push_back(w.sh_size);
    w.sh_size += 2 * l + 1;
    w.l_max = l;
  }
  w.sh_norm.assign(degree_offset.size() * (w.l_max + 1), 0.0);
  for (std::uint32_t l = 0; l <= w.l_max; l += 2)
    for (std::uint32_t m = 0; m <= l; ++m)
      w.sh_norm[l / 2 * (w.l_max + 1) + m] =
          (m > 0 ? kvf::kSqrt2 : 1.0) *
          std::sqrt((2.0 * l + 1.0) / kvf::kFourPi * math::factorial(l - m) / math::factorial(l + m));
  w.blocks = info.blocks;
  for (const NlBlock& b : info.blocks) {
    const std::uint32_t n = b.n, l = b.l;
    const double gn = math::gamma(n + 1.5);
    double t = 0.0;
    for (std::uint32_t i = 0; i <= n - l; ++i) {
      const double e = (l + 1) / 2.0 + i;
      t += sign_pow(i) * gn / (math::factorial(n - l - i) * math::gamma(l + i + 1.5)) * math::gamma(e) *
           std::pow(2.0, e) / math::factorial(i);
    }
    const double wnl =
        sign_pow(l / 2) * std::sqrt(2.0 * kvf::kPi * z15 * gn / (std::pow(2.0, l) * math::factorial(n - l)));
    const double a = sign_pow(n - l) * std::pow(2.0, -(l + 3.0) / 2.0) * (2.0 / kvf::kPi) * t;
    const double bb = std::pow(-0.5, l / 2) / std::sqrt(kvf::kPi) * t;
    w.rtap.push_back(a == 0.0 ? 0.0 : 4.0 * kvf::kPi * kvf::kPi * zeta * a / wnl);
    w.rtpp.push_back(bb == 0.0 ? 0.0 : 2.0 * kvf::kPi * std::sqrt(zeta) * bb / wnl);
    w.sh_offset.push_back(degree_offset[l / 2]);
  }
  return w;
}

double clamp_nonnegative(double v) { return v > 0.0 ? v : 0.0; }  // NaN → 0

// A voxel's K coefficients, widened to double as they are read.
template <class T>
struct CoefView {
  const T* c;
  std::size_t k;
  double operator()(std::size_t i) const { return static_cast<double>(c[i]); }
  // Eight independent partial sums: one running sum is a chain of dependent additions, the
  // larger part of a voxel's cost (and a widening cast is not vectorised by the library).
  double squared_norm() const {
    double acc[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 8 <= k; i += 8)
      for (std::size_t j = 0; j < 8; ++j) {
        const double v = static_cast<double>(c[i + j]);
        acc[j] += v * v;
      }
    for (; i < k; ++i) {
      const double v = static_cast<double>(c[i]);
      acc[i % 8] += v * v;
    }
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  }
};

// The SHORE angular functions of every even degree ≤ l_max at the unit vector u, into
// sh[degree_offset + l + m]: the values of `brainsuite_sh_block`, with cos(mφ), sin(mφ) by the
// angle-addition recurrence and the normalisations precomputed, so a voxel costs one square
// root instead of a few dozen transcendental calls.
void angular_values(const ScalarWeights& w, double ux, double uy, double uz, double* sh) {
  const std::uint32_t lmax = w.l_max;
  const double c = std::clamp(uz, -1.0, 1.0);
  const double s = std::sqrt(std::max((1.0 - c) * (1.0 + c), 0.0));
  const double rho = std::sqrt(ux * ux + uy * uy);  // of a unit vector: no overflow to guard against
  const double cp = rho > 0.0 ? ux / rho : 1.0, sp = rho > 0.0 ? uy / rho : 0.0;  // φ = atan2(uy, ux)
  double cm = 1.0, sm = 0.0;  // cos(mφ), sin(mφ)
  double pmm = 1.0;           // P_m^m with the Condon–Shortley phase
  for (std::uint32_t m = 0; m <= lmax; ++m) {
    if (m > 0) {
      pmm *= -(2.0 * m - 1.0) * s;
      const double cn = cm * cp - sm * sp;
      sm = sm * cp + cm * sp;
      cm = cn;
    }
    double p_km2 = 0.0, p_km1 = pmm;  // P_{l−1}^m, P_l^m while raising l from m
    for (std::uint32_t l = m; l <= lmax; ++l) {
      if (l > m) {
        const double p = l == m + 1 ? (2.0 * m + 1.0) * c * pmm
                                    : ((2.0 * l - 1.0) * c * p_km1 - (l + m - 1.0) * p_km2) / (l - static_cast<double>(m));
        p_km2 = p_km1;
        p_km1 = p;
      }
      if (l % 2 != 0) continue;
      double* out = sh + w.degree_offset[l / 2];
      const double a = w.sh_norm[l / 2 * (lmax + 1) + m] * p_km1;
      if (m == 0) {
        out[l] = a;
      } else {
        out[l - m] = a * cm;
        out[l + m] = (m % 2 == 1 ? a : -a) * sm;
      }
    }
  }
}

// The six scalars of one voxel, native units; `sh` holds sh_size doubles. `fast_angular`
// chooses `angular_values` over the basis's own `brainsuite_sh_block`.
template <class T>
std::array<double, 6> voxel_scalars(const ScalarWeights& w, const CoefView<T>& c,
                                    const std::optional<std::array<double, 3>>& direction, double* sh,
                                    bool fast_angular) {
  std::array<double, 6> out;
  out.fill(kNaN);
  double e0 = 0.0;
  for (std::size_t n = 0; n < w.e0.size(); ++n) e0 += w.e0[n] * c(w.radial_offset[n]);
  if (e0 == 0.0 || !std::isfinite(e0)) return out;
  const double inv = 1.0 / e0;

  double s_rtop = 0.0, s_msd = 0.0, s_qiv = 0.0;
  for (std::size_t n = 0; n < w.e0.size(); ++n) {
    const double cn = c(w.radial_offset[n]) * inv;
    s_rtop += w.rtop[n] * cn;
    s_msd += w.msd[n] * cn;
    s_qiv += w.qiv[n] * cn;
  }
  out[kRtop] = clamp_nonnegative(s_rtop);
  out[kMsd] = clamp_nonnegative(s_msd);
  const double v = w.qiv_scale * s_qiv;
  out[kQiv] = (v > 0.0 && std::isfinite(v)) ? 1.0 / v : kNaN;

  // ĉ(0,0,0)²/Σĉ² = c(0,0,0)²/Σc² (E0 cancels): one reduction, and exactly 0 for
  // a pure Gaussian.
  const double ss = c.squared_norm();
  const double c0 = c(0);
  out[kNg] = ss == 0.0 ? 0.0 : std::sqrt(std::max(1.0 - c0 * c0 / ss, 0.0));

  if (direction) {
    const auto& d = *direction;
    const double len2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    if (len2 > 0.0 && std::isfinite(len2)) {
      const double len = std::sqrt(len2);
      const double ux = d[0] / len, uy = d[1] / len, uz = d[2] / len;
      if (fast_angular) {
        angular_values(w, ux, uy, uz, sh);
      } else {
        const double phi = std::atan2(uy, ux);
        const double theta = std::acos(std::clamp(uz, -1.0, 1.0));
        for (std::uint32_t l = 0; l <= w.l_max; l += 2) brainsuite_sh_block_into(l, phi, theta, sh + w.degree_offset[l / 2]);
      }
      double ra = 0.0, rp = 0.0;
      for (std::size_t b = 0; b < w.blocks.size(); ++b) {
        const NlBlock& blk = w.blocks[b];
        const double* y = sh + w.sh_offset[b];
        double s = 0.0;
        for (std::size_t m = 0; m < blk.size; ++m) s += c(blk.offset + m) * inv * y[m];
        if (w.rtap[b] != 0.0) ra += w.rtap[b] * s;
        if (w.rtpp[b] != 0.0) rp += w.rtpp[b] * s;
      }
      out[kRtap] = clamp_nonnegative(ra);
      out[kRtpp] = clamp_nonnegative(rp);
    }
  }
  return out;
}

std::array<double, 6> reference_scalars(std::span<const double> c, const ScalarBasisInfo& info,
                                        const std::optional<std::array<double, 3>>& direction) {
  KVF_ASSERT(c.size() == info.indices.size(), "microstructure: coefficient count does not match the basis");
  const ScalarWeights w = make_weights(info);
  std::vector<double> sh(w.sh_size);
  return voxel_scalars(w, CoefView<double>{c.data(), c.size()}, direction, sh.data(), false);
}

// "3.246e-3": three decimals, the exponent without sign padding or leading zeros.
std::string sci3(double v) {
  std::string s = fmt::format("{:.3e}", v);
  const std::size_t e = s.find('e');
  if (e == std::string::npos) return s;
  const int exponent = std::stoi(s.substr(e + 1));
  return s.substr(0, e + 1) + std::to_string(exponent);
}

// Index ⌊q·w + 0.5⌋ capped at w of the ascending order of values[0 … w].
std::size_t rank_index(double q, std::size_t w) {
  return std::min(static_cast<std::size_t>(std::floor(q * static_cast<double>(w) + 0.5)), w);
}

// The finite values of `v`, unordered.
void finite_values(const std::vector<float>& v, std::vector<float>& out) {
  out.clear();
  for (float x : v)
    if (std::isfinite(x)) out.push_back(x);
}

// Rejection and display statistics of one scalar; their diagnostic lines go to `reject_lines`
// and `stat_lines`.
void reject_and_describe(std::size_t which, std::vector<float>& values, const MicrostructureOptions& opt,
                         std::size_t n_mask, std::optional<ScalarOutlierStat>& report,
                         std::optional<ScalarDisplayStat>& display, std::string& reject_lines,
                         std::string& stat_lines) {
  const std::string name = kMicrostructureNames[which];
  if (opt.outlier_factor) {
    const ScalarOutlierStat st = reject_outliers(values, *opt.outlier_factor);
    if (!opt.quiet && !st.p99) {
      reject_lines += kvf::message(
          "[microstructure] {}: no finite values (e.g. RTAP/RTPP without peaks); skipped rejection\n", name);
    } else if (!opt.quiet) {
      const double pct = 100.0 * static_cast<double>(st.rejected_count) / static_cast<double>(st.finite_count_before);
      reject_lines += kvf::message("[microstructure] {}: rejected {}/{} ({}%) as fit failures above {} ({}× p99={})\n",
                                   name, st.rejected_count, st.finite_count_before, fmt::format("{:.3f}", pct),
                                   sci3(*st.threshold), fmt::format("{}", *opt.outlier_factor), sci3(*st.p99));
    }
    report = st;
  }
  if (!opt.statistics) return;
  display = display_statistics(values, which == kNg);
  if (opt.quiet) return;
  if (!display) {
    stat_lines += kvf::message("[microstructure] {}: no finite values (e.g. RTAP/RTPP without peaks)\n", name);
  } else {
    stat_lines += kvf::message("[microstructure] {}: median={} p99={} max={} (suggested colormap [0, {}]; finite {}/{})\n",
                               name, sci3(*display->median), sci3(*display->p99), sci3(*display->max),
                               sci3(*display->p99), display->finite_count, n_mask);
  }
}

}  // namespace

ScalarOutlierStat reject_outliers(std::vector<float>& values, float factor) {
  ScalarOutlierStat st;
  std::size_t n = 0;
  for (float x : values) n += std::isfinite(x) ? 1 : 0;
  st.finite_count_before = n;
  if (n == 0) return st;
  // The value of rank k is the (n − k)-th largest: one pass keeping the n − k largest in a
  // min-heap (about 1% of the values), most values failing the first comparison.
  const std::size_t k = rank_index(0.99, n - 1);
  const std::size_t top = n - k;
  std::vector<float> heap;
  heap.reserve(top);
  for (float x : values) {
    if (!std::isfinite(x)) continue;
    if (heap.size() < top) {
      heap.push_back(x);
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    } else if (x > heap.front()) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      heap.back() = x;
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
  }
  const float p99 = heap.front();
  const float threshold = p99 * factor;
  for (float& x : values)
    if (std::isfinite(x) && x > threshold) {
      x = std::numeric_limits<float>::quiet_NaN();
      ++st.rejected_count;
    }
  st.threshold = threshold;
  st.p99 = p99;
  return st;
}

std::optional<ScalarDisplayStat> display_statistics(const std::vector<float>& values, bool unit_interval) {
  std::vector<float> f;
  finite_values(values, f);
  if (f.empty()) return std::nullopt;
  // Ascending ranks by successive selections, each on the part right of the previous rank.
  const std::size_t w = f.size() - 1;
  std::size_t lo = 0;
  auto at_rank = [&](std::size_t k) {
    std::nth_element(f.begin() + static_cast<std::ptrdiff_t>(lo), f.begin() + static_cast<std::ptrdiff_t>(k), f.end());
    lo = k;
    return f[k];
  };
  ScalarDisplayStat st;
  st.finite_count = f.size();
  st.min = at_rank(0);
  st.median = at_rank(rank_index(0.5, w));
  st.p95 = at_rank(rank_index(0.95, w));
  st.p99 = at_rank(rank_index(0.99, w));
  st.max = at_rank(w);
  st.suggested_max = unit_interval ? std::min(*st.p99, 1.0f) : *st.p99;
  return st;
}

MicrostructureUnits parse_microstructure_units(std::string_view text) {
  if (text == "um") return MicrostructureUnits::Micrometres;
  if (text == "mm") return MicrostructureUnits::Millimetres;
  throw TaloqenError::other(kvf::message("units must be 'um' or 'mm', got {}", text));
}

ScalarBasisInfo ScalarBasisInfo::from_basis(const ShoreBasis& basis) {
  ScalarBasisInfo info;
  info.radial_order = basis.radial_order();
  info.zeta = basis.zeta();
  info.indices = basis.indices();
  for (std::size_t k = 0; k < info.indices.size();) {
    const ShoreIndex& ix = info.indices[k];
    const std::size_t size = 2 * static_cast<std::size_t>(ix.l) + 1;
    info.blocks.push_back({k, size, ix.n, ix.l});
    k += size;
  }
  return info;
}

double predict_e0(std::span<const double> c, const ScalarBasisInfo& info) {
  KVF_ASSERT(c.size() == info.indices.size(), "microstructure: coefficient count does not match the basis");
  const ScalarWeights w = make_weights(info);
  double e0 = 0.0;
  for (std::size_t n = 0; n < w.e0.size(); ++n) e0 += w.e0[n] * c[w.radial_offset[n]];
  return e0;
}

double rtop(std::span<const double> c, const ScalarBasisInfo& info) { return reference_scalars(c, info, {})[kRtop]; }
double msd(std::span<const double> c, const ScalarBasisInfo& info) { return reference_scalars(c, info, {})[kMsd]; }
double qiv(std::span<const double> c, const ScalarBasisInfo& info) { return reference_scalars(c, info, {})[kQiv]; }
double ng(std::span<const double> c, const ScalarBasisInfo& info) { return reference_scalars(c, info, {})[kNg]; }
double rtap(std::span<const double> c, const ScalarBasisInfo& info, const std::array<double, 3>& direction) {
  return reference_scalars(c, info, direction)[kRtap];
}
double rtpp(std::span<const double> c, const ScalarBasisInfo& info, const std::array<double, 3>& direction) {
  return reference_scalars(c, info, direction)[kRtpp];
}

MicrostructureScalars compute_microstructure(const ShoreBasis& basis, const kvf::NdArray<float>& coefficients,
                                             const std::vector<Voxel>& voxels,
                                             const std::optional<kvf::NdArray<float>>& directions,
                                             const MicrostructureOptions& opt) {
  const std::size_t K = basis.size();
  KVF_ASSERT(coefficients.ndim() == 4 && coefficients.dim(3) == K,
             "microstructure: coefficient volume does not match the basis");
  const std::size_t X = coefficients.dim(0), Y = coefficients.dim(1), Z = coefficients.dim(2);
  KVF_ASSERT(!directions || directions->shape == std::vector<std::size_t>({X, Y, Z, 3}),
             "microstructure: direction volume does not match the coefficient grid");
  const ScalarBasisInfo info = ScalarBasisInfo::from_basis(basis);
  const ScalarWeights w = make_weights(info);

  // Native units to µm: mm⁻³, mm⁻², mm⁻¹, mm², mm⁵ (single-precision products); NG is unitless.
  std::array<float, 6> scale = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  if (opt.units == MicrostructureUnits::Micrometres) scale = {1e-9f, 1e-6f, 1e-3f, 1e6f, 1e15f, 1.0f};

  const std::size_t nv = voxels.size();
  std::array<std::vector<float>, 6> values;
  for (auto& v : values) v.resize(nv);
  for_each_block(
      nv, 256, [&] { return std::vector<double>(std::max<std::size_t>(w.sh_size, 1)); },
      [&](std::vector<double>& sh, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          const Voxel& v = voxels[i];
          const std::size_t flat = (v[0] * Y + v[1]) * Z + v[2];
          KVF_ASSERT(v[0] < X && v[1] < Y && v[2] < Z, "microstructure: voxel outside the grid");
          const float* c = coefficients.ptr() + flat * K;
          std::optional<std::array<double, 3>> dir;
          if (directions) {
            const float* d = directions->ptr() + flat * 3;
            if (std::isfinite(d[0]) && std::isfinite(d[1]) && std::isfinite(d[2])) dir = {{d[0], d[1], d[2]}};
            else dir = {{0.0, 0.0, 0.0}};
          }
          const auto s = voxel_scalars(w, CoefView<float>{c, K}, dir, sh.data(), true);
          for (std::size_t j = 0; j < 6; ++j) values[j][i] = static_cast<float>(s[j]) * scale[j];
        }
      });

  // Scalar by scalar and independent of each other: rejection, statistics, scatter.
  MicrostructureScalars out;
  std::array<std::optional<ScalarOutlierStat>, 6> reports;
  std::array<std::string, 6> reject_lines, stat_lines;
  tbb::parallel_for(std::size_t{0}, std::size_t{6}, [&](std::size_t j) {
    reject_and_describe(j, values[j], opt, nv, reports[j], out.display[j], reject_lines[j], stat_lines[j]);
    out.maps[j] = kvf::NdArray<float>({X, Y, Z});
    float* dst = out.maps[j].ptr();
    for (std::size_t i = 0; i < nv; ++i) {
      const Voxel& v = voxels[i];
      dst[(v[0] * Y + v[1]) * Z + v[2]] = values[j][i];
    }
  });
  if (opt.outlier_factor) {
    MicrostructureOutlierReport r;
    r.p99_factor = *opt.outlier_factor;
    for (std::size_t j = 0; j < 6; ++j) r.scalars[j] = reports[j].value_or(ScalarOutlierStat{});
    out.outliers = r;
  }
  if (!opt.quiet) {
    // Rejection lines of every scalar first, then the statistics: the order of a sequential run.
    std::string all;
    for (const std::string& l : reject_lines) all += l;
    for (const std::string& l : stat_lines) all += l;
    std::fputs(all.c_str(), stderr);
  }
  return out;
}

MicrostructureScalars shore_microstructure(const kvf::NdArray<float>& coefficients, std::uint32_t radial_order,
                                           double zeta, const kvf::NdArray<std::uint8_t>& mask,
                                           const std::optional<kvf::NdArray<float>>& directions,
                                           std::string_view units, std::optional<double> outlier_factor) {
  MicrostructureOptions opt;
  opt.units = parse_microstructure_units(units);
  opt.quiet = true;
  opt.statistics = false;  // the caller receives the maps only
  KVF_ASSERT(coefficients.ndim() == 4 && mask.ndim() == 3, "microstructure: coefficient or mask rank");
  const std::vector<std::size_t> grid(coefficients.shape.begin(), coefficients.shape.begin() + 3);
  if (mask.shape != grid) throw TaloqenError::other("mask does not match the coefficient grid");
  if (!(zeta > 0.0) || !std::isfinite(zeta))
    throw TaloqenError::other(kvf::message("zeta must be a positive number, got {}", zeta));
  check_radial_order(radial_order);
  check_channels(coefficients.dim(3), radial_order);
  if (directions) {
    const std::vector<std::size_t> expect{grid[0], grid[1], grid[2], 3};
    if (directions->shape != expect)
      throw TaloqenError::other(kvf::message("directions must have shape {}, got {}", expect, directions->shape));
  }
  if (outlier_factor) {
    if (!(*outlier_factor > 0.0) || !std::isfinite(static_cast<float>(*outlier_factor)))
      throw TaloqenError::other(
          kvf::message("outlier_factor must be a positive number or None, got {}", *outlier_factor));
    opt.outlier_factor = static_cast<float>(*outlier_factor);
  }
  const ShoreBasis basis(radial_order, zeta);
  return compute_microstructure(basis, coefficients, collect_masked_voxels(mask), directions, opt);
}

}  // namespace taloqen
