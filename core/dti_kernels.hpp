#pragma once
// The inner loops of the RESTORE fit, compiled for several instruction sets (chosen once at
// load time), since the per-voxel cost is a few hundred short vector operations per iteration.
#include <cstddef>

namespace taloqen::dti_kernels {

/// Row layout of the packed design: the 7 design values and a zero, then the 28 products
/// x_a·x_c (c ≤ a) and four zeros, so each part fills whole vectors.
inline constexpr std::size_t kRowStride = 40;

/// sums[0..28) = Σ w_i·P_i (the packed lower triangle of XᵀWX); sums[28..35) = Σ w_i·y_i·x_i.
void normal_sums(const double* rows, const double* w, const double* y, std::size_t n, double* sums);

/// res_i = y_i − Σ_c X_ic·β_c (X column-major, n rows) and absres_i = |res_i|.
void residuals(const double* xcols, const double* beta, const double* y, std::size_t n, double* res, double* absres);

/// rho_i = (s2 / (s2 + res_i²))², w_i = w0_i·rho_i.
void robust_weights(const double* res, const double* w0, double s2, std::size_t n, double* rho, double* w);

/// The k-th smallest of a[0..n) (k < n; NaN-free input); `a` is not modified. A quickselect
/// whose partitions have no data-dependent branches: the median of ~100 residuals per
/// iteration is otherwise the fit's largest cost, through branch mispredictions.
double select_nth(const double* a, std::size_t n, std::size_t k);

/// The same k-th smallest, trying first the values in [lo, hi]: one counting pass tells
/// whether the answer lies there, and then only those few values are selected (`buf` holds
/// n values). Falls back to `select_nth` otherwise; the result is identical either way.
double select_nth_bracketed(const double* a, std::size_t n, std::size_t k, double lo, double hi, double* buf);

// ---- several voxels at once: arrays are [row][lane] with kLanes lanes ----
inline constexpr std::size_t kLanes = 8;

/// sums[p][l] as `normal_sums` for each lane l of w and y ([n][kLanes]).
void lane_normal_sums(const double* rows, const double* w, const double* y, std::size_t n, double* sums);

/// Per lane: the stabilised 7×7 normal matrix of sums[0..28) factorised by Cholesky and
/// solved for sums[28..35) into beta[7][kLanes]; ok[l] = 0 where it is not positive definite.
void lane_cholesky_solve(const double* sums, double* beta, unsigned char* ok);

/// res[i][l] = y[i][l] − Σ_c X[i][c]·beta[c][l], X the design values of the packed rows.
void lane_residuals(const double* rows, const double* beta, const double* y, std::size_t n, double* res);

/// rho and w as `robust_weights`, per lane with its own s2, only in lanes with update[l] set.
void lane_robust_weights(const double* res, const double* w0, const double* s2, const unsigned char* update,
                         std::size_t n, double* rho, double* w);

/// Per lane: how many |res[i][l]| lie below lo[l], and the inside[l] values in [lo[l], hi[l]]
/// copied to values[l·n …] in row order.
void lane_bracket_collect(const double* res, const double* lo, const double* hi, std::size_t n, std::size_t* below,
                          std::size_t* inside, double* values);

/// The plain-C++ paths of the two kernels above that have AVX-512 versions (processors
/// without AVX-512 run these; the tests compare both).
void lane_robust_weights_portable(const double* res, const double* w0, const double* s2, const unsigned char* update,
                                  std::size_t n, double* rho, double* w);
void lane_bracket_collect_portable(const double* res, const double* lo, const double* hi, std::size_t n,
                                   std::size_t* below, std::size_t* inside, double* values);

}  // namespace taloqen::dti_kernels
