/*
 * Evaluates real spherical-harmonic series in the bases named the dipy way. term_of gives each
 * coefficient its factor and its choice of cos or sin, for_each_term walks the coefficients in
 * storage order, and a normalized Legendre table plus trig_table supply the angular parts. Rows,
 * amplitude matrices, dot products and analytic derivatives all combine these the same way, so the
 * sign and ordering rules live only in term_of and for_each_term. Reorientation fits a coefficient
 * map by least squares between two amplitude matrices, and apply_sh_matrix_rows applies such a map
 * in place.
 */
#include "kvf/sphere/dipy_sh.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "kvf/base/error.hpp"
#include "kvf/base/message.hpp"
#include "kvf/sphere/legendre.hpp"

namespace kvf {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr std::uint32_t kStackDegree = 40;  // tables up to this degree live on the stack

KvfError format_error(const std::string& text) { return KvfError::of(KvfErrorKind::Format, text); }

/// One basis function: factor·P̄(l, k)·(cos or sin)(kφ), k = |m|.
struct Term {
  double factor;
  bool uses_cos;
};

// m = 0 is the constant cos(0) term with factor 1. Otherwise the factor is (−1)^k·√2, except that
// the current Descoteaux convention drops the sign for m < 0. Tournier takes cosine for m > 0 and
// sine for m < 0; Descoteaux does the reverse. Example: Descoteaux at m = −3 gives −√2·P·cos 3φ
// when legacy and +√2·P·cos 3φ when current.
Term term_of(const ShBasisKind& kind, int m) {
  if (m == 0) return {1.0, true};
  const int k = m < 0 ? -m : m;
  const double parity = (k & 1) ? -1.0 : 1.0;
  if (kind.family == ShBasisKind::Family::Tournier) return {parity * kSqrt2, m > 0};
  if (m > 0) return {parity * kSqrt2, false};
  return {(kind.legacy ? parity : 1.0) * kSqrt2, true};
}

/// Calls f(j, l, m) for every coefficient j of the basis, in coefficient order.
template <class F>
void for_each_term(const ShBasisKind& kind, F&& f) {
  // Symmetric bases keep only even degrees. With step 2 and L = 4 the walk is l = 0, 2, 4, which
  // gives 1 + 5 + 9 = 15 coefficients and matches count().
  const std::uint32_t step = (kind.family == ShBasisKind::Family::Descoteaux && kind.full) ? 1 : 2;
  std::size_t j = 0;
  for (std::uint32_t l = 0; l <= kind.lmax; l += step) {
    for (int m = -static_cast<int>(l); m <= static_cast<int>(l); ++m, ++j) f(j, l, m);
  }
}

/// cos(kφ), sin(kφ) for k = 0…L by angle addition.
void trig_table(std::uint32_t L, double phi, double* c, double* s) {
  // The recurrence calls cos and sin once each instead of once per k; c and s must each hold L + 1
  // values.
  const double c1 = std::cos(phi), s1 = std::sin(phi);
  c[0] = 1.0;
  s[0] = 0.0;
  for (std::uint32_t k = 1; k <= L; ++k) {
    c[k] = c1 * c[k - 1] - s1 * s[k - 1];
    s[k] = s1 * c[k - 1] + c1 * s[k - 1];
  }
}

/// A scratch buffer on the stack for usual degrees, on the heap beyond.
struct Scratch {
  // Sized for the largest request that derivatives makes at degree 40: the Legendre table plus
  // both trig tables.
  double stack[alf_count(kStackDegree) + 2 * (kStackDegree + 1)];
  std::vector<double> heap;
  // Returns the stack array whenever n fits and otherwise grows the heap vector, so the result
  // must be used before any later get that grows it.
  double* get(std::size_t n) {
    if (n <= std::size(stack)) return stack;
    heap.resize(n);
    return heap.data();
  }
};

// P is indexed by alf_index(l, |m|) and cs and sn by |m|, so all three tables must cover degree
// lmax.
double amplitude(const ShBasisKind& kind, std::span<const float> c, const double* P, const double* cs,
                 const double* sn) {
  double a = 0.0;
  for_each_term(kind, [&](std::size_t j, std::uint32_t l, int m) {
    const auto k = static_cast<std::uint32_t>(m < 0 ? -m : m);
    const Term t = term_of(kind, m);
    a += c[j] * t.factor * P[alf_index(l, k)] * (t.uses_cos ? cs[k] : sn[k]);
  });
  return a;
}

}  // namespace

