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

// out[c] = Σᵢ yᵢ·wᵢᶜ for c < e. For the usual orders the e sums live in registers: with the
// count known at compile time the loop over c unrolls; otherwise they are summed in memory.
// Each sum adds the same terms in the same order either way.
template <std::size_t E>
void weighted_power_sums_fixed(const double* y, const double* w, std::size_t n, double* out) {
  double acc[E] = {};
  for (std::size_t i = 0; i < n; ++i) {
    double x = y[i];
    for (std::size_t c = 0; c < E; ++c, x *= w[i]) acc[c] += x;
  }
  for (std::size_t c = 0; c < E; ++c) out[c] = acc[c];
}

void weighted_power_sums(const double* y, const double* w, std::size_t n, std::size_t e, double* out) {
  switch (e) {
    case 1: return weighted_power_sums_fixed<1>(y, w, n, out);
    case 2: return weighted_power_sums_fixed<2>(y, w, n, out);
    case 3: return weighted_power_sums_fixed<3>(y, w, n, out);
    case 4: return weighted_power_sums_fixed<4>(y, w, n, out);
    case 5: return weighted_power_sums_fixed<5>(y, w, n, out);
    case 6: return weighted_power_sums_fixed<6>(y, w, n, out);
    default:
      std::fill(out, out + e, 0.0);
      for (std::size_t i = 0; i < n; ++i) {
        double x = y[i];
        for (std::size_t c = 0; c < e; ++c, x *= w[i]) out[c] += x;
      }
  }
}

// The polynomial field over the masked voxels. The basis uᵃ·vᵇ·wᶜ (a = 0…p, b = 0…p − a,
// c = 0…p − a − b, a outermost) separates: along one (x, y) column only w varies, so every sum
// over voxels is gathered per column as powers of w and combined with uᵃ·vᵇ once per column.
// This replaces an (n × terms) basis matrix streamed from memory twice per iteration, and the
// normal matrix comes from moments Σ uᵅ·vᵝ·wᵞ (α + β + γ ≤ 2p) instead of n outer products.
class PolynomialField {
 public:
  PolynomialField(const std::vector<std::size_t>& shape, std::span<const std::size_t> voxels, std::uint32_t p)
      : p_(p), Y_(shape[1]), Z_(shape[2]) {
    cx_ = (static_cast<double>(shape[0]) - 1) / 2;
    cy_ = (static_cast<double>(shape[1]) - 1) / 2;
    cz_ = (static_cast<double>(shape[2]) - 1) / 2;
    s_ = std::max((static_cast<double>(shape[0]) + static_cast<double>(shape[1]) + static_cast<double>(shape[2])) / 6.0,
                  1.0);
    for (std::uint32_t a = 0; a <= p; ++a)
      for (std::uint32_t b = 0; a + b <= p; ++b)
        for (std::uint32_t c = 0; a + b + c <= p; ++c) terms_.push_back({a, b, c});
    // Moments are indexed by exponents (α, β, γ) in a dense (2p+1)³ table: small for any order
    // the voxel count admits.
    const std::size_t e = 2 * static_cast<std::size_t>(p) + 1;
    moments_.assign(e * e * e, 0.0);
    w_.resize(voxels.size());
    for (std::size_t i = 0; i < voxels.size(); ++i) {
      const std::size_t v = voxels[i], column = v / Z_;
      if (columns_.empty() || columns_.back().index != column) {
        columns_.push_back({column, coordinate(column / Y_, cx_), coordinate(column % Y_, cy_), i, i});
      }
      columns_.back().end = i + 1;
      w_[i] = coordinate(v % Z_, cz_);
    }
    powers_.resize(e);
    uv_.resize(e * e);
  }

  std::size_t terms() const { return terms_.size(); }

