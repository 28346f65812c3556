/*
 * Fits SHORE coefficients under a non-negative ODF by wrapping an inequality-constrained
 * least-squares solver. That solver is built from the design H, the hemisphere amplitude matrix B
 * and the SHORE-to-SH map M. A single signal is solved directly, and its residual comes from the
 * inner solver's design. A block of signals is first copied into one contiguous buffer and solved
 * together. Its residuals then come from one dense product with a zero-padded copy of H. A
 * workspace must be built from the solver it is passed to: its scratch is sized from that solver
 * and grows only when a larger block arrives.
 */
#include "core/solver/shore_icls.hpp"

#include <algorithm>
#include <cmath>

#include "core/error.hpp"
#include "core/solver/kernels/fista_kernel.hpp"
#include "core/shore/odf.hpp"
#include "kvf/sphere/mrtrix_sh.hpp"
#include "kvf/sphere/odf8.hpp"

namespace taloqen {

namespace {

// lmax is checked before M is built. B arrives as row-major floats, so it is mapped as such and
// cast to a dense double matrix before being handed, with H and M, to the factored constructor.
IclsSolver build(const Eigen::MatrixXd& h, const ShoreBasis& basis, std::uint32_t lmax, const IclsOptions& options) {
  KVF_ASSERT(lmax % 2 == 0 && lmax <= basis.radial_order(), "non-negative SHORE: lmax must be even and ≤ N");
  const Eigen::MatrixXd m = shore_to_tournier_sh_matrix(basis, lmax);
  const kvf::AmplitudeMatrix b = kvf::sh2amp_cart(kvf::odf8::hemisphere(), lmax);
  const Eigen::MatrixXd bd =
      Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
          b.values.data(), static_cast<Eigen::Index>(b.rows), static_cast<Eigen::Index>(b.cols))
          .cast<double>();
  // A = B·M: the steps run on the n_sh SH coefficients of the ODF rather than the K SHORE ones.
  return IclsSolver::new_factored(h, bd, m, options);
}

}  // namespace

ShoreIclsSolver::ShoreIclsSolver(const Eigen::MatrixXd& h, const ShoreBasis& basis, std::uint32_t lmax,
                                 const IclsOptions& options)
    : icls_(build(h, basis, lmax, options)), lmax_(lmax), m_pad_(pad8(static_cast<std::size_t>(h.rows()))) {
  // Zero fill first, so the padding rows below H stay zero. The map then lays H out column-major
  // with columns m_pad_ apart, as dense_product reads it with leading dimension m_pad_.
  h_pad_.assign_zero(m_pad_ * static_cast<std::size_t>(h.cols()));
  Eigen::Map<Eigen::MatrixXd>(h_pad_.data(), static_cast<Eigen::Index>(m_pad_), h.cols()).topRows(h.rows()) = h;
}

ShoreIclsWorkspace::ShoreIclsWorkspace(const ShoreIclsSolver& solver)
    : icls_(solver.icls().n_coefficients(), solver.icls().n_constraints()),
      residual_(static_cast<Eigen::Index>(solver.icls().n_measurements())) {
  // Sized once here, so solve_into's resize of the outcome never allocates.
  outcome_.x.resize(static_cast<Eigen::Index>(solver.icls().n_coefficients()));
}

void ShoreIclsSolver::solve_into(const Eigen::Ref<const Eigen::VectorXd>& y, ShoreIclsWorkspace& ws,
                                 FitDiagnostics& out) const {
  icls_.solve_into(y, ws.icls_, ws.outcome_);
  // The residual is design·x − y, the opposite sign of y − A·x, which leaves its norm unchanged.
  ws.residual_.noalias() = icls_.design() * ws.outcome_.x;
  ws.residual_ -= y;
  // Resize is a no-op once the record already has K entries, so the copy that follows reuses its
  // storage.
  out.coefficients.resize(ws.outcome_.x.size());
  out.coefficients = ws.outcome_.x;
  out.residual_l2 = ws.residual_.norm();
  out.alpha = 0.0;
  out.iterations = static_cast<std::uint32_t>(ws.outcome_.iterations);
  out.regularization_kind = kRegularizationNonNegative;
  out.converged = ws.outcome_.converged;
}


void ShoreIclsSolver::solve_block(std::span<const double* const> signals, ShoreIclsWorkspace& ws,
                                  std::span<FitDiagnostics> out) const {
  KVF_ASSERT(out.size() >= signals.size(), "non-negative SHORE: fewer records than signals");
  const std::size_t count = signals.size();
  const std::size_t m = icls_.n_measurements(), n = icls_.n_coefficients();
  // Buffers only grow: a later, smaller block reuses the larger storage, and only the first count
  // columns are read.
  if (ws.y_.size() < m * count) ws.y_.assign_zero(m * count);
  if (ws.x_.size() < n * count) ws.x_.assign_zero(n * count);
  if (ws.hx_.size() < m_pad_ * count) ws.hx_.assign_zero(m_pad_ * count);
  if (ws.outcomes_.size() < count) ws.outcomes_.resize(count);
  // Signal k lands at offset k·m, giving the m × count column-major block that icls_.solve_block
  // reads with stride m.
  for (std::size_t k = 0; k < count; ++k) std::copy_n(signals[k], m, ws.y_.data() + k * m);
  icls_.solve_block(ws.y_.data(), m, count, ws.icls_, ws.x_.data(), n, std::span<IclsOutcome>(ws.outcomes_));
  // Residuals H·x − y of the block.
  dense_product(simd::usable_isa(icls_.options().isa), h_pad_.data(), m_pad_, m_pad_, n, ws.x_.data(), n, count,
                ws.hx_.data(), m_pad_);
  // Column k of the product starts at k·m_pad_, but column k of y starts at k·m. Only the first m
  // entries enter the sum, so the padding rows never add to the residual.
  for (std::size_t k = 0; k < count; ++k) {
    const double* hx = ws.hx_.data() + k * m_pad_;
    const double* y = ws.y_.data() + k * m;
    double ss = 0.0;
    for (std::size_t i = 0; i < m; ++i) ss += (hx[i] - y[i]) * (hx[i] - y[i]);
    FitDiagnostics& o = out[k];
    const IclsOutcome& r = ws.outcomes_[k];
    o.coefficients.resize(static_cast<Eigen::Index>(n));
    std::copy_n(ws.x_.data() + k * n, n, o.coefficients.data());
    // The square root of the summed squares gives ‖H·x − y‖₂, computed directly rather than
    // through an Eigen norm.
    o.residual_l2 = std::sqrt(ss);
    o.alpha = 0.0;
    o.iterations = static_cast<std::uint32_t>(r.iterations);
    o.regularization_kind = kRegularizationNonNegative;
    o.converged = r.converged;
  }
}

}  // namespace taloqen
