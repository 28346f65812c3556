/*
 * Evaluates the even-degree Tournier SH basis on direction sets and applies it to coefficient
 * rows. sh2amp_cart builds one matrix row per direction from the shared Legendre table, adding the
 * Condon–Shortley sign, the √2 factor and cos/sin(mφ). RowSamplePlan pairs that matrix with the
 * lmax recovered from a coefficient count. sample_rows_nonnegative applies one plan to many rows
 * in parallel, clamping at zero.
 */
#include "kvf/sphere/mrtrix_sh.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "kvf/base/constants.hpp"
#include "kvf/base/error.hpp"
#include "kvf/base/message.hpp"
#include "kvf/sphere/legendre.hpp"

namespace kvf {

namespace {
}

std::size_t sh_count(std::uint32_t lmax) {
  const std::size_t l = lmax;
  return (l + 1) * (l + 2) / 2;
}

std::uint32_t lmax_for_sh_count(std::size_t count) {
  const double R = static_cast<double>(count);
  // Inverts R = (l+1)(l+2)/2 for l = 2h. For R = 15: √121 = 11, (11 − 3)/4 = 2, lmax 4, and
  // sh_count(4) = 15, so it is accepted. For R = 10: (9 − 3)/4 = 1.5 floors to 1, lmax 2, and
  // sh_count(2) = 6 ≠ 10, so it throws. R = 0 gives a negative half and throws too.
  const double half = std::floor((std::sqrt(8.0 * R + 1.0) - 3.0) / 4.0);
  if (half >= 0.0) {
    const auto lmax = static_cast<std::uint32_t>(2.0 * half);
    if (sh_count(lmax) == count) return lmax;
  }
  throw KvfError(KvfErrorKind::Format,
                 message("format error: coefficient count {} is not a feasible MRtrix SH cardinality", count));
}

double plm_sph_helper(double s, int k) {
  // k = 4 gives s·3/4 · s·1/2 · 1 = 3s²/8; any k < 1 ends the recursion with 1.
  return k < 1 ? 1.0 : s * (k - 1.0) / k * plm_sph_helper(s, k - 2);
}

std::vector<double> plm_sph_array(std::uint32_t lmax, std::uint32_t m, double x) {
  std::vector<double> P(static_cast<std::size_t>(lmax) + 1, 0.0);
  if (m > lmax) return P;
  // Skips building the table when every m > 0 value would be zero anyway.
  if (m > 0 && x * x >= 1.0) return P;
  std::vector<double> table(alf_count(lmax));
  normalized_alf_into(lmax, x, table);
  // The shared table has no Condon–Shortley phase; this basis carries it.
  const double sign = (m & 1u) ? -1.0 : 1.0;
  for (std::uint32_t l = m; l <= lmax; ++l) P[l] = sign * table[alf_index(l, m)];
  return P;
}

AmplitudeMatrix sh2amp_cart(std::span<const Direction> directions, std::uint32_t lmax) {
  AmplitudeMatrix A;
  A.rows = directions.size();
  A.cols = sh_count(lmax);
  A.values.assign(A.rows * A.cols, 0.0f);
  std::vector<double> table(alf_count(lmax));
  for (std::size_t d = 0; d < directions.size(); ++d) {
    const double x = directions[d][0], y = directions[d][1], z = directions[d][2];
    float* row = A.values.data() + d * A.cols;
    // On the z axis ρ is 0 and φ is taken as 0; the m > 0 terms are zeroed there anyway.
    const double rho = std::hypot(x, y);
    double cos_phi = 1.0, sin_phi = 0.0;
    if (rho > 0.0) {
      cos_phi = x / rho;
      sin_phi = y / rho;
    }
    normalized_alf_into(lmax, z, table);
    // Column l(l+1)/2 holds m = 0 of degree l; with even l only, the degree blocks are contiguous,
    // e.g. lmax 4 uses 0, then 1…5, then 6…14.
    for (std::uint32_t l = 0; l <= lmax; l += 2) row[l * (l + 1) / 2] = static_cast<float>(table[alf_index(l, 0)]);
    // At the poles every m > 0 value is zero (the table's sectoral start carries √(1 − z²)).
    const bool pole = z * z >= 1.0;
    double c_prev = 1.0, s_prev = 0.0;
    for (std::uint32_t m = 1; m <= lmax; ++m) {
      // Angle-addition steps give cos(mφ) and sin(mφ) from the m − 1 values without a
      // trigonometric call per m.
      const double s_m = sin_phi * c_prev + cos_phi * s_prev;
      const double c_m = cos_phi * c_prev - sin_phi * s_prev;
      c_prev = c_m;
      s_prev = s_m;
      const float cf = static_cast<float>(c_m), sf = static_cast<float>(s_m);
      const double sign = (m & 1u) ? -1.0 : 1.0;
      // Starts at the first even degree ≥ m, e.g. m = 3 starts at l = 4.
      for (std::uint32_t l = m + (m & 1u); l <= lmax; l += 2) {
        const std::size_t c = l * (l + 1) / 2;
        const double P = pole ? 0.0 : sign * table[alf_index(l, m)];
        const float amp = static_cast<float>(P * kSqrt2);
        row[c + m] = cf * amp;
        row[c - m] = sf * amp;
      }
    }
  }
  return A;
}

RowSamplePlan RowSamplePlan::for_sh_rows_nonnegative(std::span<const Direction> directions, std::size_t n_coeffs) {
  RowSamplePlan plan;
  plan.lmax_ = lmax_for_sh_count(n_coeffs);
  plan.matrix_ = sh2amp_cart(directions, plan.lmax_);
  plan.clamp_ = true;
  return plan;
}

void RowSamplePlan::apply_row_into(std::span<const float> coefficients, std::span<float> out) const {
  KVF_ASSERT(coefficients.size() == matrix_.cols, "RowSamplePlan: coefficient row width mismatch");
  KVF_ASSERT(out.size() == matrix_.rows, "RowSamplePlan: output row width mismatch");
  const std::size_t R = matrix_.cols;
  for (std::size_t d = 0; d < matrix_.rows; ++d) {
    const float* a = matrix_.values.data() + d * R;
    float sum = 0.0f;
    for (std::size_t k = 0; k < R; ++k) sum += a[k] * coefficients[k];
    // max(NaN, 0) must give 0, so test for "greater than zero" rather than "less than".
    out[d] = clamp_ ? (sum > 0.0f ? sum : 0.0f) : sum;
  }
}

std::vector<float> sample_rows_nonnegative(std::span<const float> coefficients, std::size_t n_rows,
                                           std::span<const Direction> directions, std::size_t n_coeffs) {
  const RowSamplePlan plan = RowSamplePlan::for_sh_rows_nonnegative(directions, n_coeffs);
  KVF_ASSERT(coefficients.size() == n_rows * n_coeffs, "sample_rows_nonnegative: coefficient buffer size mismatch");
  const std::size_t D = directions.size();
  std::vector<float> out(n_rows * D, 0.0f);
  // Rows write disjoint slices of out and only read the shared plan.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_rows), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      plan.apply_row_into(coefficients.subspan(i * n_coeffs, n_coeffs), std::span<float>(out).subspan(i * D, D));
    }
  });
  return out;
}

}  // namespace kvf
