#pragma once
// The positive-definiteness test the solvers share when they factorise a Gram matrix once per
// call. Included only by solver sources (it pulls in Eigen).
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace taloqen {

/// Eigen's LLT rejects only non-positive pivots; a pivot that has lost all but rounding noise of
/// its diagonal entry marks a matrix that is singular in exact arithmetic (two equal columns,
/// AᵀA of a design with fewer rows than columns), whose inverse factor would be noise. A
/// penalised coefficient keeps at least its penalty as pivot, so regularised systems pass.
inline bool numerically_positive_definite(const Eigen::MatrixXd& g, const Eigen::LLT<Eigen::MatrixXd>& llt) {
  if (llt.info() != Eigen::Success) return false;
  const Eigen::MatrixXd& l = llt.matrixLLT();
  const double tiny = static_cast<double>(g.rows()) * std::numeric_limits<double>::epsilon();
  for (Eigen::Index i = 0; i < g.rows(); ++i) {
    const double pivot = l(i, i) * l(i, i);
    if (!(pivot > tiny * g(i, i)) || !std::isfinite(pivot)) return false;
  }
  return true;
}

}  // namespace taloqen