// Only ASCII letters are folded. The aliases collapse to the two canonical names, and only the
// explicit _legacy suffix sets the legacy flag.
DipyBasisName parse_dipy_basis(std::string_view name) {
  std::string lower(name);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (lower == "tournier07" || lower == "mrtrix" || lower == "mrtrix3") return {"tournier07", false};
  if (lower == "descoteaux07" || lower == "dipy") return {"descoteaux07", false};
  if (lower == "descoteaux07_legacy") return {"descoteaux07", true};
  throw format_error(message("unknown SH basis '{}': expected 'tournier07' or 'descoteaux07[_legacy]'", name));
}

// The Tournier full check runs before the parity check, so tournier07 with full and an odd L
// reports the full-basis error. Full Descoteaux accepts an odd L.
ShBasisKind basis_kind_from_dipy_name(std::string_view name, std::uint32_t L, bool full) {
  const DipyBasisName parsed = parse_dipy_basis(name);
  if (parsed.canonical == "tournier07") {
    if (full) throw format_error("tournier07 is symmetric only; full_basis=true is not supported");
  }
  if (!full && (L & 1u)) throw format_error(message("SH order {} must be even for a symmetric basis", L));
  if (parsed.canonical == "tournier07") return ShBasisKind::tournier(L);
  return {ShBasisKind::Family::Descoteaux, full, parsed.legacy, L};
}

std::size_t ShBasisKind::count() const {
  const std::size_t l = lmax;
  // Example: L = 8 gives 45 symmetric or 81 full coefficients.
  return (family == Family::Descoteaux && full) ? (l + 1) * (l + 1) : (l + 1) * (l + 2) / 2;
}

std::array<double, 6> ShBasisKind::derivatives(const ShBasisKind& kind, std::span<const float> c, double theta,
                                              double phi) {
  KVF_ASSERT(c.size() == kind.count(), "SH derivatives: coefficient count differs from the basis");
  const std::uint32_t L = kind.lmax;
  Scratch scratch;
  // One scratch block holds the Legendre table followed by the cosine and sine tables.
  double* P = scratch.get(alf_count(L) + 2 * (L + 1));
  double* cs = P + alf_count(L);
  double* sn = cs + (L + 1);
  const double st = std::sin(theta);
  normalized_alf_into(L, std::cos(theta), std::span<double>(P, alf_count(L)));
  trig_table(L, phi, cs, sn);
  // The test uses |sin θ|, so it covers θ near π as well as near 0.
  const bool pole = std::abs(st) < 1e-4;

  // P̄ extended to negative orders as (−1)^m·P̄(l, |m|), which makes one θ-derivative rule
  // hold for every order: dP̄(l,m)/dθ = ½[a(m)·P̄(l,m−1) − b(m)·P̄(l,m+1)].
  auto Q = [&](std::uint32_t l, int m) -> double {
    const int k = m < 0 ? -m : m;
    if (k > static_cast<int>(l)) return 0.0;
    const double v = P[alf_index(l, static_cast<std::uint32_t>(k))];
    return (m < 0 && (k & 1)) ? -v : v;
  };
  std::array<double, 6> out{};
  for_each_term(kind, [&](std::size_t j, std::uint32_t l, int m) {
    const int k = m < 0 ? -m : m;
    const double L1 = l;
    // a and b are the ladder coefficients. The max clamps products that go negative for orders
    // outside the degree, such as a(−1) at l = 0, where Q returns 0 anyway.
    auto a = [&](int q) { return std::sqrt(std::max((L1 + q) * (L1 - q + 1), 0.0)); };
    auto b = [&](int q) { return std::sqrt(std::max((L1 - q) * (L1 + q + 1), 0.0)); };
    const double p = Q(l, k);
    // dp applies the θ rule once at k. d2p applies it twice, which leaves terms at k−2, k and k+2.
    const double dp = 0.5 * (a(k) * Q(l, k - 1) - b(k) * Q(l, k + 1));
    const double d2p =
        0.25 * (a(k) * a(k - 1) * Q(l, k - 2) - (a(k) * a(k) + b(k) * b(k)) * p + b(k) * b(k + 1) * Q(l, k + 2));
    const Term t = term_of(kind, m);
    const double w = c[j] * t.factor;
    const double trig = t.uses_cos ? cs[k] : sn[k];
    // d/dφ of cos(kφ) is −k·sin(kφ), of sin(kφ) is k·cos(kφ); the k is folded in below.
    const double dtrig = t.uses_cos ? -sn[k] : cs[k];
    // Slots 0, 1 and 3 need no φ derivative, so the k = 0 terms stop after filling them.
    out[0] += w * p * trig;
    out[1] += w * dp * trig;
    out[3] += w * d2p * trig;
    if (k == 0) return;
    if (pole) {
      out[2] += w * dp * dtrig;
    } else {
      // Off the pole each φ derivative brings a factor k and each 1/sin θ divides by st. The
      // second φ derivative of cos(kφ) or sin(kφ) is −k² times the function itself, which is why
      // slot 5 uses trig.
      out[2] += w * (k * p / st) * dtrig;
      out[4] += w * (k * dp / st) * dtrig;
      out[5] += -w * (static_cast<double>(k) * k * p / (st * st)) * trig;
    }
  });
  return out;
}

