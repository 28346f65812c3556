#pragma once
// Acquisitions and noiseless tensor signals shared by the tensor-fit and RESTORE-kernel tests.
#include <cmath>
#include <random>
#include <vector>

#include "core/acquisition/gradient_table.hpp"
#include "core/simd/isa.hpp"

namespace tensor_phantom {

struct Acq {
  std::vector<double> bvals;
  std::vector<taloqen::Vec3> bvecs;
};

/// Three b = 0 measurements, then `n_per_shell` random unit directions at b = 1000 and 2000.
inline Acq acquisition(int n_per_shell) {
  Acq a;
  std::mt19937 rng(7);
  std::normal_distribution<double> nd;
  for (int i = 0; i < 3; ++i) {
    a.bvals.push_back(0);
    a.bvecs.push_back({0, 0, 0});
  }
  for (double b : {1000.0, 2000.0})
    for (int i = 0; i < n_per_shell; ++i) {
      taloqen::Vec3 v{nd(rng), nd(rng), nd(rng)};
      const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      a.bvals.push_back(b);
      a.bvecs.push_back({v[0] / n, v[1] / n, v[2] / n});
    }
  return a;
}

/// s0·exp(−b gᵀDg) for every measurement.
inline std::vector<double> signal(const Acq& a, const double D[3][3], double s0) {
  std::vector<double> s;
  for (std::size_t i = 0; i < a.bvals.size(); ++i) {
    double q = 0;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) q += a.bvecs[i][r] * D[r][c] * a.bvecs[i][c];
    s.push_back(s0 * std::exp(-a.bvals[i] * q));
  }
  return s;
}

/// The vector instruction sets this processor runs (each compared with the portable kernels).
inline std::vector<taloqen::simd::Isa> vector_isas() {
  std::vector<taloqen::simd::Isa> out;
  for (auto isa : {taloqen::simd::Isa::Avx2, taloqen::simd::Isa::Avx512})
    if (taloqen::simd::supports(isa)) out.push_back(isa);
  return out;
}

}  // namespace tensor_phantom
