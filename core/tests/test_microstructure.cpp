// Microstructure scalars against closed-form Gaussian propagators, unit conversion, the p99
// rejection rule and display ranks, undefined voxels, independence of the thread count and
// the instruction set, and the argument checks of the whole operation.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "core/acquisition/gradient_table.hpp"
#include "core/error.hpp"
#include "core/shore/basis.hpp"
#include "core/shore/microstructure.hpp"
#include "kvf/sphere/odf8.hpp"

namespace {

using taloqen::MicrostructureOptions;
using taloqen::MicrostructureScalars;
using taloqen::MicrostructureUnits;
using taloqen::ShoreBasis;
using taloqen::Voxel;
constexpr double kPi = std::numbers::pi;
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// A (X, Y, Z, K) volume with every voxel set to `c`.
kvf::NdArray<float> filled(std::size_t x, std::size_t y, std::size_t z, const std::vector<double>& c) {
  kvf::NdArray<float> v({x, y, z, c.size()});
  for (std::size_t i = 0; i < x * y * z; ++i)
    for (std::size_t k = 0; k < c.size(); ++k) v.data[i * c.size() + k] = static_cast<float>(c[k]);
  return v;
}

std::vector<Voxel> all_voxels(std::size_t x, std::size_t y, std::size_t z) {
  std::vector<Voxel> v;
  for (std::size_t i = 0; i < x; ++i)
    for (std::size_t j = 0; j < y; ++j)
      for (std::size_t k = 0; k < z; ++k) v.push_back({i, j, k});
  return v;
}

MicrostructureOptions mm_quiet() {
  MicrostructureOptions o;
  o.units = MicrostructureUnits::Millimetres;
  o.quiet = true;
  return o;
}

void expect_rel(double got, double expect, double rel, const char* what) {
  EXPECT_NEAR(got, expect, rel * std::abs(expect)) << what;
}

// Only c(0,0,0) is non-zero: the signal is E(q) = E0·exp(−q²/(2ζ)) (q in mm⁻¹), i.e. free
// diffusion with b = 4π²q²τ and 4π²Dτ = 1/(2ζ), so Dτ = 1/(8π²ζ). Its propagator is the
// Gaussian P(R) = (4πDτ)^(−3/2)·exp(−|R|²/(4Dτ)) = (2πζ)^(3/2)·exp(−2π²ζ|R|²). Hence
//   RTOP = P(0) = (2πζ)^(3/2),
//   RTAP = ∫P(0, 0, z) dz = (4πDτ)^(−1) = 2πζ          (any axis: the propagator is isotropic),
//   RTPP = ∫∫P(x, y, 0) dx dy = (4πDτ)^(−1/2) = √(2πζ),
//   MSD = ∫|R|²P = 6Dτ = 3/(4π²ζ),
//   QIV = (∫ q²E(q) d³q / E0)^(−1) = (3ζ·(2πζ)^(3/2))^(−1)   (Gaussian second moment 3ζ),
//   NG = 0 (the propagator is its own Gaussian part).
// None of these depend on the value of c(0,0,0).
TEST(Microstructure, PureGaussianHasTheClosedFormScalars) {
  for (double zeta : {700.0, 250.0}) {
    for (double c000 : {1.0, -3.5}) {
      SCOPED_TRACE("zeta " + std::to_string(zeta) + ", c000 " + std::to_string(c000));
      const ShoreBasis basis(4, zeta);
      std::vector<double> c(basis.size(), 0.0);
      c[0] = c000;
      kvf::NdArray<float> dirs({1, 1, 2, 3});
      const float d[6] = {0.f, 0.f, 2.f, 0.6f, -0.8f, 0.f};
      std::copy(d, d + 6, dirs.data.begin());
      const MicrostructureScalars s =
          taloqen::compute_microstructure(basis, filled(1, 1, 2, c), all_voxels(1, 1, 2), dirs, mm_quiet());
      for (std::size_t v = 0; v < 2; ++v) {
        expect_rel(s.maps[taloqen::kRtop].data[v], std::pow(2 * kPi * zeta, 1.5), 1e-6, "rtop");
        expect_rel(s.maps[taloqen::kRtap].data[v], 2 * kPi * zeta, 1e-6, "rtap");
        expect_rel(s.maps[taloqen::kRtpp].data[v], std::sqrt(2 * kPi * zeta), 1e-6, "rtpp");
        expect_rel(s.maps[taloqen::kMsd].data[v], 3 / (4 * kPi * kPi * zeta), 1e-6, "msd");
        expect_rel(s.maps[taloqen::kQiv].data[v], 1 / (3 * zeta * std::pow(2 * kPi * zeta, 1.5)), 1e-6, "qiv");
        EXPECT_EQ(s.maps[taloqen::kNg].data[v], 0.0f);
      }
    }
  }
}

// Signals of a Gaussian propagator with diffusion tensor D over three shells, fitted by the
// L2 SHORE fit (radial order 6, ζ 700, λ 1e-8). With R the axis of symmetry (eigenvalue λ∥,
// the other two λ⊥) and τ the diffusion time, the propagator
// (4πτ)^(−3/2)|D|^(−1/2)·exp(−RᵀD⁻¹R/(4τ)) gives RTOP = (4πτ)^(−3/2)/(λ⊥√λ∥), RTAP along the
// axis 1/(4πτλ⊥), RTPP along it (4πτλ∥)^(−1/2), MSD = 2τ·tr D.
TEST(Microstructure, GaussianSignalsFittedWithL2) {
  const auto& hemi = kvf::odf8::hemisphere();
  std::vector<double> bvals{0};
  std::vector<taloqen::Vec3> bvecs{{0, 0, 0}};
  for (double b : {1000.0, 2000.0, 3000.0})
    for (std::size_t i = 0; i < hemi.size(); i += 7) {
      bvals.push_back(b);
      bvecs.push_back({hemi[i][0], hemi[i][1], hemi[i][2]});
    }
  const auto table = taloqen::GradientTable::make(bvals, bvecs, 0.0431, 0.0106);
  const double tau = table.tau();
  const ShoreBasis basis(6, 700.0);
  const Eigen::MatrixXd a = basis.design_matrix(table);
  const auto reg = basis.regularization();
  Eigen::MatrixXd g = a.transpose() * a;
  for (Eigen::Index k = 0; k < g.rows(); ++k) g(k, k) += 1e-8 * (reg.radial[k] + reg.angular[k]);
  const Eigen::LLT<Eigen::MatrixXd> llt(g);

  struct Case {
    double par, perp;  // mm²/s
    double rel_rtop_msd, rel_axial;
  };
  const Case cases[] = {{0.9e-3, 0.9e-3, 0.03, 0.03}, {1.7e-3, 0.5e-3, 0.04, 0.06}};
  const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, 2).normalized();
  for (const Case& cs : cases) {
    SCOPED_TRACE("lambda_par " + std::to_string(cs.par) + ", lambda_perp " + std::to_string(cs.perp));
    Eigen::VectorXd y(static_cast<Eigen::Index>(bvals.size()));
    for (std::size_t i = 0; i < bvals.size(); ++i) {
      const Eigen::Vector3d gv(bvecs[i][0], bvecs[i][1], bvecs[i][2]);
      const double c = gv.dot(axis);
      y[static_cast<Eigen::Index>(i)] = 800.0 * std::exp(-bvals[i] * (cs.perp + (cs.par - cs.perp) * c * c));
    }
    const Eigen::VectorXd x = llt.solve(a.transpose() * y);
    kvf::NdArray<float> dirs({1, 1, 1, 3});
    for (int k = 0; k < 3; ++k) dirs.data[static_cast<std::size_t>(k)] = static_cast<float>(axis[k]);
    const MicrostructureScalars s = taloqen::compute_microstructure(
        basis, filled(1, 1, 1, std::vector<double>(x.data(), x.data() + x.size())), all_voxels(1, 1, 1), dirs,
        mm_quiet());
    const double rtop = std::pow(4 * kPi * tau, -1.5) / (cs.perp * std::sqrt(cs.par));
    expect_rel(s.maps[taloqen::kRtop].data[0], rtop, cs.rel_rtop_msd, "rtop");
    expect_rel(s.maps[taloqen::kMsd].data[0], 2 * tau * (cs.par + 2 * cs.perp), cs.rel_rtop_msd, "msd");
    expect_rel(s.maps[taloqen::kRtap].data[0], 1 / (4 * kPi * tau * cs.perp), cs.rel_axial, "rtap");
    expect_rel(s.maps[taloqen::kRtpp].data[0], 1 / std::sqrt(4 * kPi * tau * cs.par), cs.rel_axial, "rtpp");
  }
}

