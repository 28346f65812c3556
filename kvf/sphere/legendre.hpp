#pragma once
// Orthonormal associated Legendre values P̄(l, m)(x), 0 ≤ m ≤ l ≤ L, without the
// Condon–Shortley phase, normalised so that the real spherical harmonics built from them
// (P̄ for m = 0, √2·P̄·cos(mφ) and √2·P̄·sin(mφ) otherwise) are orthonormal on the sphere;
// P̄(0, 0) = 1/√(4π).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kvf {

/// Position of (l, m) in a table of all 0 ≤ m ≤ l ≤ L: l(l+1)/2 + m.
inline constexpr std::size_t alf_index(std::uint32_t l, std::uint32_t m) {
  return static_cast<std::size_t>(l) * (l + 1) / 2 + m;
}

/// Entries in a table up to degree L: (L+1)(L+2)/2.
inline constexpr std::size_t alf_count(std::uint32_t L) { return alf_index(L + 1, 0); }

/// Fills `out` (at least alf_count(L) entries) with P̄(l, m)(x) at alf_index(l, m), by the
/// sectoral start P̄(m,m) = s·√((2m+1)/(2m))·P̄(m−1,m−1), s = √max(1 − x², 0), and the
/// three-term recurrence in l. Allocates nothing.
void normalized_alf_into(std::uint32_t L, double x, std::span<double> out);

/// The same table as a new vector.
std::vector<double> normalized_alf(std::uint32_t L, double x);

}  // namespace kvf
