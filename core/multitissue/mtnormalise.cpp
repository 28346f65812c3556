#include "core/multitissue/mtnormalise.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "core/error.hpp"
#include "kvf/base/message.hpp"

namespace taloqen {

namespace {

std::string shape3(const kvf::NdArray<float>& a) {
  return kvf::shape_str(std::vector<std::size_t>(a.shape.begin(), a.shape.begin() + std::min<std::size_t>(3, a.ndim())));
}

double balanced_sum(const std::array<double, 3>& a, const Triplet& t) { return a[0] * t[0] + a[1] * t[1] + a[2] * t[2]; }

std::size_t basis_count(std::uint64_t p) { return static_cast<std::size_t>((p + 1) * (p + 2) * (p + 3) / 6); }

// u^a·v^b·w^c for a = 0…p, b = 0…p−a, c = 0…p−a−b (a outermost), written into `out`.
void basis_row(double u, double v, double w, std::uint32_t p, double* out) {
  std::size_t j = 0;
  double ua = 1.0;
  for (std::uint32_t a = 0; a <= p; ++a, ua *= u) {
    double vb = 1.0;
    for (std::uint32_t b = 0; b + a <= p; ++b, vb *= v) {
      double wc = 1.0;
      for (std::uint32_t c = 0; c + b + a <= p; ++c, wc *= w) out[j++] = ua * vb * wc;
    }
  }
}

struct Grid {
  double cx, cy, cz, s;
  explicit Grid(const std::vector<std::size_t>& shape)
      : cx((static_cast<double>(shape[0]) - 1) / 2), cy((static_cast<double>(shape[1]) - 1) / 2),
        cz((static_cast<double>(shape[2]) - 1) / 2),
        s(std::max((static_cast<double>(shape[0]) + static_cast<double>(shape[1]) + static_cast<double>(shape[2])) / 6.0, 1.0)) {}
  void row(std::size_t x, std::size_t y, std::size_t z, std::uint32_t p, double* out) const {
    basis_row((static_cast<double>(x) - cx) / s, (static_cast<double>(y) - cy) / s, (static_cast<double>(z) - cz) / s, p, out);
  }
};

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Fits ln(α·t) − L by the polynomial over the inliers; returns the coefficients and sets
// f = exp(φ·c) at every masked voxel.
Eigen::VectorXd update_field(double log_target, const RowMatrix& basis, const Eigen::MatrixXd& gram_all,
                             std::span<const Triplet> t,
                             const std::array<double, 3>& alpha, std::span<const std::uint8_t> w,
                             std::vector<double>& field) {
  // Normal equations over the inliers as one weighted product (the weights are 0 or 1).
  const auto n = static_cast<Eigen::Index>(t.size());
  Eigen::VectorXd w01(n), wy(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    const double s = balanced_sum(alpha, t[k]);
    w01[i] = w[k] ? 1.0 : 0.0;
    wy[i] = w[k] && s > 0.0 ? std::log(s) - log_target : 0.0;
  }
  // ΦᵀΦ over every masked voxel is formed once; the few outliers are taken out again here,
  // unless they are the majority.
  std::size_t outliers = 0;
  for (std::uint8_t x : w) outliers += x ? 0 : 1;
  Eigen::MatrixXd A;
  if (2 * outliers < t.size()) {
    A = gram_all;
    for (Eigen::Index i = 0; i < n; ++i)
      if (!w[static_cast<std::size_t>(i)]) A.noalias() -= basis.row(i).transpose() * basis.row(i);
  } else {
    A = basis.transpose() * (w01.asDiagonal() * basis);
  }
  const Eigen::VectorXd b = basis.transpose() * wy;
  const double delta = 1e-12 * std::max(1.0, A.diagonal().maxCoeff());
  A.diagonal().array() += delta;
  const Eigen::LLT<Eigen::MatrixXd> llt(A);
  if (llt.info() != Eigen::Success) {
    throw TaloqenError::other("mtnormalise: field normal equations not PD — try a lower poly_order");
  }
  Eigen::VectorXd c = llt.solve(b);
  const Eigen::VectorXd lf = basis * c;
  for (std::size_t i = 0; i < field.size(); ++i) field[i] = std::exp(lf[static_cast<Eigen::Index>(i)]);
  return c;
}

std::array<double, 3> solve_balance(std::span<const Triplet> t, std::span<const double> f,
                                    std::span<const std::uint8_t> w) {
  Eigen::Matrix3d M = Eigen::Matrix3d::Zero();
  Eigen::Vector3d v = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!w[i]) continue;
    const Eigen::Vector3d x(t[i][0] / f[i], t[i][1] / f[i], t[i][2] / f[i]);
    M.noalias() += x * x.transpose();
    v += x;
  }
  const double delta = 1e-12 * std::max({1.0, M(0, 0), M(1, 1), M(2, 2)});
  M.diagonal().array() += delta;
  const Eigen::LLT<Eigen::Matrix3d> llt(M);
  if (llt.info() != Eigen::Success) throw TaloqenError::other("mtnormalise: balance-factor normal equations not PD");
  const Eigen::Vector3d a = llt.solve(v);
  for (int k = 0; k < 3; ++k) {
    if (!(std::isfinite(a[k]) && a[k] > 0.0)) {
      throw TaloqenError::other(kvf::message("mtnormalise: non-positive tissue balance factor computed: [{}, {}, {}]",
                                            a[0], a[1], a[2]));
    }
  }
  const double g = std::exp((std::log(a[0]) + std::log(a[1]) + std::log(a[2])) / 3.0);
  return {a[0] / g, a[1] / g, a[2] / g};
}

}  // namespace