TEST(Microstructure, E0IsTheSignalAtQZero) {
  // The design row of a b = 0 volume applied to the coefficients.
  const ShoreBasis basis(6, 700.0);
  const auto table = taloqen::GradientTable::make({0.0}, {{0.0, 0.0, 0.0}}, 0.0431, 0.0106);
  const Eigen::MatrixXd row = basis.design_matrix(table);
  std::vector<double> c(basis.size());
  for (std::size_t k = 0; k < c.size(); ++k) c[k] = std::sin(1.0 + static_cast<double>(k));
  const double expect = row.row(0).dot(Eigen::Map<const Eigen::VectorXd>(c.data(), 72));
  EXPECT_NEAR(taloqen::predict_e0(c, taloqen::ScalarBasisInfo::from_basis(basis)), expect, 1e-12 * std::abs(expect));
}

TEST(Microstructure, VolumeMatchesTheSingleVoxelForms) {
  // The volume evaluates the angular functions by recurrence, the single-voxel forms with the
  // basis's own SH blocks: poles, the azimuth ±π seam, the equator and general directions.
  const ShoreBasis basis(8, 500.0);
  const std::size_t K = basis.size();
  const std::vector<std::array<float, 3>> dirs = {
      {0, 0, 1}, {0, 0, -2}, {1, 0, 0}, {-1, 0, 0}, {-1, -1e-7f, 0}, {0.3f, -0.4f, 0.2f}, {-0.6f, 0.5f, -0.62f}};
  kvf::NdArray<float> coef({dirs.size(), 1, 1, K});
  kvf::NdArray<float> dvol({dirs.size(), 1, 1, 3});
  for (std::size_t v = 0; v < dirs.size(); ++v) {
    for (std::size_t k = 0; k < K; ++k)
      coef.data[v * K + k] = (k == 0 ? 20.0f : 0.0f) + static_cast<float>(std::cos(0.7 * static_cast<double>(k + v)));
    for (std::size_t j = 0; j < 3; ++j) dvol.data[v * 3 + j] = dirs[v][j];
  }
  const auto s = taloqen::compute_microstructure(basis, coef, all_voxels(dirs.size(), 1, 1), dvol, mm_quiet());
  const auto info = taloqen::ScalarBasisInfo::from_basis(basis);
  for (std::size_t v = 0; v < dirs.size(); ++v) {
    SCOPED_TRACE("direction " + std::to_string(v));
    const std::vector<double> c(coef.data.begin() + static_cast<std::ptrdiff_t>(v * K),
                                coef.data.begin() + static_cast<std::ptrdiff_t>((v + 1) * K));
    const std::array<double, 3> d{dirs[v][0], dirs[v][1], dirs[v][2]};
    const double rtap = taloqen::rtap(c, info, d), rtpp = taloqen::rtpp(c, info, d);
    ASSERT_GT(rtap, 0.0);
    ASSERT_GT(rtpp, 0.0);
    EXPECT_NEAR(s.maps[taloqen::kRtap].data[v], rtap, 1e-6 * rtap);
    EXPECT_NEAR(s.maps[taloqen::kRtpp].data[v], rtpp, 1e-6 * rtpp);
    EXPECT_NEAR(s.maps[taloqen::kRtop].data[v], taloqen::rtop(c, info), 1e-6 * taloqen::rtop(c, info));
    EXPECT_NEAR(s.maps[taloqen::kMsd].data[v], taloqen::msd(c, info), 1e-6 * taloqen::msd(c, info));
    EXPECT_NEAR(s.maps[taloqen::kQiv].data[v], taloqen::qiv(c, info), 1e-6 * taloqen::qiv(c, info));
    EXPECT_NEAR(s.maps[taloqen::kNg].data[v], taloqen::ng(c, info), 1e-6);
  }
}

