/*
 * Fills the triangular table in two passes: first the sectoral diagonal P̄(m,m) upward from
 * P̄(0,0), then each column m upward in l from its diagonal. Every value a recurrence reads is
 * therefore already written. normalized_alf runs the same fill into a new vector.
 */
#include "kvf/sphere/legendre.hpp"

#include <algorithm>
#include <cmath>

#include "kvf/base/error.hpp"

namespace kvf {

void normalized_alf_into(std::uint32_t L, double x, std::span<double> P) {
  KVF_ASSERT(P.size() >= alf_count(L), "normalized_alf: table too small");
  const double s = std::sqrt(std::max(1.0 - x * x, 0.0));
  P[0] = 0.28209479177387814;  // 1/√(4π)
  for (std::uint32_t m = 1; m <= L; ++m) {
    // At x = ±1, s is 0, so every m > 0 column is zero from its start.
    P[alf_index(m, m)] = s * std::sqrt((2.0 * m + 1.0) / (2.0 * m)) * P[alf_index(m - 1, m - 1)];
  }
  for (std::uint32_t m = 0; m < L; ++m) {
    P[alf_index(m + 1, m)] = x * std::sqrt(2.0 * m + 3.0) * P[alf_index(m, m)];
    for (std::uint32_t l = m + 2; l <= L; ++l) {
      const double lm = static_cast<double>(l - m), lp = static_cast<double>(l + m), ll = 2.0 * l;
      const double a = std::sqrt((ll + 1.0) * (ll - 1.0) / (lm * lp));
      const double b = std::sqrt((lm - 1.0) * (ll + 1.0) * (lp - 1.0) / (lm * lp * (ll - 3.0)));
      P[alf_index(l, m)] = x * a * P[alf_index(l - 1, m)] - b * P[alf_index(l - 2, m)];
    }
  }
}

std::vector<double> normalized_alf(std::uint32_t L, double x) {
  std::vector<double> P(alf_count(L));
  normalized_alf_into(L, x, P);
  return P;
}

}  // namespace kvf
