#pragma once
// The 3D-SHORE signal basis (Özarslan et al. 2013; Merlet & Deriche 2013): K functions of the
// q-vector, each a generalised Laguerre polynomial under a Gaussian times a real spherical
// harmonic,
//   φ_nlm(q u) = κ(n,l) · (q²/ζ)^(l/2) · exp(−q²/(2ζ)) · L_{n−l}^{(l+1/2)}(q²/ζ) · Y_l^m(u),
//   κ(n,l) = sqrt(2 (n−l)! / (ζ^1.5 Γ(n + 3/2))),
// with ζ in mm⁻² and q in mm⁻¹.
//
// Coefficient order, used everywhere (including the last axis of coefficient volumes):
// n = 0…N (every integer), then even l ≤ n, then m = −l…l. K(2) = 8, K(4) = 29, K(6) = 72.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "core/acquisition/gradient_table.hpp"

namespace taloqen {

/// 1/(2√π): the l = 0 angular value of the SHORE basis.
inline constexpr double kShoreY00 = 0.28209479177387814;

struct ShoreIndex {
  std::uint32_t n = 0;
  std::uint32_t l = 0;
  std::int32_t m = 0;
  friend bool operator==(const ShoreIndex&, const ShoreIndex&) = default;
};

/// Diagonals of the Tikhonov penalties weighted by lambda_n (radial) and lambda_l (angular).
struct Regularization {
  std::vector<double> radial;
  std::vector<double> angular;
};

/// A linear signal basis: evaluation on a gradient table and diagonal penalty weights.
class Basis {
 public:
  virtual ~Basis() = default;
  /// N_volumes × K design matrix (column-major).
  virtual Eigen::MatrixXd design_matrix(const GradientTable& table) const = 0;
  virtual Regularization regularization() const = 0;
};

/// Highest radial order any SHORE operation accepts. A voxel's work grows about as K³ and its
/// memory as K²: a default L1 fit of one voxel takes about 0.15 s and 40 MB at 12 (K = 413),
/// 3 s at 16, 20 s at 20 and a minute and 2 GB at 40, while acquisitions are fitted at 4 to 8.
inline constexpr std::uint32_t kMaxShoreRadialOrder = 12;

/// Throws the Other error "radial_order {} is too large (at most {})" above kMaxShoreRadialOrder.
void check_radial_order(std::uint32_t radial_order);

class ShoreBasis final : public Basis {
 public:
  /// Basis of radial order N (0 ≤ N ≤ kMaxShoreRadialOrder, else `check_radial_order`'s error)
  /// and scale ζ (mm⁻²).
  ShoreBasis(std::uint32_t radial_order, double zeta);

  /// K(N) = Σ_{n=0..N} (⌊n/2⌋ + 1)(2⌊n/2⌋ + 1).
  static std::size_t coefficient_count(std::uint32_t radial_order);

  const std::vector<ShoreIndex>& indices() const { return indices_; }
  std::uint32_t radial_order() const { return radial_order_; }
  double zeta() const { return zeta_; }
  /// K, the number of coefficients.
  std::size_t size() const { return indices_.size(); }

  /// Element (v, k) = φ_k at the q-vector q_v·g_v of volume v, g_v as stored (not
  /// normalised); q = 0 for b ≤ the table's b0 threshold.
  Eigen::MatrixXd design_matrix(const GradientTable& table) const override;

  /// radial = (n(n+1))², angular = (l(l+1))² per coefficient.
  Regularization regularization() const override;

 private:
  std::vector<ShoreIndex> indices_;
  std::uint32_t radial_order_;
  double zeta_;
};

/// Throws the Other error "coefficients have {channels} channels but a radial-order-{N} SHORE
/// basis has {K}" unless `channels` equals K(N).
void check_channels(std::size_t channels, std::uint32_t radial_order);

/// The 2l+1 real SH values of degree l at (φ, θ), for m = −l…l: m < 0 → √2·A_|m|·cos(|m|φ),
/// m = 0 → A_0, m > 0 → (−1)^(m+1)·√2·A_m·sin(mφ), with A_m the orthonormal associated
/// Legendre value including the Condon–Shortley phase.
std::vector<double> brainsuite_sh_block(std::uint32_t l, double phi, double theta);

/// The same values written to out[0 … 2l], without allocating up to degree 40.
void brainsuite_sh_block_into(std::uint32_t l, double phi, double theta, double* out);

}  // namespace taloqen