TEST(Microstructure, MicrometresScaleEachScalarByItsDimension) {
  const ShoreBasis basis(4, 700.0);
  std::vector<double> c(basis.size());
  for (std::size_t k = 0; k < c.size(); ++k) c[k] = (k == 0 ? 10.0 : 0.3 * std::cos(static_cast<double>(k)));
  kvf::NdArray<float> dirs({1, 1, 1, 3});
  dirs.data = {0.f, 0.6f, 0.8f};
  MicrostructureOptions um = mm_quiet();
  um.units = MicrostructureUnits::Micrometres;
  const auto vol = filled(1, 1, 1, c);
  const auto in_mm = taloqen::compute_microstructure(basis, vol, all_voxels(1, 1, 1), dirs, mm_quiet());
  const auto in_um = taloqen::compute_microstructure(basis, vol, all_voxels(1, 1, 1), dirs, um);
  // mm⁻³ → µm⁻³, mm⁻² → µm⁻², mm⁻¹ → µm⁻¹, mm² → µm², mm⁵ → µm⁵, NG unitless.
  const double per_mm[6] = {1e-9, 1e-6, 1e-3, 1e6, 1e15, 1.0};
  for (std::size_t j = 0; j < 6; ++j) {
    SCOPED_TRACE(taloqen::kMicrostructureNames[j]);
    ASSERT_TRUE(std::isfinite(in_mm.maps[j].data[0]));
    expect_rel(in_um.maps[j].data[0], in_mm.maps[j].data[0] * per_mm[j], 1e-6, "scaled");
  }
}