  // A = Σ φᵢφᵢᵀ over the voxels with a non-zero weight. The moments of every masked voxel are
  // gathered once; each call takes out those of the zero-weight voxels, unless they are the
  // majority, in which case the weighted voxels are summed directly.
  Eigen::MatrixXd normal_matrix(std::span<const std::uint8_t> weights) {
    const std::size_t e = 2 * static_cast<std::size_t>(p_) + 1;
    std::size_t zero = 0;
    for (const std::uint8_t x : weights) zero += x ? 0 : 1;
    if (2 * zero < weights.size()) {
      if (all_moments_.empty()) {
        add_moments([](std::size_t) { return true; }, 1.0);
        all_moments_ = moments_;
      }
      moments_ = all_moments_;
      if (zero > 0) add_moments([&](std::size_t i) { return weights[i] == 0; }, -1.0);
    } else {
      std::fill(moments_.begin(), moments_.end(), 0.0);
      add_moments([&](std::size_t i) { return weights[i] != 0; }, 1.0);
    }
    const auto nb = static_cast<Eigen::Index>(terms_.size());
    Eigen::MatrixXd A(nb, nb);
    for (Eigen::Index j = 0; j < nb; ++j)
      for (Eigen::Index k = 0; k <= j; ++k) {
        const Term& x = terms_[static_cast<std::size_t>(j)];
        const Term& y = terms_[static_cast<std::size_t>(k)];
        A(j, k) = A(k, j) = moments_[((x.a + y.a) * e + (x.b + y.b)) * e + (x.c + y.c)];
      }
    return A;
  }

  // b = Σ yᵢφᵢ.
  Eigen::VectorXd project(std::span<const double> y) {
    const std::size_t e = static_cast<std::size_t>(p_) + 1;
    Eigen::VectorXd b = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(terms_.size()));
    for (const Column& col : columns_) {
      weighted_power_sums(y.data() + col.begin, w_.data() + col.begin, col.end - col.begin, e, powers_.data());
      column_powers(col.u, col.v, e);
      for (std::size_t j = 0; j < terms_.size(); ++j) {
        const Term& t = terms_[j];
        b[static_cast<Eigen::Index>(j)] += uv_[t.a * e + t.b] * powers_[t.c];
      }
    }
    return b;
  }

  // ln f = φᵢ·c at every masked voxel.
  void evaluate(const Eigen::VectorXd& c, std::span<double> out) {
    for (const Column& col : columns_) {
      const std::size_t e = static_cast<std::size_t>(p_) + 1;
      column_polynomial(col.u, col.v, c, e);
      for (std::size_t i = col.begin; i < col.end; ++i) out[i] = horner(w_[i], e);
    }
  }

  // f = exp(φ·c) on the whole grid, single precision.
  void evaluate_grid(const Eigen::VectorXd& c, std::size_t X, kvf::NdArray<float>& out) {
    const std::size_t e = static_cast<std::size_t>(p_) + 1;
    for (std::size_t x = 0; x < X; ++x)
      for (std::size_t y = 0; y < Y_; ++y) {
        column_polynomial(coordinate(x, cx_), coordinate(y, cy_), c, e);
        float* row = out.data.data() + (x * Y_ + y) * Z_;
        for (std::size_t z = 0; z < Z_; ++z) row[z] = static_cast<float>(std::exp(horner(coordinate(z, cz_), e)));
      }
  }

 private:
  struct Term {
    std::size_t a, b, c;
  };
  struct Column {
    std::size_t index;
    double u, v;
    std::size_t begin, end;  // its voxels in the masked list
  };

  double coordinate(std::size_t i, double centre) const { return (static_cast<double>(i) - centre) / s_; }

  // moments_ += sign·Σ uᵅ·vᵝ·wᵞ over the voxels `take` accepts.
  template <class Take>
  void add_moments(Take take, double sign) {
    const std::size_t e = 2 * static_cast<std::size_t>(p_) + 1;
    for (const Column& col : columns_) {
      bool any = false;
      for (std::size_t i = col.begin; i < col.end && !any; ++i) any = take(i);
      if (!any) continue;
      std::fill(powers_.begin(), powers_.end(), 0.0);  // Σ wᵞ over the column's accepted voxels
      for (std::size_t i = col.begin; i < col.end; ++i) {
        if (!take(i)) continue;
        double x = sign;
        for (std::size_t g = 0; g < e; ++g, x *= w_[i]) powers_[g] += x;
      }
      column_powers(col.u, col.v, e);
      for (std::size_t al = 0; al < e; ++al)
        for (std::size_t be = 0; al + be < e; ++be) {
          const double uv = uv_[al * e + be];
          double* m = moments_.data() + (al * e + be) * e;
          for (std::size_t g = 0; al + be + g < e; ++g) m[g] += uv * powers_[g];
        }
    }
  }

  // uv_[α·e + β] = uᵅ·vᵝ for α + β < e.
  void column_powers(double u, double v, std::size_t e) {
    double ua = 1.0;
    for (std::size_t al = 0; al < e; ++al, ua *= u) {
      double vb = ua;
      for (std::size_t be = 0; al + be < e; ++be, vb *= v) uv_[al * e + be] = vb;
    }
  }

  // The column's polynomial in w: powers_[c] = Σ_{a,b} C(a,b,c)·uᵃ·vᵇ.
  void column_polynomial(double u, double v, const Eigen::VectorXd& c, std::size_t e) {
    const Column col{0, u, v, 0, 0};
    column_powers(col.u, col.v, e);
    std::fill(powers_.begin(), powers_.begin() + static_cast<std::ptrdiff_t>(e), 0.0);
    for (std::size_t j = 0; j < terms_.size(); ++j) {
      const Term& t = terms_[j];
      powers_[t.c] += c[static_cast<Eigen::Index>(j)] * uv_[t.a * e + t.b];
    }
  }

  double horner(double w, std::size_t e) const {
    double r = powers_[e - 1];
    for (std::size_t k = e - 1; k-- > 0;) r = r * w + powers_[k];
    return r;
  }

  std::uint32_t p_;
  std::size_t Y_, Z_;
  double cx_, cy_, cz_, s_;
  std::vector<Term> terms_;
  std::vector<Column> columns_;
  std::vector<double> w_, moments_, all_moments_, powers_, uv_;
};

