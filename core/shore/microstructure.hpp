#pragma once
// Closed-form propagator scalars of 3D-SHORE coefficients (Özarslan et al. 2013; Hosseinbor
// et al. 2013 for QIV): the return-to-origin, -axis and -plane probabilities
// (RTOP, RTAP, RTPP), the mean squared displacement (MSD), the q-space inverse variance (QIV)
// and the non-Gaussianity (NG), per mask voxel, with unit conversion, rejection of implausible
// values as fit failures and display statistics for colour maps.
//
// Coefficients are in the basis order of `ShoreBasis` (n, then even l ≤ n, then m = −l…l),
// scale ζ in mm⁻². Every scalar is normalised by the voxel's signal at q = 0 (E0), so it does
// not depend on the signal's scale. Native units: RTOP mm⁻³, RTAP mm⁻², RTPP mm⁻¹, MSD mm²,
// QIV mm⁵; "um" converts to µm.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/parallel/voxel_loop.hpp"
#include "core/shore/basis.hpp"
#include "core/simd/isa.hpp"
#include "kvf/base/ndarray.hpp"
#include "kvf/base/ndview.hpp"

namespace taloqen {

/// The six scalar names in their fixed order; every per-scalar array below follows it.
inline constexpr std::array<const char*, 6> kMicrostructureNames = {"rtop", "rtap", "rtpp", "msd", "qiv", "ng"};
enum MicrostructureScalar : std::size_t { kRtop, kRtap, kRtpp, kMsd, kQiv, kNg };

enum class MicrostructureUnits { Micrometres, Millimetres };

/// "um" or "mm"; anything else throws the Other error "units must be 'um' or 'mm', got {}".
MicrostructureUnits parse_microstructure_units(std::string_view text);

/// One (n, l) block of coefficients: offset of its m = −l entry, 2l + 1 entries.
struct NlBlock {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::uint32_t n = 0;
  std::uint32_t l = 0;
};

struct ScalarBasisInfo {
  std::uint32_t radial_order = 0;
  double zeta = 0.0;
  std::vector<ShoreIndex> indices;
  std::vector<NlBlock> blocks;

  static ScalarBasisInfo from_basis(const ShoreBasis& basis);
};

/// Single-voxel scalars in native units: E0 is the signal at q = 0 of the coefficients; the
/// others are NaN when E0 is 0 or not finite, rtap/rtpp also for a direction of zero or
/// non-finite length; RTOP, MSD, RTAP and RTPP are clamped at 0. Reference forms:
/// `compute_microstructure` precomputes the per-basis weights once and evaluates the angular
/// functions by recurrence rather than with `brainsuite_sh_block`, equal up to rounding.
double predict_e0(std::span<const double> c, const ScalarBasisInfo& info);
double rtop(std::span<const double> c, const ScalarBasisInfo& info);
double msd(std::span<const double> c, const ScalarBasisInfo& info);
double qiv(std::span<const double> c, const ScalarBasisInfo& info);
double ng(std::span<const double> c, const ScalarBasisInfo& info);
double rtap(std::span<const double> c, const ScalarBasisInfo& info, const std::array<double, 3>& direction);
double rtpp(std::span<const double> c, const ScalarBasisInfo& info, const std::array<double, 3>& direction);

struct MicrostructureOptions {
  std::optional<float> outlier_factor;  ///< absent: no rejection
  MicrostructureUnits units = MicrostructureUnits::Micrometres;
  bool quiet = false;  ///< no "[microstructure] " lines on standard error
  bool statistics = true;  ///< compute the display statistics (and print their lines)
  /// Instruction set of the block kernels; the widest one this processor runs is used when it
  /// cannot run this one. Every choice gives the same bits.
  simd::Isa isa = simd::Isa::Avx512;
};

/// Rejection of one scalar: values above p99 × factor became NaN.
struct ScalarOutlierStat {
  std::size_t finite_count_before = 0;
  std::size_t rejected_count = 0;
  std::optional<float> threshold;  ///< absent when there were no finite values
  std::optional<float> p99;
};

struct MicrostructureOutlierReport {
  float p99_factor = 0.0f;
  std::array<ScalarOutlierStat, 6> scalars;  ///< in the order of kMicrostructureNames
};

/// Order statistics of a scalar's finite values after rejection (for colour maps).
struct ScalarDisplayStat {
  std::size_t finite_count = 0;
  std::optional<float> min, median, p95, p99, max, suggested_max;
};

/// Rejection of one scalar's values as fit failures: with p99 the value of rank
/// ⌊0.99·(n − 1) + 0.5⌋ (capped at n − 1) among the n finite values in ascending order, every
/// finite value above p99 × factor (single precision) becomes NaN. No finite value: nothing
/// rejected, threshold and p99 absent.
ScalarOutlierStat reject_outliers(std::vector<float>& values, float factor);

/// Min, median, p95, p99 (ranks ⌊q·(n − 1) + 0.5⌋) and max of the finite values; the suggested
/// colour-map maximum is p99, at most 1 for a `unit_interval` scalar (NG). Absent when no value
/// is finite.
std::optional<ScalarDisplayStat> display_statistics(const std::vector<float>& values, bool unit_interval);

struct MicrostructureScalars {
  std::array<kvf::NdArray<float>, 6> maps;  ///< (X, Y, Z) each; 0 outside the mask, NaN where undefined or rejected
  std::array<std::optional<ScalarDisplayStat>, 6> display;  ///< absent when a scalar has no finite value
  std::optional<MicrostructureOutlierReport> outliers;      ///< present when rejection ran
};

/// Scalars of the voxels whose `mask` byte (X, Y, Z) is non-zero, of the coefficient volume
/// (X, Y, Z, K), read where it lies. `directions`, when given, is an (X, Y, Z, 3) volume of
/// fibre directions for RTAP/RTPP (any length; a direction with a non-finite component is not
/// used). Shapes must already be consistent (internal error otherwise); the voxels run in fixed
/// blocks of the grid on the current pool, each written straight into the maps, so the result
/// does not depend on the number of threads.
MicrostructureScalars compute_microstructure(const ShoreBasis& basis, const kvf::NdView<float>& coefficients,
                                             const kvf::NdArray<std::uint8_t>& mask,
                                             const std::optional<kvf::NdView<float>>& directions,
                                             const MicrostructureOptions& options);

/// The same for the voxels of a list (each inside the grid).
MicrostructureScalars compute_microstructure(const ShoreBasis& basis, const kvf::NdArray<float>& coefficients,
                                             const std::vector<Voxel>& voxels,
                                             const std::optional<kvf::NdArray<float>>& directions,
                                             const MicrostructureOptions& options);

/// The whole operation behind the Python function: validates, in order, `units`, the mask
/// against the coefficient grid ("mask does not match the coefficient grid"), ζ, the radial
/// order (`check_radial_order`), the channel count, the `directions` shape and the outlier
/// factor, then runs `compute_microstructure` on the mask, quietly and without display
/// statistics (the maps are its result). Throws the Other error with the failing check's
/// message.
MicrostructureScalars shore_microstructure(const kvf::NdView<float>& coefficients, std::uint32_t radial_order,
                                           double zeta, const kvf::NdArray<std::uint8_t>& mask,
                                           const std::optional<kvf::NdView<float>>& directions,
                                           std::string_view units, std::optional<double> outlier_factor);

}  // namespace taloqen
