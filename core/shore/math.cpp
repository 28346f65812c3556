/*
 * Evaluates the special functions the SHORE weights are built from: Γ by a fixed Lanczos sum,
 * factorials from a compile-time table with Γ beyond it, and a hypergeometric series at argument 2
 * summed term by term.
 */
#include "core/shore/math.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace taloqen::math {

double gamma(double x) {
  // Reflection: 1 − x is then above 0.5, so the recursion goes only one level deep.
  if (x < 0.5) return std::numbers::pi / (std::sin(std::numbers::pi * x) * gamma(1.0 - x));
  x -= 1.0;
  const double t = x + 7.0 + 0.5;
  const double a = 0.9999999999998099 + 676.5203681218851 / (x + 1.0) - 1259.1392167224028 / (x + 2.0) +
                   771.3234287776531 / (x + 3.0) - 176.6150291621406 / (x + 4.0) +
                   12.507343278686905 / (x + 5.0) - 0.13857109526572012 / (x + 6.0) +
                   9.984369578019572e-06 / (x + 7.0) + 1.5056327351493116e-07 / (x + 8.0);
  return std::exp(-t) * (std::pow(t, x + 0.5) * 2.5066282746310002) * a;
}

double factorial(std::uint32_t k) {
  static constexpr std::array<double, 21> kTable = [] {
    std::array<double, 21> f{};
    f[0] = 1.0;
    // 20! fits in 64 bits and converts to double exactly (its odd part is below 2^53).
    std::uint64_t v = 1;
    for (std::uint64_t i = 1; i <= 20; ++i) {
      v *= i;
      f[i] = static_cast<double>(v);
    }
    return f;
  }();
  return k <= 20 ? kTable[k] : gamma(static_cast<double>(k) + 1.0);
}

double hyp2f1_at_two(double a, double b, double c) {
  double t = 1.0, s = 1.0;
  for (int k = 0; k < 200; ++k) {
    const double kd = k;
    // Each term is the previous one times (a + k)(b + k)/((c + k)(k + 1))·2; with a = −n the
    // factor a + k is 0 at k = n, so that term and the break end the sum.
    t = t * (a + kd) * (b + kd) / ((c + kd) * (kd + 1.0)) * 2.0;
    s += t;
    if (t == 0.0 || std::abs(t) < 1e-15 * std::max(std::abs(s), 1.0)) break;
  }
  return s;
}

}  // namespace taloqen::math
