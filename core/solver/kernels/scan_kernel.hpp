#pragma once
// The constraint scan of the constrained least-squares solver in single precision: all
// constraint values s = C·w of one iterate at once. Single precision halves the bytes read and
// doubles the lanes; the solver uses it only to pick a constraint that is violated beyond the
// scan's rounding and decides convergence in double precision.
#include <cstddef>

#include "core/simd/isa.hpp"

namespace taloqen {

/// Rows of the scan matrix come in whole blocks of this many.
inline constexpr std::size_t kScanRowBlock = 16;

/// s[r] = Σ_k c[r + k·ldc]·w[k] for r < rows, summed in increasing k from zero. `rows` is a
/// multiple of `kScanRowBlock` and ≤ ldc.
void constraint_scan(simd::Isa isa, const float* c, std::size_t ldc, std::size_t rows, std::size_t depth,
                     const float* w, float* s);

}  // namespace taloqen
