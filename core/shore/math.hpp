#pragma once
// Special functions of the SHORE normalisations: Γ by the Lanczos approximation and exact
// factorials.
#include <cstdint>

namespace taloqen::math {

/// Γ(x) in double precision: Lanczos approximation with g = 7 and nine coefficients, with the
/// reflection formula below 0.5.
double gamma(double x);

/// k! as a double: exact from a table for k ≤ 20 (every value there is representable), Γ(k+1)
/// beyond.
double factorial(std::uint32_t k);

/// ₂F₁(a, b; c; 2) by its series, summed until a term vanishes or falls below 1e-15 of the
/// sum (at most 200 terms); the series terminates when a is a non-positive integer.
double hyp2f1_at_two(double a, double b, double c);

}  // namespace taloqen::math
