#pragma once
// Internal: the block kernels written once for any vector width. A variant's translation unit
// instantiates them with its vector type V, which provides
//   reg, mask; kWidth (doubles, i.e. voxels, per vector);
//   zero(), set1(d), load(p), store(p, v), add, sub, mul, div, sqrt, neg;
//   lt(a, b), gt(a, b), eq(a, b), ne(a, b) (ordered: false with a NaN), both(m1, m2), finite(v);
//   select(m, a, b) = m ? a : b per lane;
//   squared_norms(rows, k) (radial kernel only): per lane, Σ rows[lane][i]² over k floats, in
//   the eight interleaved partial sums of the kernel's contract;
//   column(rows, k): rows[lane][k] widened, per lane; columns4(rows, k, out): out[j] =
//   column(rows, k + j) for j < 4.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/shore/kernels/microstructure_kernel.hpp"

namespace taloqen::microstructure_kernel {

// The rows of voxels i … i + kWidth − 1; lanes past m repeat voxel i (computed, never used).
template <class V>
void rows_of(const float* coef, std::size_t K, const std::size_t* voxel, std::size_t i, std::size_t m,
             const float** rows) {
  for (std::size_t lane = 0; lane < V::kWidth; ++lane) rows[lane] = coef + voxel[i + lane < m ? i + lane : i] * K;
}

template <class V>
void radial_block(const RadialWeights& w, const float* coef, const std::size_t* voxel, std::size_t m,
                  BlockScratch& s) {
  using reg = typename V::reg;
  const std::size_t K = w.k, R = w.offset.size();
  const reg zero = V::zero(), one = V::set1(1.0), nan = V::set1(std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 0; i < m; i += V::kWidth) {
    const float* rows[V::kWidth];
    rows_of<V>(coef, K, voxel, i, m, rows);
    reg c[kMaxRadialOrders];  // c(r, 0, 0)
    reg e0 = zero;
    for (std::size_t r = 0; r < R; ++r) {
      c[r] = V::column(rows, w.offset[r]);
      e0 = V::add(e0, V::mul(V::set1(w.e0[r]), c[r]));
    }
    const auto usable = V::both(V::finite(e0), V::ne(e0, zero));
    const reg inv = V::div(one, e0);
    reg rt = zero, ms = zero, qv = zero;
    for (std::size_t r = 0; r < R; ++r) {
      const reg cn = V::mul(c[r], inv);
      rt = V::add(rt, V::mul(V::set1(w.rtop[r]), cn));
      ms = V::add(ms, V::mul(V::set1(w.msd[r]), cn));
      qv = V::add(qv, V::mul(V::set1(w.qiv[r]), cn));
    }
    const reg v = V::mul(V::set1(w.qiv_scale), qv);
    const reg qiv = V::select(V::both(V::gt(v, zero), V::finite(v)), V::div(one, v), nan);
    // ĉ(0,0,0)²/Σĉ² = c(0,0,0)²/Σc² (E0 cancels), exactly 0 for a pure Gaussian.
    const reg ss = V::squared_norms(rows, K), c0 = c[0];
    const reg a = V::sub(one, V::div(V::mul(c0, c0), ss));
    const reg ng = V::select(V::eq(ss, zero), zero, V::sqrt(V::select(V::lt(a, zero), zero, a)));
    V::store(&s.rtop[i], V::select(usable, V::select(V::gt(rt, zero), rt, zero), nan));
    V::store(&s.msd[i], V::select(usable, V::select(V::gt(ms, zero), ms, zero), nan));
    V::store(&s.qiv[i], V::select(usable, qiv, nan));
    V::store(&s.ng[i], V::select(usable, ng, nan));
    V::store(&s.inv_e0[i], V::select(usable, inv, nan));
  }
}

// The angular values of every even degree at the unit vectors (ux, uy, uz), into sh: those of
// `brainsuite_sh_block`, with cos(mφ), sin(mφ) by the angle-addition recurrence and the
// normalisations precomputed, so a voxel costs a few square roots and divisions instead of a
// few dozen transcendental calls.
// Value q of lane j is at sh[q·kWidth + j].
template <class V>
void angular_values(const AxialWeights& w, typename V::reg ux, typename V::reg uy, typename V::reg uz, double* sh) {
  using reg = typename V::reg;
  const std::uint32_t lmax = w.l_max;
  const reg zero = V::zero(), one = V::set1(1.0), minus_one = V::set1(-1.0);
  const reg c = V::select(V::lt(uz, minus_one), minus_one, V::select(V::lt(one, uz), one, uz));  // clamp
  const reg s2 = V::mul(V::sub(one, c), V::add(one, c));
  const reg s = V::sqrt(V::select(V::lt(s2, zero), zero, s2));
  const reg rho = V::sqrt(V::add(V::mul(ux, ux), V::mul(uy, uy)));  // of a unit vector: no overflow
  const auto off_axis = V::gt(rho, zero);
  const reg cp = V::select(off_axis, V::div(ux, rho), one), sp = V::select(off_axis, V::div(uy, rho), zero);
  reg cm = one, sm = zero;  // cos(mφ), sin(mφ), φ = atan2(uy, ux)
  reg pmm = one;            // P_m^m with the Condon–Shortley phase
  // The integer-valued factors below are exact however the compiler forms them.
  for (std::uint32_t m = 0; m <= lmax; ++m) {
    if (m > 0) {
      pmm = V::mul(pmm, V::mul(V::set1(-(2.0 * m - 1.0)), s));
      const reg cn = V::sub(V::mul(cm, cp), V::mul(sm, sp));
      sm = V::add(V::mul(sm, cp), V::mul(cm, sp));
      cm = cn;
    }
    reg p_km2 = zero, p_km1 = pmm;  // P_{l−1}^m, P_l^m while raising l from m
    for (std::uint32_t l = m; l <= lmax; ++l) {
      if (l == m + 1) {
        p_km2 = p_km1;
        p_km1 = V::mul(V::mul(V::set1(2.0 * m + 1.0), c), pmm);
      } else if (l > m + 1) {
        const reg num = V::sub(V::mul(V::mul(V::set1(2.0 * l - 1.0), c), p_km1), V::mul(V::set1(l + m - 1.0), p_km2));
        // Halving and quartering are exact as products; other divisors stay divisions.
        const std::uint32_t d = l - m;
        const reg p = (d & (d - 1)) == 0 ? V::mul(num, V::set1(1.0 / d)) : V::div(num, V::set1(static_cast<double>(d)));
        p_km2 = p_km1;
        p_km1 = p;
      }
      if (l % 2 != 0) continue;
      double* out = sh + w.degree_offset[l / 2] * V::kWidth;
      const reg a = V::mul(V::set1(w.sh_norm[l / 2 * (lmax + 1) + m]), p_km1);
      if (m == 0) {
        V::store(out + l * V::kWidth, a);
      } else {
        V::store(out + (l - m) * V::kWidth, V::mul(a, cm));
        V::store(out + (l + m) * V::kWidth, V::mul(m % 2 == 1 ? a : V::neg(a), sm));
      }
    }
  }
}

template <class V>
void axial_block(const AxialWeights& w, const float* coef, const float* dirs, const std::size_t* voxel, std::size_t m,
                 BlockScratch& s) {
  using reg = typename V::reg;
  constexpr std::size_t W = V::kWidth;
  const std::size_t K = w.k;
  const reg zero = V::zero(), nan = V::set1(std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 0; i < m; i += W) {
    const float* rows[W];
    rows_of<V>(coef, K, voxel, i, m, rows);
    alignas(64) double d[3][W];
    for (std::size_t lane = 0; lane < W; ++lane) {
      const float* p = dirs + voxel[i + lane < m ? i + lane : i] * 3;
      const bool usable = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
      for (std::size_t j = 0; j < 3; ++j) d[j][lane] = usable ? static_cast<double>(p[j]) : 0.0;
    }
    const reg dx = V::load(d[0]), dy = V::load(d[1]), dz = V::load(d[2]);
    const reg len2 = V::add(V::add(V::mul(dx, dx), V::mul(dy, dy)), V::mul(dz, dz));
    const auto usable = V::both(V::gt(len2, zero), V::finite(len2));
    const reg len = V::sqrt(len2);
    double* sh = s.sh.data();
    angular_values<V>(w, V::div(dx, len), V::div(dy, len), V::div(dz, len), sh);

    // Σ over blocks of weight · Σ_m ĉ(n, l, m)·Y_lm, coefficient by coefficient in basis order.
    const reg inv = V::load(&s.inv_e0[i]);
    reg ra = zero, rp = zero, sum = zero;
    auto take = [&](std::size_t k, reg c) {
      sum = V::add(sum, V::mul(V::mul(c, inv), V::load(sh + w.sh_index[k] * W)));
      if (!w.block_end[k]) return;
      if (w.rtap[k] != 0.0) ra = V::add(ra, V::mul(V::set1(w.rtap[k]), sum));
      if (w.rtpp[k] != 0.0) rp = V::add(rp, V::mul(V::set1(w.rtpp[k]), sum));
      sum = zero;
    };
    std::size_t k = 0;
    for (; k + 4 <= K; k += 4) {
      reg c[4];
      V::columns4(rows, k, c);
      for (std::size_t j = 0; j < 4; ++j) take(k + j, c[j]);
    }
    for (; k < K; ++k) take(k, V::column(rows, k));
    const auto defined = V::both(usable, V::eq(inv, inv));  // 1/E0 may be infinite, as in the per-voxel form
    V::store(&s.rtap[i], V::select(defined, V::select(V::gt(ra, zero), ra, zero), nan));
    V::store(&s.rtpp[i], V::select(defined, V::select(V::gt(rp, zero), rp, zero), nan));
  }
}

}  // namespace taloqen::microstructure_kernel
