#pragma once
// The inner loops of the RESTORE fit, compiled for several instruction sets (chosen once at
// load time), since the per-voxel cost is a few hundred short vector operations per iteration.
#include <cstddef>
#include <cstdint>

namespace taloqen::dti_kernels {

/// Row layout of the packed design: the 7 design values x_0..x_6 (x_0 = 1) and a zero, then
/// the 15 distinct products of the tensor columns (kQuartic) and a zero. The 21 products
/// x_a·x_c (1 ≤ c ≤ a ≤ 6) are b²-scaled quartic monomials of the direction, and six of them
/// are exactly 2 or 4 times another; so XᵀWX needs 22 weighted sums, and XᵀWy 7 more.
inline constexpr std::size_t kRowStride = 24;
inline constexpr std::size_t kSums = 29;
struct ColumnPair {
  int a, c;
};
inline constexpr ColumnPair kQuartic[15] = {{1, 1}, {2, 2}, {3, 3}, {1, 2}, {1, 3}, {2, 3}, {1, 4}, {1, 5},
                                            {1, 6}, {2, 4}, {2, 5}, {2, 6}, {3, 4}, {3, 5}, {3, 6}};
/// Where each entry of the packed lower triangle of XᵀWX (row-major, c ≤ a) comes from: the
/// weighted sum `sum` times an exact power of two.
struct SumSource {
  int sum;
  double scale;
};
inline constexpr SumSource kLowerSource[28] = {
    {0, 1},                                                                  // (0,0)
    {1, 1},  {7, 1},                                                         // (1,·)
    {2, 1},  {10, 1}, {8, 1},                                                // (2,·)
    {3, 1},  {11, 1}, {12, 1}, {9, 1},                                       // (3,·)
    {4, 1},  {13, 1}, {16, 1}, {19, 1}, {10, 4},                             // (4,·)
    {5, 1},  {14, 1}, {17, 1}, {20, 1}, {15, 2}, {11, 4},                    // (5,·)
    {6, 1},  {15, 1}, {18, 1}, {21, 1}, {17, 2}, {19, 2}, {12, 4}};          // (6,·)

/// Fills one packed row from the design values x[0..7).
void pack_row(const double* x, double* row);

/// sums[0..7) = Σ w_i·x_i, sums[7..22) = Σ w_i·q_i (the 15 products), sums[22..29) = Σ w_i·y_i·x_i.
void normal_sums(const double* rows, const double* w, const double* y, std::size_t n, double* sums);

/// The packed lower triangle of XᵀWX (28 values) and XᵀWy (7) from the 29 sums.
void expand_sums(const double* sums, double* lower, double* rhs);

/// res_i = y_i − Σ_c X_ic·β_c (X column-major, n rows) and absres_i = |res_i|.
void residuals(const double* xcols, const double* beta, const double* y, std::size_t n, double* res, double* absres);

/// rho_i = (s2 / (s2 + res_i²))², w_i = w0_i·rho_i.
void robust_weights(const double* res, const double* w0, double s2, std::size_t n, double* rho, double* w);

/// The k-th smallest of a[0..n) (k < n; NaN-free input); `a` is not modified. A quickselect
/// whose partitions have no data-dependent branches: the median of ~100 residuals per
/// iteration is otherwise the fit's largest cost, through branch mispredictions.
double select_nth(const double* a, std::size_t n, std::size_t k);
double select_nth_portable(const double* a, std::size_t n, std::size_t k);  // without AVX-512

/// The same k-th smallest, trying first the values in [lo, hi]: one counting pass tells
/// whether the answer lies there, and then only those few values are selected (`buf` holds
/// n values). Falls back to `select_nth` otherwise; the result is identical either way.
double select_nth_bracketed(const double* a, std::size_t n, std::size_t k, double lo, double hi, double* buf);

// ---- several voxels at once: arrays are [row][lane] with kLanes lanes ----
inline constexpr std::size_t kLanes = 8;

/// Takes a voxel into lane `lane`, row i from measurement order[i]: s = max(signal,
/// min_signal) (NaN becomes min_signal), y[i][lane] = ln s and w0[i][lane] = s².
void lane_load(const double* signal, const std::size_t* order, std::size_t n, double min_signal, std::size_t lane,
               double* y, double* w0);
void lane_load_portable(const double* signal, const std::size_t* order, std::size_t n, double min_signal,
                        std::size_t lane, double* y, double* w0);

/// Robust weights and the normal sums of every lane: in lanes whose bit is set in `update`,
/// w = w0·rho with rho = (s2 / (s2 + res²))²; other lanes weigh with w0. sums[p][l] as
/// `normal_sums`; w ([n][kLanes]) receives the weights. The first `n_zero` rows have zero
/// tensor columns (their products are skipped; the sums are the same).
void lane_weighted_sums(const double* rows, const double* res, const double* s2, unsigned update, const double* w0,
                        const double* y, std::size_t n, std::size_t n_zero, double* w, double* sums);

/// Per lane: the stabilised 7×7 normal matrix expanded from the 29 sums, factorised by
/// Cholesky and solved into beta[7][kLanes]; bit l of the result is clear where the matrix is
/// not positive definite or the solution is not finite.
unsigned lane_cholesky_solve(const double* sums, double* beta);

/// Per lane: delta[l] = ‖b[1..6] − prev[1..6]‖ / max(‖b[1..6]‖, 1e-12), the relative change of
/// the tensor parameters; then prev = beta.
void lane_relative_change(const double* beta, double* prev, double* delta);

/// What one pass over a lane's |residuals| tells about the bracket [lo, hi]: how many values
/// lie below it, how many inside, and the two smallest and two largest of those inside; so
/// the k-th smallest overall is known without a selection whenever at most four lie inside.
struct BracketScan {
  std::uint64_t below[kLanes], inside[kLanes];
  double min1[kLanes], min2[kLanes], max2[kLanes], max1[kLanes];
};

/// res[i][l] = y[i][l] − Σ_c X[i][c]·beta[c][l], X the design values of the packed rows (the
/// first `n_zero` with zero tensor columns), and the scan of |res| against each lane's bracket.
void lane_residual_scan(const double* rows, const double* beta, const double* y, const double* lo,
                        const double* hi, std::size_t n, std::size_t n_zero, double* res, BracketScan& scan);

/// Copies the values |res[i][lane]| that lie in [lo, hi] to out in row order and returns their
/// count; `out` has room for n + 8 values (the vector path stores whole blocks).
std::size_t lane_collect(const double* res, std::size_t n, std::size_t lane, double lo, double hi, double* out);
std::size_t lane_collect_portable(const double* res, std::size_t n, std::size_t lane, double lo, double hi,
                                  double* out);

/// Makes the dispatching kernels take their plain-C++ paths even where AVX-512 is present, so
/// the tests can run whole fits as processors without it do.
void use_portable_kernels(bool on);

/// The plain-C++ paths of the lane kernels (processors without AVX-512 run these; the tests
/// compare both).
void lane_weighted_sums_portable(const double* rows, const double* res, const double* s2, unsigned update,
                                 const double* w0, const double* y, std::size_t n, std::size_t n_zero, double* w,
                                 double* sums);
unsigned lane_cholesky_solve_portable(const double* sums, double* beta);
void lane_relative_change_portable(const double* beta, double* prev, double* delta);
void lane_residual_scan_portable(const double* rows, const double* beta, const double* y, const double* lo,
                                 const double* hi, std::size_t n, std::size_t n_zero, double* res, BracketScan& scan);

}  // namespace taloqen::dti_kernels