namespace {

// Buffers of the outlier rule, kept across the many calls of one normalisation.
struct OutlierScratch {
  std::vector<double> ratio, sample, low, high, all;
};

// The values of ranks k1 ≤ k2 (ascending) among the numbers of `v` (NaNs skipped), `count`
// of them, count > k2. A strided sample brackets each rank between two of its values; one pass
// counts the numbers below each bracket and keeps the few inside, and only those are selected
// from. A bracket that missed its rank falls back to selecting among all numbers. Exact either
// way: the sample decides the cost, never the result.
std::pair<double, double> two_ranks(std::span<const double> v, std::size_t count, std::size_t k1, std::size_t k2,
                                    OutlierScratch& s) {
  constexpr std::size_t kSample = 1024, kMinSample = 64;
  constexpr double inf = std::numeric_limits<double>::infinity();
  s.sample.clear();
  const std::size_t step = std::max<std::size_t>(v.size() / kSample, 1);
  for (std::size_t i = step / 2; i < v.size(); i += step)
    if (!std::isnan(v[i])) s.sample.push_back(v[i]);
  if (s.sample.size() >= kMinSample) {
    std::sort(s.sample.begin(), s.sample.end());
    const double m = static_cast<double>(s.sample.size()), last = static_cast<double>(count - 1);
    const auto bracket = [&](std::size_t k) {
      const double q = last > 0.0 ? static_cast<double>(k) / last : 0.5;
      const double at = q * (m - 1.0), margin = 4.0 * std::sqrt(m * q * (1.0 - q)) + 2.0;
      const double lo = at - margin < 0.0 ? -inf : s.sample[static_cast<std::size_t>(std::floor(at - margin))];
      const double hi = at + margin > m - 1.0 ? inf : s.sample[static_cast<std::size_t>(std::ceil(at + margin))];
      return std::pair{lo, hi};
    };
    const auto [lo1, hi1] = bracket(k1);
    const auto [lo2, hi2] = bracket(k2);
    // Every value is written past the kept ones and kept by advancing the count: no branch
    // for the processor to mispredict near a bracket. NaN fails every comparison.
    std::size_t below1 = 0, below2 = 0, n1 = 0, n2 = 0;
    s.low.resize(v.size());
    s.high.resize(v.size());
    double* low = s.low.data();
    double* high = s.high.data();
    for (const double x : v) {
      below1 += static_cast<std::size_t>(x < lo1);
      below2 += static_cast<std::size_t>(x < lo2);
      low[n1] = x;
      n1 += static_cast<std::size_t>((lo1 <= x) & (x <= hi1));
      high[n2] = x;
      n2 += static_cast<std::size_t>((lo2 <= x) & (x <= hi2));
    }
    s.low.resize(n1);
    s.high.resize(n2);
    const auto pick = [](std::vector<double>& pool, std::size_t below, std::size_t k) -> std::optional<double> {
      if (k < below || k - below >= pool.size()) return std::nullopt;
      const auto it = pool.begin() + static_cast<std::ptrdiff_t>(k - below);
      std::nth_element(pool.begin(), it, pool.end());
      return *it;
    };
    const std::optional<double> a = pick(s.low, below1, k1), b = pick(s.high, below2, k2);
    if (a && b) return {*a, *b};
  }
  s.all.clear();
  for (const double x : v)
    if (!std::isnan(x)) s.all.push_back(x);
  const auto at1 = s.all.begin() + static_cast<std::ptrdiff_t>(k1);
  std::nth_element(s.all.begin(), at1, s.all.end());
  const double a = *at1;
  const auto at2 = s.all.begin() + static_cast<std::ptrdiff_t>(k2);
  if (k2 > k1) std::nth_element(at1 + 1, at2, s.all.end());
  return {a, *at2};
}

// The rule works on r = ln ρ with ρ = (α·t)/f. The logarithm is monotone, so the quartiles of r
// are the logarithms of the quartiles of ρ, and a ρ clearly inside or outside the bounds'
// images needs no logarithm; only the few near a bound, or not positive and finite, are
// decided on r itself. The weights are those of the rule applied to every r.
std::size_t detect_outliers(std::span<const Triplet> triplets, std::span<const double> field,
                            const std::array<double, 3>& balance, std::span<std::uint8_t> weights, double range,
                            OutlierScratch& s) {
  const std::size_t n = triplets.size();
  if (n == 0) return 0;
  s.ratio.resize(n);
  double* rho = s.ratio.data();
  std::size_t nan_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    rho[i] = balanced_sum(balance, triplets[i]) / field[i];
    nan_count += std::isnan(rho[i]) ? 1 : 0;
  }
  // Quartile positions in the order NaN first, then ascending.
  const double nd = static_cast<double>(n);
  const std::size_t i1 = std::min(n - 1, static_cast<std::size_t>(std::floor(0.25 * nd + 0.5)));
  const std::size_t i3 = std::min(n - 1, static_cast<std::size_t>(std::floor(0.75 * nd + 0.5)));
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  double q1 = nan, q3 = nan;
  if (i3 >= nan_count) {
    const std::size_t k3 = i3 - nan_count;
    const std::size_t k1 = i1 >= nan_count ? i1 - nan_count : k3;
    const auto [r1, r3] = two_ranks(std::span<const double>(rho, n), n - nan_count, k1, k3, s);
    q3 = std::log(r3);
    if (i1 >= nan_count) q1 = std::log(r1);
  }
  const double lo = q1 - range * (q3 - q1), hi = q3 + range * (q3 - q1);
  // Certain regions, with a relative margin far above the rounding of exp and log; bounds
  // near the ends of the number range leave every ρ to the exact test.
  constexpr double eps = 1e-9, tiny = 1e-290, huge = 1e290;
  const double rho_lo = std::exp(lo), rho_hi = std::exp(hi);
  const bool usable = rho_lo > tiny && rho_hi < huge;  // false for NaN bounds
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double in_lo = usable ? rho_lo * (1.0 + eps) : inf, in_hi = usable ? rho_hi * (1.0 - eps) : -inf;
  const double out_lo = usable ? rho_lo * (1.0 - eps) : -inf, out_hi = usable ? rho_hi * (1.0 + eps) : inf;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = rho[i];
    std::uint8_t w;
    if (in_lo < x && x < in_hi) {
      w = 1;
    } else if (x < out_lo || x > out_hi) {
      w = 0;
    } else {
      const double r = std::log(x);
      w = (std::isfinite(r) && lo <= r && r <= hi) ? 1 : 0;
    }
    changed += w != weights[i] ? 1 : 0;
    weights[i] = w;
  }
  return changed;
}

}  // namespace