TEST(Microstructure, UndefinedVoxelsAreNaNInsideTheMaskAndZeroOutside) {
  const ShoreBasis basis(2, 700.0);
  std::vector<double> c(basis.size(), 0.0);
  c[0] = 1.0;
  kvf::NdArray<float> coef = filled(2, 2, 1, c);
  for (std::size_t k = 0; k < c.size(); ++k) coef.data[1 * c.size() + k] = 0.0f;  // voxel (0, 1, 0): all zero
  kvf::NdArray<float> dirs({2, 2, 1, 3});
  dirs.data = {1, 0, 0, /**/ 1, 0, 0, /**/ 0, 0, 0, /**/ 1, kNaNf, 0};
  const std::vector<Voxel> mask_voxels{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}};  // (1, 1, 0) outside
  MicrostructureOptions o = mm_quiet();
  o.outlier_factor = 10.0f;
  for (bool with_dirs : {true, false}) {
    SCOPED_TRACE(with_dirs ? "directions" : "no directions");
    const auto s = taloqen::compute_microstructure(basis, coef, mask_voxels,
                                                   with_dirs ? std::optional(dirs) : std::nullopt, o);
    for (std::size_t j = 0; j < 6; ++j) {
      SCOPED_TRACE(taloqen::kMicrostructureNames[j]);
      EXPECT_TRUE(std::isnan(s.maps[j].data[1]));  // E0 = 0
      EXPECT_EQ(s.maps[j].data[3], 0.0f);          // outside the mask
      const bool axial = j == taloqen::kRtap || j == taloqen::kRtpp;
      EXPECT_EQ(std::isnan(s.maps[j].data[0]), axial && !with_dirs);
      EXPECT_EQ(std::isnan(s.maps[j].data[2]), axial);  // direction (0, 0, 0), or none
    }
    if (!with_dirs) {
      // No finite RTAP/RTPP: rejection reports nothing, statistics are absent.
      for (std::size_t j : {taloqen::kRtap, taloqen::kRtpp}) {
        EXPECT_EQ(s.outliers->scalars[j].finite_count_before, 0u);
        EXPECT_FALSE(s.outliers->scalars[j].threshold.has_value());
        EXPECT_FALSE(s.display[j].has_value());
      }
    }
  }
}

