#pragma once
// The two inner loops of the L1 solver, in a portable version and AVX2 and AVX-512 versions
// chosen per call: the dense product that forms G·Z, Aᵀ·Y and A·X for a block of signals, and
// the per-signal FISTA update (gradient step, soft threshold, momentum, step norms).
//
// Each output element is accumulated in the same order whatever the number of columns in the
// block, so a signal's result does not depend on which other signals share its block.
#include <cstddef>

#include "core/simd/isa.hpp"

namespace taloqen {

/// W[0:rows, 0:cols] = M[0:rows, 0:depth] · Z[0:depth, 0:cols], all column-major with leading
/// dimensions ldm, ldz, ldw. `rows` must be a multiple of 8; M and W are read/written in whole
/// 8-double columns chunks, so ldm and ldw must be ≥ rows. `isa` must be one this processor runs.
void dense_product(simd::Isa isa, const double* m, std::size_t ldm, std::size_t rows, std::size_t depth,
                   const double* z, std::size_t ldz, std::size_t cols, double* w, std::size_t ldw);

struct FistaStepParams {
  double inv_n;      // 1/N
  double inv_l;      // 1/L
  double tau;        // (1/L)·alpha, the threshold
  double momentum;   // (t − 1)/t_next
  std::size_t k;     // number of coefficients
  bool non_negative;
};

/// Squared norms of the step x − x_prev and of the new iterate x.
struct FistaStepNorms {
  double step2;
  double x2;
};

/// One FISTA update of one signal, given gz = G·z and aty = Aᵀy:
///   u = z − ((gz − aty)·(1/N))·(1/L);  x = soft(u, τ) (then max(x, 0) if non-negative);
///   z ← x + (x − x_prev)·momentum;     x_prev ← x.
/// `x` holds x_prev on entry and the new iterate on return.
FistaStepNorms fista_step(simd::Isa isa, const double* gz, const double* aty, double* z, double* x,
                          const FistaStepParams& p);

}  // namespace taloqen