std::size_t detect_outliers(std::span<const Triplet> triplets, std::span<const double> field,
                            const std::array<double, 3>& balance, std::span<std::uint8_t> weights, double range) {
  OutlierScratch s;
  return detect_outliers(triplets, field, balance, weights, range, s);
}

MtnormaliseResult mtnormalise(const kvf::NdArray<float>& wm, const kvf::NdArray<float>& gm,
                              const kvf::NdArray<float>& csf, const kvf::NdArray<std::uint8_t>& mask,
                              const MtnormaliseOptions& opt) {
  KVF_ASSERT(mask.ndim() == 3 && wm.ndim() == 4 && gm.ndim() == 3 && csf.ndim() == 3,
             "mtnormalise: map ranks are fixed by the boundary");
  const std::vector<std::size_t>& shape = mask.shape;
  if (!std::equal(shape.begin(), shape.end(), wm.shape.begin())) {
    throw TaloqenError::other(kvf::message("mtnormalise: WM spatial dims {} ≠ mask {}", shape3(wm), kvf::shape_str(shape)));
  }
  if (gm.shape != shape || csf.shape != shape) throw TaloqenError::other("mtnormalise: GM / CSF spatial dims must match mask");
  if (opt.niter < 1 || opt.balance_maxiter < 1) {
    throw TaloqenError::other("mtnormalise: niter and balance_maxiter must be ≥ 1");
  }
  const std::size_t X = shape[0], Y = shape[1], Z = shape[2], R = wm.shape[3];
  std::vector<std::size_t> vox;  // flat spatial indices of the masked voxels, C order
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask.data[i] == 1) vox.push_back(i);
  if (vox.empty()) throw TaloqenError::other("mtnormalise: mask contains no voxels");
  // Checks of our own beyond the stated ones: without an l=0 term there is nothing to
  // normalise, and a polynomial with more terms than voxels cannot be fitted (a huge order
  // would only exhaust memory).
  if (R == 0) throw TaloqenError::other("mtnormalise: WM map has no SH coefficients (l=0 term missing)");
  const std::size_t nb = opt.poly_order > 60 ? 0 : basis_count(opt.poly_order);
  if (opt.poly_order > 60 || nb > vox.size()) {
    throw TaloqenError::other(kvf::message(
        "mtnormalise: poly_order {} needs more polynomial terms than the {} masked voxels", opt.poly_order, vox.size()));
  }

  const auto clean = [](float v) { return std::isfinite(v) && v > 0.0f ? static_cast<double>(v) : 0.0; };
  const std::size_t n = vox.size();
  std::vector<Triplet> t(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t v = vox[i];
    t[i] = {clean(wm.data[v * R]), clean(gm.data[v]), clean(csf.data[v])};
  }

  double target = 0.0;
  if (opt.target_sum) {
    if (!(*opt.target_sum > 0.0)) {
      throw TaloqenError::other(kvf::message("mtnormalise: target_sum must be positive, got {}", *opt.target_sum));
    }
    target = *opt.target_sum;
  } else {
    std::vector<double> sums;
    for (const Triplet& x : t) {
      const double s = x[0] + x[1] + x[2];
      if (s > 0.0) sums.push_back(s);
    }
    if (sums.empty()) throw TaloqenError::other("mtnormalise: no masked voxels with positive l=0 sum");
    const std::size_t mid = sums.size() / 2;
    std::nth_element(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(mid), sums.end());
    target = sums[mid];
  }
  const double log_target = std::log(target);

  const Grid grid(shape);
  RowMatrix basis(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(nb));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t v = vox[i];
    grid.row(v / (Y * Z), (v / Z) % Y, v % Z, opt.poly_order, basis.data() + i * nb);
  }

  const Eigen::MatrixXd gram_all = basis.transpose() * basis;

  std::vector<std::uint8_t> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double s = t[i][0] + t[i][1] + t[i][2];
    w[i] = std::isfinite(s) && s > 0.0 ? 1 : 0;
  }
  std::vector<double> f(n, 1.0);
  std::array<double, 3> alpha{1.0, 1.0, 1.0};
  Eigen::VectorXd coefs = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(nb));
  OutlierScratch scratch;
  detect_outliers(t, f, alpha, w, 3.0, scratch);

  for (std::uint32_t it = 0; it < opt.niter; ++it) {
    for (std::uint32_t b = 0; b < opt.balance_maxiter; ++b) {
      alpha = solve_balance(t, f, w);
      if (detect_outliers(t, f, alpha, w, 1.5, scratch) == 0) break;
    }
    coefs = update_field(log_target, basis, gram_all, t, alpha, w, f);
  }

  MtnormaliseResult out;
  MtnormaliseDiagnostics& d = out.diagnostics;
  d.bias_field = kvf::NdArray<float>(shape);
  std::vector<double> phi(nb);
  for (std::size_t x = 0; x < X; ++x)
    for (std::size_t y = 0; y < Y; ++y)
      for (std::size_t z = 0; z < Z; ++z) {
        grid.row(x, y, z, opt.poly_order, phi.data());
        double e = 0.0;
        for (std::size_t j = 0; j < nb; ++j) e += coefs[static_cast<Eigen::Index>(j)] * phi[j];
        d.bias_field.data[(x * Y + y) * Z + z] = static_cast<float>(std::exp(e));
      }

  const std::array<double, 3> g = opt.balanced ? alpha : std::array<double, 3>{1.0, 1.0, 1.0};
  out.wm = wm;
  out.gm = gm;
  out.csf = csf;
  for (std::size_t v = 0; v < mask.size(); ++v) {
    const float fv = d.bias_field.data[v];
    if (!(static_cast<double>(fv) > 1e-12)) continue;  // NaN fails too
    const double fd = static_cast<double>(fv);
    const float kw = static_cast<float>(g[0] / fd), kg = static_cast<float>(g[1] / fd), kc = static_cast<float>(g[2] / fd);
    float* c = out.wm.data.data() + v * R;
    for (std::size_t k = 0; k < R; ++k) c[k] *= kw;
    out.gm.data[v] *= kg;
    out.csf.data[v] *= kc;
  }

  std::size_t inliers = 0;
  double sum_log_f = 0.0, sum_abs = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!w[i]) continue;
    ++inliers;
    sum_log_f += std::log(f[i]);
    const double s = balanced_sum(alpha, t[i]);
    if (s > 0.0) sum_abs += std::abs(std::log(s / f[i]) - log_target);
  }
  d.n_fit_voxels = inliers;
  d.lognorm_scale = inliers ? std::exp(sum_log_f / static_cast<double>(inliers)) : 1.0;
  d.mean_abs_log_residual = inliers ? sum_abs / static_cast<double>(inliers) : 0.0;
  d.balance_factors = alpha;
  d.target_sum = target;
  d.poly_coefs.assign(coefs.data(), coefs.data() + coefs.size());
  d.iterations = opt.niter;
  return out;
}

}  // namespace taloqen
