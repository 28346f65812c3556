#pragma once
// Gradient table of a diffusion-weighted series: b-values (s/mm²), directions as supplied,
// diffusion timing and the b=0 threshold; shell clustering and q-values.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace taloqen {

/// Gradient amplitude (T/m) assumed when diffusion times must be estimated.
inline constexpr double kDefaultGmax = 0.08;
/// b-value (s/mm²) at or below which a volume counts as b=0 unless the caller sets another.
inline constexpr double kDefaultB0Threshold = 50.0;
/// Shell clustering tolerance (s/mm²) of the model fits.
inline constexpr double kDefaultShellTolerance = 50.0;

enum class DeltaSource { UserSupplied, EstimatedTortoise };
/// "user_supplied" / "estimated_tortoise".
const char* to_string(DeltaSource s);

/// Frame of the gradient directions; a label carried into sidecars and exports.
enum class BvecFrame { ImageAxis, WorldRas };
/// "image-axis" / "world-ras".
const char* to_string(BvecFrame f);
/// The frame named "image-axis" or "world-ras"; any other text is rejected (Other error,
/// "bvec_frame must be 'image-axis' or 'world-ras', got {}" with the text quoted).
BvecFrame bvec_frame_from(std::string_view text);

using Vec3 = std::array<double, 3>;

/// A group of volumes: ascending volume indices and the mean b-value (0 for the b=0 group).
struct Shell {
  std::vector<std::uint32_t> indices;
  double bval = 0.0;
};

struct GradientTable {
  std::vector<double> bvals;
  std::vector<Vec3> bvecs;
  double big_delta = 0.0;    // Δ, seconds
  double small_delta = 0.0;  // δ, seconds
  double b0_threshold = kDefaultB0Threshold;
  DeltaSource delta_source = DeltaSource::EstimatedTortoise;

  /// Builds a table; Δ and δ are used only when both are given, else both are estimated
  /// from the largest b-value and `g_max` (T/m, default 0.08). Throws the Dimension error on
  /// a length mismatch.
  static GradientTable make(std::vector<double> bvals, std::vector<Vec3> bvecs,
                            std::optional<double> big_delta = std::nullopt,
                            std::optional<double> small_delta = std::nullopt,
                            std::optional<double> g_max = std::nullopt);

  std::size_t size() const { return bvals.size(); }
  /// τ = Δ − δ/3 in seconds.
  double tau() const { return big_delta - small_delta / 3.0; }
  bool is_b0(std::size_t i) const { return bvals[i] <= b0_threshold; }
  /// q-value (mm⁻¹) of volume i; exactly 0 for b=0 volumes.
  double qval(std::size_t i) const;
  /// The b=0 group first (when non-empty), then diffusion-weighted shells by ascending mean b.
  std::vector<Shell> shells(double tolerance) const;
};

}  // namespace taloqen
