#pragma once
// The packed layouts the RESTORE kernels share: design rows with the products their normal
// equations need, the weighted sums those rows give, and voxels side by side in lanes.
#include <cstddef>
#include <cstdint>

namespace taloqen::dti_kernels {

/// Columns of the tensor design: [1, −b gx², −b gy², −b gz², −2b gx gy, −2b gx gz, −2b gy gz].
inline constexpr std::size_t kDesignCols = 7;

/// Row layout of the packed design: the 7 design values x_0..x_6 (x_0 = 1) and a zero, then
/// the 15 distinct products of the tensor columns (`kQuartic`) and a zero. The 21 products
/// x_a·x_c (1 ≤ c ≤ a ≤ 6) are b²-scaled quartic monomials of the direction, and six of them
/// are exactly 2 or 4 times another; so XᵀWX needs 22 weighted sums, and XᵀWy 7 more.
inline constexpr std::size_t kRowStride = 24;
inline constexpr std::size_t kRowQuartic = 8;  // where a row's products start
inline constexpr std::size_t kQuarticCount = 15;

struct ColumnPair {
  int a, c;
};
inline constexpr ColumnPair kQuartic[kQuarticCount] = {{1, 1}, {2, 2}, {3, 3}, {1, 2}, {1, 3}, {2, 3}, {1, 4}, {1, 5},
                                                       {1, 6}, {2, 4}, {2, 5}, {2, 6}, {3, 4}, {3, 5}, {3, 6}};

/// The weighted sums of a voxel: Σ w·x_c (c = 0..6), Σ w·q_j (the 15 products), Σ w·y·x_c.
inline constexpr std::size_t kSumDesign = 0;
inline constexpr std::size_t kSumQuartic = kSumDesign + kDesignCols;   // 7
inline constexpr std::size_t kSumRhs = kSumQuartic + kQuarticCount;     // 22
inline constexpr std::size_t kSums = kSumRhs + kDesignCols;             // 29

/// Entries of the packed lower triangle of the 7×7 normal matrix (row-major, c ≤ a).
inline constexpr std::size_t kLowerCount = kDesignCols * (kDesignCols + 1) / 2;

/// Where each entry of the packed lower triangle of XᵀWX comes from: the weighted sum `sum`
/// times an exact power of two.
struct SumSource {
  int sum;
  double scale;
};
inline constexpr SumSource kLowerSource[kLowerCount] = {
    {0, 1},                                                                  // (0,0)
    {1, 1},  {7, 1},                                                         // (1,·)
    {2, 1},  {10, 1}, {8, 1},                                                // (2,·)
    {3, 1},  {11, 1}, {12, 1}, {9, 1},                                       // (3,·)
    {4, 1},  {13, 1}, {16, 1}, {19, 1}, {10, 4},                             // (4,·)
    {5, 1},  {14, 1}, {17, 1}, {20, 1}, {15, 2}, {11, 4},                    // (5,·)
    {6, 1},  {15, 1}, {18, 1}, {21, 1}, {17, 2}, {19, 2}, {12, 4}};          // (6,·)

/// The normal matrix's diagonal is stabilised to v + |v|·kStabiliser (exactly kStabiliser where
/// v is 0 or NaN); relative changes divide by at least kNormFloor.
inline constexpr double kStabiliser = 1e-12;
inline constexpr double kNormFloor = 1e-12;

/// Voxels fitted side by side: lane arrays are [row][lane].
inline constexpr std::size_t kLanes = 8;

/// The lane sums are formed in two passes so that each pass's accumulators stay in registers:
/// the first takes Σw·x and the first `kFirstPassQuartic` products, the second the rest and
/// the Σw·y·x sums.
inline constexpr std::size_t kFirstPassQuartic = 8;

/// What one pass over a lane's |residuals| tells about a lower bound lo: how many values lie
/// below it and the two smallest values not below it. So the k-th smallest overall is known
/// without a selection whenever it is one of those two.
struct BracketScan {
  std::uint64_t below[kLanes];
  double min1[kLanes], min2[kLanes];
};

}  // namespace taloqen::dti_kernels