// Builds the Descoteaux kind directly, so no name or parity validation happens here. It allocates
// its tables on every call.
std::vector<float> sh_row(std::uint32_t L, bool full, bool legacy, double theta, double phi) {
  const ShBasisKind kind{ShBasisKind::Family::Descoteaux, full, legacy, L};
  const std::vector<double> P = normalized_alf(L, std::cos(theta));
  std::vector<double> cs(L + 1), sn(L + 1);
  trig_table(L, phi, cs.data(), sn.data());
  std::vector<float> row(kind.count());
  for_each_term(kind, [&](std::size_t j, std::uint32_t l, int m) {
    const auto k = static_cast<std::uint32_t>(m < 0 ? -m : m);
    const Term t = term_of(kind, m);
    row[j] = static_cast<float>(t.factor * P[alf_index(l, k)] * (t.uses_cos ? cs[k] : sn[k]));
  });
  return row;
}

// Takes a Legendre table already computed for cos θ, so many φ values at one θ reuse it; only the
// trig tables are built here.
double sh_dot_with_alf(std::span<const float> coefficients, std::span<const double> table, std::uint32_t L, bool full,
                       bool legacy, double phi) {
  const ShBasisKind kind{ShBasisKind::Family::Descoteaux, full, legacy, L};
  KVF_ASSERT(coefficients.size() == kind.count(), "sh_dot_with_alf: coefficient count differs from the basis");
  KVF_ASSERT(table.size() >= alf_count(L), "sh_dot_with_alf: Legendre table too small");
  Scratch scratch;
  double* cs = scratch.get(2 * (L + 1));
  double* sn = cs + (L + 1);
  trig_table(L, phi, cs, sn);
  return amplitude(kind, coefficients, table.data(), cs, sn);
}

namespace descoteaux {
// The Legendre and trig buffers are allocated once and overwritten for each direction. A zero
// vector gives z/r = 0 and atan2(0, 0) = 0, that is θ = π/2 and φ = 0.
AmplitudeMatrix sh2amp_cart(std::span<const Direction> directions, std::uint32_t L, bool full, bool legacy) {
  const ShBasisKind kind{ShBasisKind::Family::Descoteaux, full, legacy, L};
  AmplitudeMatrix A;
  A.rows = directions.size();
  A.cols = kind.count();
  A.values.resize(A.rows * A.cols);
  std::vector<double> P(alf_count(L)), cs(L + 1), sn(L + 1);
  for (std::size_t d = 0; d < directions.size(); ++d) {
    const double x = directions[d][0], y = directions[d][1], z = directions[d][2];
    const double r = std::max(std::sqrt(x * x + y * y + z * z), 1e-30);
    const double theta = std::acos(std::clamp(z / r, -1.0, 1.0));
    normalized_alf_into(L, std::cos(theta), P);
    trig_table(L, std::atan2(y, x), cs.data(), sn.data());
    float* row = A.values.data() + d * A.cols;
    for_each_term(kind, [&](std::size_t j, std::uint32_t l, int m) {
      const auto k = static_cast<std::uint32_t>(m < 0 ? -m : m);
      const Term t = term_of(kind, m);
      row[j] = static_cast<float>(t.factor * P[alf_index(l, k)] * (t.uses_cos ? cs[k] : sn[k]));
    });
  }
  return A;
}
}  // namespace descoteaux