TEST(Microstructure, P99RejectionAndDisplayRanks) {
  std::vector<float> v;
  for (int i = 1; i <= 101; ++i) v.push_back(static_cast<float>(i));
  v.push_back(kNaNf);  // not counted
  std::vector<float> kept = v;
  const auto none = taloqen::reject_outliers(kept, 10.0f);
  EXPECT_EQ(none.finite_count_before, 101u);
  EXPECT_EQ(none.rejected_count, 0u);
  EXPECT_EQ(*none.p99, 100.0f);  // rank ⌊0.99·100 + 0.5⌋ = 99
  EXPECT_EQ(*none.threshold, 1000.0f);

  std::vector<float> spiked = v;
  spiked[100] = 5000.0f;
  const auto one = taloqen::reject_outliers(spiked, 10.0f);
  EXPECT_EQ(*one.p99, 100.0f);
  EXPECT_EQ(one.rejected_count, 1u);
  EXPECT_TRUE(std::isnan(spiked[100]));
  EXPECT_EQ(spiked[99], 100.0f);

  const auto d = taloqen::display_statistics(spiked, false);  // 1 … 100 finite
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->finite_count, 100u);
  EXPECT_EQ(*d->min, 1.0f);
  EXPECT_EQ(*d->median, 51.0f);  // rank ⌊0.5·99 + 0.5⌋ = 50
  EXPECT_EQ(*d->p95, 95.0f);     // rank ⌊94.05 + 0.5⌋ = 94
  EXPECT_EQ(*d->p99, 99.0f);     // rank ⌊98.01 + 0.5⌋ = 98
  EXPECT_EQ(*d->max, 100.0f);
  EXPECT_EQ(*d->suggested_max, 99.0f);
  EXPECT_EQ(*taloqen::display_statistics({0.2f, 3.0f}, true)->suggested_max, 1.0f);
  EXPECT_FALSE(taloqen::display_statistics({kNaNf}, false).has_value());
  std::vector<float> empty{kNaNf};
  EXPECT_EQ(taloqen::reject_outliers(empty, 10.0f).rejected_count, 0u);
}

