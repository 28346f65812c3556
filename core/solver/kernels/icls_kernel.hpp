#pragma once
// The vector kernels of the constrained least-squares solver, one variant per instruction set:
//
// - the constraint scan in single precision: all constraint values s = C·w of one iterate at
//   once, and the lowest index of the smallest value. Single precision halves the bytes read
//   and doubles the lanes; the solver uses it only to pick a constraint violated beyond the
//   scan's rounding, and to find the few constraints that rounding leaves in doubt, which it
//   decides in double precision;
// - the three products and the plane rotation on the factor J (columns of `ld` doubles, rows a
//   multiple of `kIclsRowBlock`, zero below the working dimension) that the solver's steps make.
//
// Variants agree to rounding (the portable one has no fused multiply-adds); each is
// deterministic, so a given processor repeats its results bit for bit.
#include <cstddef>
#include <utility>

#include "core/simd/isa.hpp"

namespace taloqen {

/// Rows of the scan matrix come in whole blocks of this many floats.
inline constexpr std::size_t kScanRowBlock = 16;
/// Rows of J come in whole blocks of this many doubles.
inline constexpr std::size_t kIclsRowBlock = 8;

/// s[r] = Σ_k c[r + k·ldc]·w[k] for r < rows (summed in increasing k from zero), and {r, s[r]}
/// for the lowest r with the smallest s[r], NaN never chosen; {rows, +∞} when none is below +∞.
/// `rows` is a multiple of `kScanRowBlock`, ≤ ldc.
std::pair<std::size_t, float> constraint_scan(simd::Isa isa, const float* c, std::size_t ldc, std::size_t rows,
                                              std::size_t depth, const float* w, float* s);

/// out[k] = Σ_{i<rows} j[i + k·ld]·x[i] for k < cols.
void column_dots(simd::Isa isa, const double* j, std::size_t ld, std::size_t rows, std::size_t cols,
                 const double* x, double* out);

/// out[i] = Σ_{k<cols} j[i + k·ld]·coef[k] for i < rows (cols ≥ 1).
void column_combination(simd::Isa isa, const double* j, std::size_t ld, std::size_t rows, std::size_t cols,
                        const double* coef, double* out);

/// j[i + k·ld] −= scale·a[i]·b[k] for i < rows, k < cols.
void rank_one_update(simd::Isa isa, double* j, std::size_t ld, std::size_t rows, std::size_t cols, const double* a,
                     const double* b, double scale);

/// The plane rotation of two columns: (u[i], v[i]) becomes (c·u[i] + σ·v[i], c·v[i] − σ·u[i]) for
/// i < rows.
void rotate_columns(simd::Isa isa, double* u, double* v, std::size_t rows, double c, double sigma);

}  // namespace taloqen
