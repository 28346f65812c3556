#pragma once
// The multi-tissue forward model: responses turned into design matrices that map tissue SH
// coefficients (Tournier order, l(l+1)/2 + m) to predicted measurements, shell by shell.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core/acquisition/gradient_table.hpp"
#include "core/multitissue/response.hpp"
#include "kvf/sphere/mrtrix_sh.hpp"

namespace taloqen {

/// One shell as the forward model sees it.
struct ShellPlan {
  std::vector<kvf::Direction> directions;  ///< unit directions in measurement order (zero stays zero)
  std::vector<std::uint32_t> indices;      ///< rows of the signal vector
  double bval = 0.0;
};

/// A plan per shell, in the order of `shells`, from the table's directions.
std::vector<ShellPlan> build_shell_plans(const GradientTable& table, const std::vector<Shell>& shells);

/// A tissue of the design: its response and the SH order of its coefficients.
struct TissueOrder {
  const TissueResponse* response;
  std::uint32_t order;
};

/// Design matrix with one column block per tissue, blocks as (first column, width).
struct ForwardDesign {
  Eigen::MatrixXd h;
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
};

/// H[row][block + j] = Y_j(direction) · k_s[j], k_s the zonal kernel of the tissue's response
/// row s for the measurement's shell s (a missing row counts as zeros). Rows of measurements
/// in no shell stay 0.
ForwardDesign build_h(std::size_t n_measurements, std::span<const ShellPlan> shells,
                      std::span<const TissueOrder> tissues);

/// Predicted signal of one tissue, per shell, for coefficient vectors of that tissue.
class PerShellPredictor {
 public:
  PerShellPredictor(std::size_t n_measurements, std::span<const ShellPlan> shells, TissueOrder tissue);

  /// y[index] += scale · (P_s·c)[d] for every shell s and its d-th measurement. Sizes must be
  /// the coefficient and measurement counts (internal error otherwise). Allocates nothing.
  void add_scaled(std::span<const double> c, std::span<double> y, double scale) const;

  std::size_t n_coefficients() const { return n_coeffs_; }
  std::size_t n_measurements() const { return n_meas_; }

 private:
  using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  std::vector<RowMatrix> per_shell_;  // contiguous rows for the per-voxel products
  std::vector<std::vector<std::uint32_t>> indices_;
  std::size_t n_coeffs_ = 0;
  std::size_t n_meas_ = 0;
};

}  // namespace taloqen