TEST(Microstructure, DiagnosticLinesUnlessQuiet) {
  // Two pure-Gaussian voxels at ζ 700: RTOP (2π·700)^(3/2) mm⁻³ = 2.917e-4 µm⁻³, no directions.
  const ShoreBasis basis(2, 700.0);
  std::vector<double> c(basis.size(), 0.0);
  c[0] = 1.0;
  MicrostructureOptions o;
  o.outlier_factor = 10.0f;
  for (bool quiet : {true, false}) {
    o.quiet = quiet;
    testing::internal::CaptureStderr();
    taloqen::compute_microstructure(basis, filled(1, 1, 2, c), all_voxels(1, 1, 2), std::nullopt, o);
    const std::string err = testing::internal::GetCapturedStderr();
    if (quiet) {
      EXPECT_EQ(err, "");
      continue;
    }
    const std::string expect_start =
        "[microstructure] rtop: rejected 0/2 (0.000%) as fit failures above 2.917e-3 (10× p99=2.917e-4)\n"
        "[microstructure] rtap: no finite values (e.g. RTAP/RTPP without peaks); skipped rejection\n"
        "[microstructure] rtpp: no finite values (e.g. RTAP/RTPP without peaks); skipped rejection\n";
    EXPECT_EQ(err.substr(0, expect_start.size()), expect_start);
    EXPECT_NE(err.find("[microstructure] rtop: median=2.917e-4 p99=2.917e-4 max=2.917e-4 (suggested colormap "
                       "[0, 2.917e-4]; finite 2/2)\n[microstructure] rtap: no finite values (e.g. RTAP/RTPP without "
                       "peaks)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 12);
  }
}

// Blocks of the grid run in parallel, several voxels per vector: neither the number of
// threads nor the instruction set may change a bit. Grids of one block and of several (the last
// partial), masks full and sparse, coefficient counts with and without a partial vector
// (K = 29, 72, 413), and voxels whose E0 is 0, NaN or huge or whose direction is unusable.
TEST(Microstructure, SameBitsForAnyThreadCountAndInstructionSet) {
  struct Case {
    std::size_t X, Y, Z;
    std::uint32_t order;
    double keep;  // fraction of voxels in the mask
  };
  const Case cases[] = {{9, 7, 5, 6, 1.0}, {13, 11, 9, 4, 0.6}, {17, 9, 8, 6, 0.35}, {6, 5, 7, 12, 0.9}};
  using taloqen::simd::Isa;
  for (const Case& cs : cases) {
    SCOPED_TRACE("order " + std::to_string(cs.order) + ", " + std::to_string(cs.X * cs.Y * cs.Z) + " voxels");
    const ShoreBasis basis(cs.order, 700.0);
    const std::size_t X = cs.X, Y = cs.Y, Z = cs.Z, K = basis.size(), n = X * Y * Z;
    kvf::NdArray<float> coef({X, Y, Z, K});
    kvf::NdArray<float> dirs({X, Y, Z, 3});
    for (std::size_t i = 0; i < coef.size(); ++i)
      coef.data[i] = (i % K == 0 ? 50.0f : 0.0f) + static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    for (std::size_t i = 0; i < dirs.size(); ++i) dirs.data[i] = static_cast<float>(std::cos(1.3 * static_cast<double>(i)));
    std::fill_n(coef.data.begin() + 3 * K, K, 0.0f);                                // E0 = 0
    coef.data[5 * K + K / 2] = std::numeric_limits<float>::quiet_NaN();             // NaN in Σc²
    coef.data[7 * K] = std::numeric_limits<float>::infinity();                      // E0 infinite
    // An outlier: c(1,0,0) cancels 99.9% of c(0,0,0) in E0 (weights in the ratio 1 : √1.5/1.5)
    // and the other l = 0 coefficients are 0, so its RTOP is about a thousand times the others'.
    for (std::size_t k = 0; k < K; ++k)
      if (basis.indices()[k].l == 0) coef.data[11 * K + k] = 0.0f;
    coef.data[11 * K] = 50.0f;
    coef.data[11 * K + 1] = static_cast<float>(-0.999 * 50.0 / std::sqrt(1.5));
    std::fill_n(dirs.data.begin() + 3 * 13, 3, 0.0f);                               // no length
    dirs.data[3 * 17 + 1] = std::numeric_limits<float>::quiet_NaN();                // not usable
    std::vector<Voxel> voxels;
    for (std::size_t i = 0; i < n; ++i)
      if (i == 11 || std::fmod(0.618 * static_cast<double>(i), 1.0) < cs.keep)
        voxels.push_back({i / (Y * Z), i / Z % Y, i % Z});
    MicrostructureOptions o;
    o.outlier_factor = 3.0f;
    o.quiet = true;
    auto run = [&](int threads, Isa isa, bool with_dirs) {
      o.isa = isa;
      tbb::task_arena arena(threads);
      return arena.execute([&] {
        return taloqen::compute_microstructure(basis, coef, voxels, with_dirs ? std::optional(dirs) : std::nullopt, o);
      });
    };
    for (bool with_dirs : {true, false}) {
      const auto ref = run(1, Isa::Portable, with_dirs);
      for (auto [threads, isa] : {std::pair{2, Isa::Portable}, std::pair{1, Isa::Avx2}, std::pair{3, Isa::Avx512}}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, " + taloqen::simd::isa_name(isa) +
                     (with_dirs ? ", directions" : ""));
        const auto got = run(threads, isa, with_dirs);
        for (std::size_t j = 0; j < 6; ++j) {
          SCOPED_TRACE(taloqen::kMicrostructureNames[j]);
          EXPECT_EQ(std::memcmp(ref.maps[j].ptr(), got.maps[j].ptr(), n * sizeof(float)), 0);
          EXPECT_EQ(ref.outliers->scalars[j].rejected_count, got.outliers->scalars[j].rejected_count);
          EXPECT_EQ(ref.outliers->scalars[j].p99, got.outliers->scalars[j].p99);
          ASSERT_EQ(ref.display[j].has_value(), got.display[j].has_value());
          if (ref.display[j]) {
            EXPECT_EQ(ref.display[j]->median, got.display[j]->median);
          }
        }
      }
      // Something to compare: finite values and a rejection.
      EXPECT_GT(ref.outliers->scalars[taloqen::kRtop].rejected_count, 0u);
      EXPECT_EQ(ref.display[taloqen::kRtap].has_value(), with_dirs);
    }
  }
}

// The p99 of the rejection rule is selected from a bracket that a strided sample finds; whatever
// the sample sees, p99, the threshold and the rejected values are those of a full sort.
TEST(Microstructure, P99OfLargeInputsEqualsTheSortedRank) {
  const std::size_t n = 40000;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::function<float(std::size_t)> value;
    float factor;
  };
  const Case cases[] = {
      {"scattered", [](std::size_t i) { return static_cast<float>(std::exp(3.0 * std::sin(1.7 * static_cast<double>(i)))); }, 1.5f},
      {"ascending", [](std::size_t i) { return static_cast<float>(i); }, 1.001f},
      {"three values", [](std::size_t i) { return static_cast<float>(i * 7 % 3); }, 1.0f},
      // The sample sees only the ones: its bracket misses the rank.
      {"sample blind", [](std::size_t i) { return i % 39 == 19 ? 1.0f : static_cast<float>(i % 1000) + 2.0f; }, 0.5f},
      {"with NaN and inf", [&](std::size_t i) { return i % 11 == 0 ? nan : i % 13 == 0 ? inf : static_cast<float>(i % 4567); }, 1.0f},
      {"spikes", [](std::size_t i) { return i % 997 == 0 ? 1e30f : 1.0f + static_cast<float>(i % 100) * 1e-3f; }, 10.0f},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = cs.value(i);
    std::vector<float> finite;
    for (float x : v)
      if (std::isfinite(x)) finite.push_back(x);
    std::sort(finite.begin(), finite.end());
    const float p99 = finite[static_cast<std::size_t>(std::floor(0.99 * static_cast<double>(finite.size() - 1) + 0.5))];
    const float threshold = p99 * cs.factor;
    std::vector<float> expect = v;
    std::size_t rejected = 0;
    for (float& x : expect)
      if (std::isfinite(x) && x > threshold) {
        x = nan;
        ++rejected;
      }
    const auto st = taloqen::reject_outliers(v, cs.factor);
    EXPECT_EQ(st.finite_count_before, finite.size());
    EXPECT_EQ(*st.p99, p99);
    EXPECT_EQ(*st.threshold, threshold);
    EXPECT_EQ(st.rejected_count, rejected);
    EXPECT_EQ(std::memcmp(v.data(), expect.data(), n * sizeof(float)), 0);
  }
}

