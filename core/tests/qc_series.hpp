#pragma once
// Small diffusion series for the QC tests.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "core/acquisition/gradient_table.hpp"
#include "kvf/base/ndarray.hpp"

namespace qc_test {

/// (X, Y, Z, N) series filled by f(x, y, z, volume).
template <class F>
kvf::NdArray<float> series(std::size_t X, std::size_t Y, std::size_t Z, std::size_t N, F f) {
  kvf::NdArray<float> d({X, Y, Z, N});
  std::size_t i = 0;
  for (std::size_t x = 0; x < X; ++x)
    for (std::size_t y = 0; y < Y; ++y)
      for (std::size_t z = 0; z < Z; ++z)
        for (std::size_t v = 0; v < N; ++v) d.data[i++] = static_cast<float>(f(x, y, z, v));
  return d;
}

/// Uniform noise series.
inline kvf::NdArray<float> noise(std::size_t X, std::size_t Y, std::size_t Z, std::size_t N, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 100.0f);
  kvf::NdArray<float> d({X, Y, Z, N});
  for (float& v : d.data) v = u(rng);
  return d;
}

inline taloqen::GradientTable table(std::vector<double> bvals, std::vector<taloqen::Vec3> bvecs) {
  return taloqen::GradientTable::make(std::move(bvals), std::move(bvecs), 0.03, 0.01);
}

}  // namespace qc_test
