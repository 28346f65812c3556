/*
 * Builds the multi-tissue forward model from gradient shells and tissue responses.
 * build_shell_plans turns each shell's gradient vectors into unit directions. shell_block
 * multiplies the SH amplitudes at those directions by the zonal factors of the tissue's response
 * row for that shell. build_h places these blocks side by side in one dense design matrix.
 * PerShellPredictor keeps one tissue's blocks per shell, so it can add that tissue's predicted
 * signal into a vector without allocating. A shell's position s selects response row s, so the
 * plans must follow the order of the response rows.
 */
#include "core/multitissue/forward_model.hpp"

#include <cmath>

#include "core/shore/odf.hpp"
#include "kvf/base/error.hpp"

namespace taloqen {

std::vector<ShellPlan> build_shell_plans(const GradientTable& table, const std::vector<Shell>& shells) {
  std::vector<ShellPlan> out;
  out.reserve(shells.size());
  for (const Shell& s : shells) {
    ShellPlan p;
    p.bval = s.bval;
    p.indices = s.indices;
    p.directions.reserve(s.indices.size());
    for (std::uint32_t i : s.indices) {
      const Vec3& g = table.bvecs[i];
      const double n = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
      // A zero-length vector, such as a b=0 entry, gets factor 0 and stays zero instead of
      // dividing by zero.
      const double f = n > 0.0 ? 1.0 / n : 0.0;
      p.directions.push_back({static_cast<float>(g[0] * f), static_cast<float>(g[1] * f), static_cast<float>(g[2] * f)});
    }
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// amplitude[d][j] · k[j] for one shell and one tissue: D × R.
Eigen::MatrixXd shell_block(const ShellPlan& shell, std::size_t s, const TissueOrder& t) {
  static const std::vector<double> kNoRow;
  // A shell index past the response's rows gets the empty row, which the header documents as
  // counting as zeros.
  const std::vector<double>& row = s < t.response->rows.size() ? t.response->rows[s] : kNoRow;
  const std::vector<double> k = zonal_factors_per_coeff(row, t.order);
  const kvf::AmplitudeMatrix a = kvf::sh2amp_cart(shell.directions, t.order);
  Eigen::MatrixXd m(static_cast<Eigen::Index>(a.rows), static_cast<Eigen::Index>(a.cols));
  for (std::size_t d = 0; d < a.rows; ++d)
    for (std::size_t j = 0; j < a.cols; ++j) m(d, j) = static_cast<double>(a(d, j)) * k[j];
  return m;
}

}  // namespace

ForwardDesign build_h(std::size_t n_measurements, std::span<const ShellPlan> shells,
                      std::span<const TissueOrder> tissues) {
  ForwardDesign out;
  // Tissue blocks are laid out contiguously in tissue order; widths 45, 1, 1 give blocks (0,45),
  // (45,1), (46,1) and a total width of 47.
  std::size_t width = 0;
  for (const TissueOrder& t : tissues) {
    const std::size_t w = kvf::sh_count(t.order);
    out.blocks.emplace_back(width, w);
    width += w;
  }
  // Zero-initialised, so measurements in no shell keep all-zero rows.
  out.h = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n_measurements), static_cast<Eigen::Index>(width));
  for (std::size_t s = 0; s < shells.size(); ++s) {
    for (std::size_t t = 0; t < tissues.size(); ++t) {
      const Eigen::MatrixXd m = shell_block(shells[s], s, tissues[t]);
      const auto [first, w] = out.blocks[t];
      for (std::size_t d = 0; d < shells[s].indices.size(); ++d) {
        KVF_ASSERT(shells[s].indices[d] < n_measurements, "build_h: measurement index out of range");
        out.h.row(shells[s].indices[d]).segment(static_cast<Eigen::Index>(first), static_cast<Eigen::Index>(w)) =
            m.row(static_cast<Eigen::Index>(d));
      }
    }
  }
  return out;
}

PerShellPredictor::PerShellPredictor(std::size_t n_measurements, std::span<const ShellPlan> shells,
                                     TissueOrder tissue)
    : n_coeffs_(kvf::sh_count(tissue.order)), n_meas_(n_measurements) {
  for (std::size_t s = 0; s < shells.size(); ++s) {
    for (std::uint32_t i : shells[s].indices) KVF_ASSERT(i < n_measurements, "predictor: measurement index out of range");
    per_shell_.push_back(shell_block(shells[s], s, tissue));
    indices_.push_back(shells[s].indices);
  }
}

void PerShellPredictor::add_scaled(std::span<const double> c, std::span<double> y, double scale) const {
  KVF_ASSERT(c.size() == n_coeffs_, "predictor: coefficient count mismatch");
  KVF_ASSERT(y.size() == n_meas_, "predictor: measurement count mismatch");
  for (std::size_t s = 0; s < per_shell_.size(); ++s) {
    const RowMatrix& p = per_shell_[s];
    const std::vector<std::uint32_t>& idx = indices_[s];
    // Row by row so nothing is allocated per call.
    for (Eigen::Index d = 0; d < p.rows(); ++d) {
      // RowMajor storage makes row d contiguous at data() + d·cols, so the dot product reads it
      // directly.
      const double* row = p.data() + d * p.cols();
      double v = 0.0;
      for (Eigen::Index j = 0; j < p.cols(); ++j) v += row[j] * c[static_cast<std::size_t>(j)];
      // Accumulates rather than assigns, so several tissues can sum into one y; the caller must
      // clear y first if it wants only this tissue.
      y[idx[static_cast<std::size_t>(d)]] += scale * v;
    }
  }
}

}  // namespace taloqen