TEST(Microstructure, OperationChecksItsArgumentsInOrder) {
  const kvf::NdArray<float> coef({2, 3, 4, 8});  // radial order 2
  const kvf::NdArray<std::uint8_t> mask({2, 3, 4}), bad_mask({2, 3, 5});
  const std::optional<kvf::NdArray<float>> no_dirs;
  const std::optional<kvf::NdArray<float>> bad_dirs = kvf::NdArray<float>({2, 3, 4, 2});
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  using taloqen::shore_microstructure;
  const Case cases[] = {
      {"units first", [&] { shore_microstructure(coef, 2, 700, bad_mask, no_dirs, "nm", 10.0); },
       "units must be 'um' or 'mm', got nm"},
      {"mask", [&] { shore_microstructure(coef, 4, 700, bad_mask, no_dirs, "um", 10.0); },
       "mask does not match the coefficient grid"},
      {"zeta", [&] { shore_microstructure(coef, 2, std::nan(""), mask, no_dirs, "um", 10.0); },
       "zeta must be a positive number, got NaN"},
      {"channels", [&] { shore_microstructure(coef, 4, 700, mask, bad_dirs, "um", 10.0); },
       "coefficients have 8 channels but a radial-order-4 SHORE basis has 29"},
      {"directions", [&] { shore_microstructure(coef, 2, 700, mask, bad_dirs, "mm", 10.0); },
       "directions must have shape [2, 3, 4, 3], got [2, 3, 4, 2]"},
      {"outlier factor", [&] { shore_microstructure(coef, 2, 700, mask, no_dirs, "mm", -1.0); },
       "outlier_factor must be a positive number or None, got -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const taloqen::TaloqenError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // An empty mask is no error: all maps zero, no statistics.
  const auto s = shore_microstructure(coef, 2, 700, mask, no_dirs, "um", std::nullopt);
  EXPECT_FALSE(s.outliers.has_value());
  for (std::size_t j = 0; j < 6; ++j) EXPECT_FALSE(s.display[j].has_value());
}

}  // namespace