AmplitudeMatrix compute_b_matrix(std::span<const Direction> directions, std::uint32_t L, std::string_view basis,
                                 bool full) {
  // Name and degree are validated first, so an unknown or invalid basis fails before any matrix is
  // built.
  const ShBasisKind kind = basis_kind_from_dipy_name(basis, L, full);
  if (kind.family == ShBasisKind::Family::Tournier) return sh2amp_cart(directions, L);
  return descoteaux::sh2amp_cart(directions, L, kind.full, kind.legacy);
}

std::vector<double> sh_reorient_matrix(std::uint32_t L, std::string_view source, std::string_view target, bool full,
                                       const Matrix3& R) {
  const ShBasisKind src = basis_kind_from_dipy_name(source, L, full);
  const ShBasisKind tgt = basis_kind_from_dipy_name(target, L, full);
  if (src.count() != tgt.count()) throw format_error(message("SH bases {} and {} differ in size at lmax {}", source, target, L));
  const std::size_t n = src.count();
  // Example: symmetric L = 8 gives n = 45 and M = max(180, 600) = 600 sample directions.
  const std::size_t M = std::max<std::size_t>(4 * n, 600);
  std::vector<Direction> p(M), q(M);
  for (std::size_t i = 0; i < M; ++i) {
    // z takes the midpoints of M equal bands in (−1, 1) while φ advances by a fixed angle each
    // step, which spreads the points over the sphere without a mesh.
    const double z = 1.0 - (static_cast<double>(i) + 0.5) * 2.0 / static_cast<double>(M);
    const double r = std::sqrt(std::max(1.0 - z * z, 0.0));
    const double phi = static_cast<double>(i) * 2.399963229728653;
    const double v[3] = {r * std::cos(phi), r * std::sin(phi), z};
    p[i] = {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
    double w[3];
    for (int a = 0; a < 3; ++a) w[a] = R[a * 3] * v[0] + R[a * 3 + 1] * v[1] + R[a * 3 + 2] * v[2];
    const double len = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    // The negated comparison also rejects a NaN length.
    if (!(len > 2.220446049250313e-16)) throw format_error("SH reorientation matrix is singular");
    q[i] = {static_cast<float>(w[0] / len), static_cast<float>(w[1] / len), static_cast<float>(w[2] / len)};
  }
  // B1 evaluates the source basis at the rotated points and B2 evaluates the target basis at the
  // original points, so the fit asks B2·T ≈ B1.
  const AmplitudeMatrix b1 = compute_b_matrix(q, L, source, full);
  const AmplitudeMatrix b2 = compute_b_matrix(p, L, target, full);
  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::MatrixXd B1 = Eigen::Map<const RowMajor>(b1.values.data(), M, n).cast<double>();
  const Eigen::MatrixXd B2 = Eigen::Map<const RowMajor>(b2.values.data(), M, n).cast<double>();
  // Solves the normal equations B2ᵀB2·T = B2ᵀB1 by Cholesky; a failed factorisation or a
  // non-finite T raises the same error.
  const Eigen::LLT<Eigen::MatrixXd> llt(B2.transpose() * B2);
  if (llt.info() != Eigen::Success) throw format_error("SH reorientation fit is ill-conditioned");
  const Eigen::MatrixXd T = llt.solve(B2.transpose() * B1);
  if (!T.allFinite()) throw format_error("SH reorientation fit is ill-conditioned");
  std::vector<double> out(n * n);
  // Written row-major to match the T[i·n + k] indexing in apply_sh_matrix_rows.
  Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(out.data(), n, n) = T;
  return out;
}

void apply_sh_matrix_rows(std::span<const double> T, std::span<float> rows) {
  // n is recovered from the element count; for example, 2025 values give n = 45.
  const auto n = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(T.size()))));
  KVF_ASSERT(n * n == T.size() && n > 0, "apply_sh_matrix_rows: T is not square");
  KVF_ASSERT(rows.size() % n == 0, "apply_sh_matrix_rows: rows are not whole");
  std::vector<double> c(n);
  for (std::size_t r = 0; r < rows.size(); r += n) {
    // Each row is copied first because its outputs overwrite inputs that later outputs still read.
    for (std::size_t i = 0; i < n; ++i) c[i] = rows[r + i];
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) s += T[i * n + k] * c[k];
      rows[r + i] = static_cast<float>(s);
    }
  }
}

}  // namespace kvf
