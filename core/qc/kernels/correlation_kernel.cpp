#include "core/qc/kernels/correlation_kernel.hpp"

namespace taloqen::qc {

namespace kernel_detail {

namespace {

constexpr std::size_t kWays = 4;

double combine(const double* s) { return (s[0] + s[1]) + (s[2] + s[3]); }

template <bool All, bool Kept>
RowSums row_sums_sets(const float* row, std::size_t n, const std::uint8_t* keep) {
  double a[kWays] = {}, k[kWays] = {};
  for (std::size_t t = 0; t < n; ++t) {
    const double u = row[t];
    if constexpr (All) a[t % kWays] += u;
    if constexpr (Kept) k[t % kWays] += keep[t] ? u : 0.0;
  }
  return {combine(a), combine(k)};
}

template <bool All, bool Kept>
PairSums centered_sets(const float* ra, const float* rb, double ma, double mb, double ka, double kb, std::size_t n,
                       const std::uint8_t* keep) {
  double ab[kWays] = {}, aa[kWays] = {}, bb[kWays] = {};
  double kab[kWays] = {}, kaa[kWays] = {}, kbb[kWays] = {};
  for (std::size_t t = 0; t < n; ++t) {
    const std::size_t l = t % kWays;
    const double u = ra[t], w = rb[t];
    if constexpr (All) {
      const double du = u - ma, dw = w - mb;
      ab[l] += du * dw;
      aa[l] += du * du;
      bb[l] += dw * dw;
    }
    if constexpr (Kept) {
      const double du = u - ka, dw = w - kb;
      const bool on = keep[t] != 0;
      kab[l] += on ? du * dw : 0.0;
      kaa[l] += on ? du * du : 0.0;
      kbb[l] += on ? dw * dw : 0.0;
    }
  }
  return {{combine(ab), combine(aa), combine(bb)}, {combine(kab), combine(kaa), combine(kbb)}};
}

}  // namespace

RowSums row_sums_generic(const float* row, const SweepSets& s) {
  if (s.all && s.keep) return row_sums_sets<true, true>(row, s.n, s.keep);
  if (s.keep) return row_sums_sets<false, true>(row, s.n, s.keep);
  if (s.all) return row_sums_sets<true, false>(row, s.n, s.keep);
  return {};
}

PairSums centered_sums_generic(const float* ra, const float* rb, double ma, double mb, double ka, double kb,
                               const SweepSets& s) {
  if (s.all && s.keep) return centered_sets<true, true>(ra, rb, ma, mb, ka, kb, s.n, s.keep);
  if (s.keep) return centered_sets<false, true>(ra, rb, ma, mb, ka, kb, s.n, s.keep);
  if (s.all) return centered_sets<true, false>(ra, rb, ma, mb, ka, kb, s.n, s.keep);
  return {};
}

}  // namespace kernel_detail

RowSums row_sums(simd::Isa isa, const float* row, const SweepSets& sets) {
#if TQ_HAVE_X86_KERNELS
  if (isa != simd::Isa::Portable) return kernel_detail::row_sums_avx2(row, sets);
#endif
  return kernel_detail::row_sums_generic(row, sets);
}

PairSums centered_sums(simd::Isa isa, const float* ra, const float* rb, double ma, double mb, double ka, double kb,
                       const SweepSets& sets) {
#if TQ_HAVE_X86_KERNELS
  if (isa != simd::Isa::Portable) return kernel_detail::centered_sums_avx2(ra, rb, ma, mb, ka, kb, sets);
#endif
  return kernel_detail::centered_sums_generic(ra, rb, ma, mb, ka, kb, sets);
}

}  // namespace taloqen::qc