// Fits ln(α·t) − L by the polynomial over the inliers; returns the coefficients and sets
// f = exp(φ·c) at every masked voxel.
Eigen::VectorXd update_field(double log_target, PolynomialField& poly, std::span<const Triplet> t,
                             const std::array<double, 3>& alpha, std::span<const std::uint8_t> w,
                             std::vector<double>& field) {
  const std::size_t n = t.size();
  std::vector<double>& y = field;  // the field is rewritten below; its storage holds y meanwhile
  for (std::size_t i = 0; i < n; ++i) {
    const double s = balanced_sum(alpha, t[i]);
    y[i] = w[i] && s > 0.0 ? std::log(s) - log_target : 0.0;
  }
  Eigen::MatrixXd A = poly.normal_matrix(w);
  const Eigen::VectorXd b = poly.project(y);
  const double delta = 1e-12 * std::max(1.0, A.diagonal().maxCoeff());
  A.diagonal().array() += delta;
  const Eigen::LLT<Eigen::MatrixXd> llt(A);
  if (llt.info() != Eigen::Success) {
    throw TaloqenError::other("mtnormalise: field normal equations not PD — try a lower poly_order");
  }
  Eigen::VectorXd c = llt.solve(b);
  poly.evaluate(c, field);
  for (double& x : field) x = std::exp(x);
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
    if (s.low.size() < v.size()) {  // grown once per normalisation, never shrunk: no refilling
      s.low.resize(v.size());
      s.high.resize(v.size());
    }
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
    const auto pick = [](double* pool, std::size_t size, std::size_t below, std::size_t k) -> std::optional<double> {
      if (k < below || k - below >= size) return std::nullopt;
      double* it = pool + (k - below);
      std::nth_element(pool, it, pool + size);
      return *it;
    };
    const std::optional<double> a = pick(low, n1, below1, k1), b = pick(high, n2, below2, k2);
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
  const std::size_t X = shape[0], R = wm.shape[3];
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

  PolynomialField poly(shape, vox, opt.poly_order);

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
    coefs = update_field(log_target, poly, t, alpha, w, f);
  }

  MtnormaliseResult out;
  MtnormaliseDiagnostics& d = out.diagnostics;
  d.bias_field = kvf::NdArray<float>(shape);
  poly.evaluate_grid(coefs, X, d.bias_field);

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
