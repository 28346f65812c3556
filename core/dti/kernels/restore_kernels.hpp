#pragma once
// The inner loops of the RESTORE fit, a few hundred short vector operations per voxel and
// iteration. Each kernel takes the instruction set to run (one this processor supports,
// chosen once per call); the variants live one translation unit per instruction set, and
// every vector kernel has a portable twin (`isa` = Portable) that the tests compare it with.
#include <cstddef>

#include "core/dti/kernels/layout.hpp"
#include "core/simd/isa.hpp"

namespace taloqen::dti_kernels {

using simd::Isa;

/// Fills one packed row from the design values x[0..7).
void pack_row(const double* x, double* row);

/// The packed lower triangle of XᵀWX (`kLowerCount` values) and XᵀWy (7) from the sums.
void expand_sums(const double* sums, double* lower, double* rhs);

// ---- one voxel ----

/// The `kSums` weighted sums of one voxel over n packed rows.
void normal_sums(Isa isa, const double* rows, const double* w, const double* y, std::size_t n, double* sums);

/// res_i = y_i − Σ_c X_ic·β_c (X column-major, n rows) and absres_i = |res_i|.
void residuals(Isa isa, const double* xcols, const double* beta, const double* y, std::size_t n, double* res,
               double* absres);

/// rho_i = (s2 / (s2 + res_i²))², w_i = w0_i·rho_i.
void robust_weights(Isa isa, const double* res, const double* w0, double s2, std::size_t n, double* rho, double* w);

/// The k-th smallest of a[0..n) (k < n; NaN-free input); `a` is not modified. A quickselect
/// whose partitions have no data-dependent branches: the median of ~100 residuals per
/// iteration is otherwise the fit's largest cost, through branch mispredictions.
double select_nth(Isa isa, const double* a, std::size_t n, std::size_t k);

/// The same k-th smallest, trying first the values in [lo, hi]: one counting pass tells
/// whether the answer lies there, and then only those few values are selected (`buf` holds
/// n values). Falls back to `select_nth` otherwise; the result is identical either way.
double select_nth_bracketed(Isa isa, const double* a, std::size_t n, std::size_t k, double lo, double hi,
                            double* buf);

// ---- several voxels at once: arrays are [row][lane] with kLanes lanes ----

/// Takes a voxel into lane `lane`, row i from measurement order[i]: s = max(signal,
/// min_signal) (NaN becomes min_signal), y[i][lane] = ln s and w0[i][lane] = s².
void lane_load(Isa isa, const double* signal, const std::size_t* order, std::size_t n, double min_signal,
               std::size_t lane, double* y, double* w0);
/// The same from single-precision signals (each converted to double first, exactly).
void lane_load(Isa isa, const float* signal, const std::size_t* order, std::size_t n, double min_signal,
               std::size_t lane, double* y, double* w0);

/// Robust weights and the normal sums of every lane: in lanes whose bit is set in `update`,
/// w = w0·rho with rho = (s2 / (s2 + res²))²; other lanes weigh with w0. sums[p][l] as
/// `normal_sums`; w ([n][kLanes]) receives the weights. The first `n_zero` rows have zero
/// tensor columns (their products may be skipped; the sums are the same).
void lane_weighted_sums(Isa isa, const double* rows, const double* res, const double* s2, unsigned update,
                        const double* w0, const double* y, std::size_t n, std::size_t n_zero, double* w, double* sums);

/// Per lane: the stabilised 7×7 normal matrix expanded from the sums, factorised by Cholesky
/// and solved into beta[7][kLanes]; bit l of the result is clear where the matrix is not
/// positive definite or the solution is not finite.
unsigned lane_cholesky_solve(Isa isa, const double* sums, double* beta);

/// Per lane: delta[l] = ‖b[1..6] − prev[1..6]‖ / max(‖b[1..6]‖, 1e-12), the relative change of
/// the tensor parameters; then prev = beta.
void lane_relative_change(Isa isa, const double* beta, double* prev, double* delta);

/// res[i][l] = y[i][l] − Σ_c X[i][c]·beta[c][l], X the design values of the packed rows (the
/// first `n_zero` with zero tensor columns), and the scan of |res| against each lane's lower
/// bound lo.
void lane_residual_scan(Isa isa, const double* rows, const double* beta, const double* y, const double* lo,
                        std::size_t n, std::size_t n_zero, double* res, BracketScan& scan);

/// Copies the values |res[i][lane]| that lie in [lo, hi] to out in row order and returns their
/// count; `out` has room for n + kLanes values (vector paths store whole blocks).
std::size_t lane_collect(Isa isa, const double* res, std::size_t n, std::size_t lane, double lo, double hi,
                         double* out);

}  // namespace taloqen::dti_kernels
