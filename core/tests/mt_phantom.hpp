#pragma once
// A small single-shell three-tissue phantom for the multi-tissue tests: slabs along x of
// single-fibre WM, GM and CSF with per-voxel variation of S0 and of the isotropic
// diffusivities (so that the selection has something to rank), noiseless.
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/acquisition/dwi.hpp"

namespace mt_test {

inline constexpr double kLambdaPar = 1.7e-3, kLambdaPerp = 0.3e-3;
enum Tissue : std::uint8_t { kWm = 1, kGm = 2, kCsf = 3 };

inline taloqen::GradientTable single_shell(std::size_t n_b0, std::size_t n_dir, double b, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd;
  std::vector<double> bvals;
  std::vector<taloqen::Vec3> bvecs;
  for (std::size_t i = 0; i < n_b0; ++i) {
    bvals.push_back(0.0);
    bvecs.push_back({0, 0, 0});
  }
  for (std::size_t i = 0; i < n_dir; ++i) {
    taloqen::Vec3 g{nd(rng), nd(rng), nd(rng)};
    const double n = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    bvals.push_back(b);
    bvecs.push_back({g[0] / n, g[1] / n, g[2] / n});
  }
  return taloqen::GradientTable::make(bvals, bvecs);
}

/// Signal of a single fibre along unit u with the fixed axial/radial diffusivities.
inline double fibre_signal(double s0, double b, const taloqen::Vec3& u, const taloqen::Vec3& g) {
  const double c = u[0] * g[0] + u[1] * g[1] + u[2] * g[2];
  return s0 * std::exp(-b * (kLambdaPerp + (kLambdaPar - kLambdaPerp) * c * c));
}

struct Phantom {
  taloqen::DwiData dwi;
  std::vector<std::uint8_t> tissue;  // per voxel, C order
};

/// (nx, ny, nz) grid; x < wm_end is WM (fibre in the x-y plane, angle varying with y),
/// x < gm_end GM, the rest CSF.
inline Phantom slabs(std::size_t nx, std::size_t ny, std::size_t nz, std::size_t wm_end, std::size_t gm_end,
                     const taloqen::GradientTable& table) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> jitter(-0.05, 0.05);
  const std::size_t N = table.size();
  kvf::NdArray<float> data({nx, ny, nz, N});
  kvf::NdArray<std::uint8_t> mask({nx, ny, nz});
  std::vector<std::uint8_t> tissue(nx * ny * nz);
  for (std::size_t x = 0; x < nx; ++x)
    for (std::size_t y = 0; y < ny; ++y)
      for (std::size_t z = 0; z < nz; ++z) {
        const std::size_t v = (x * ny + y) * nz + z;
        mask.data[v] = 1;
        const double j1 = jitter(rng), j2 = jitter(rng);
        float* s = data.ptr() + v * N;
        if (x < wm_end) {
          tissue[v] = kWm;
          const double a = 0.35 * static_cast<double>(y);
          const taloqen::Vec3 u{std::cos(a), std::sin(a), 0.2};
          const double n = std::sqrt(1.04);
          for (std::size_t i = 0; i < N; ++i)
            s[i] = static_cast<float>(fibre_signal(1000.0 * (1 + j1), table.bvals[i], {u[0] / n, u[1] / n, u[2] / n},
                                                   table.bvecs[i]));
        } else {
          const bool gm = x < gm_end;
          tissue[v] = gm ? kGm : kCsf;
          const double s0 = (gm ? 1200.0 : 3000.0) * (1 + j1), d = (gm ? 0.8e-3 : 3.0e-3) * (1 + j2);
          for (std::size_t i = 0; i < N; ++i) s[i] = static_cast<float>(s0 * std::exp(-table.bvals[i] * d));
        }
      }
  return {taloqen::DwiData::from_table(std::move(data), std::move(mask), table), std::move(tissue)};
}

/// Zonal coefficient R_l of the fibre profile at b: 2π·√((2l+1)/4π)·∫ S(c)·P_l(c) dc, by
/// composite Simpson on [−1, 1].
inline double fibre_zonal(double b, unsigned l, double s0 = 1000.0) {
  const int n = 4000;
  double acc = 0.0;
  for (int i = 0; i <= n; ++i) {
    const double c = -1.0 + 2.0 * i / n;
    const double w = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
    acc += w * s0 * std::exp(-b * (kLambdaPerp + (kLambdaPar - kLambdaPerp) * c * c)) * std::legendre(l, c);
  }
  acc *= 2.0 / n / 3.0;
  return 2.0 * M_PI * std::sqrt((2.0 * l + 1.0) / (4.0 * M_PI)) * acc;
}

}  // namespace mt_test
