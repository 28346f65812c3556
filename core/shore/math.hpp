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

}  // namespace taloqen::math
