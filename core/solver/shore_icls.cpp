#include "core/solver/shore_icls.hpp"

#include "core/error.hpp"
#include "core/shore/odf.hpp"
#include "kvf/sphere/mrtrix_sh.hpp"
#include "kvf/sphere/odf8.hpp"

namespace taloqen {

namespace {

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
    : icls_(build(h, basis, lmax, options)), lmax_(lmax) {}

ShoreIclsWorkspace::ShoreIclsWorkspace(const ShoreIclsSolver& solver)
    : icls_(solver.icls().n_coefficients(), solver.icls().n_constraints()),
      residual_(static_cast<Eigen::Index>(solver.icls().n_measurements())) {
  outcome_.x.resize(static_cast<Eigen::Index>(solver.icls().n_coefficients()));
}

void ShoreIclsSolver::solve_into(const Eigen::Ref<const Eigen::VectorXd>& y, ShoreIclsWorkspace& ws,
                                 FitDiagnostics& out) const {
  icls_.solve_into(y, ws.icls_, ws.outcome_);
  ws.residual_.noalias() = icls_.design() * ws.outcome_.x;
  ws.residual_ -= y;
  out.coefficients.resize(ws.outcome_.x.size());
  out.coefficients = ws.outcome_.x;
  out.residual_l2 = ws.residual_.norm();
  out.alpha = 0.0;
  out.iterations = static_cast<std::uint32_t>(ws.outcome_.iterations);
  out.regularization_kind = kRegularizationNonNegative;
  out.converged = ws.outcome_.converged;
}

}  // namespace taloqen
