/*
 * Fits 3D-SHORE coefficients to every masked voxel of a diffusion series. `fit_shore` checks the
 * radial order and the shells first; `check_shells` fills `dwi_shells` and the warnings or throws.
 * It then builds one `ShoreModel`, whose solvers the workers use through const pointers, and hands
 * fixed blocks of 128 voxels to `for_each_block`, where each worker reuses its own `Scratch`. Per
 * block the signals are widened to double, the ridge or non-negative solver runs, and under L1 the
 * strategy picks each voxel's weight. `Maps::write` stores each voxel by its own flat position;
 * the weight distribution, rmse and sidecar are derived after the loop.
 */
#include "core/shore/fit.hpp"

#include <algorithm>
#include <cmath>

#include "core/error.hpp"
#include "core/shore/model.hpp"
#include "core/shore/sidecar.hpp"

namespace taloqen {

namespace {

// The b-value is rounded to the nearest integer for the message, so 998.6 is shown as 999.
std::string single_shell_text(double bval) {
  return kvf::message("a single shell (b = {} s/mm\u00b2)", static_cast<long long>(std::llround(bval)));
}

/// The diffusion-weighted shell b-values (ascending) and the warnings they call for; throws
/// the Fit errors of data the radial decay cannot be fitted on.
void check_shells(const GradientTable& table, const ShoreFitOptions& opt, ShoreFitOutput& out) {
  // Shells: the radial decay needs at least two diffusion-weighted shells.
  for (const Shell& s : table.shells(kDefaultShellTolerance))
    if (s.bval > 0) out.dwi_shells.push_back(s.bval);
  // Shells with b ≤ 0 were skipped above, so a series made only of b=0 shells leaves the list
  // empty.
  if (out.dwi_shells.empty())
    throw TaloqenError::fit(
        "3D-SHORE needs diffusion-weighted data; every volume is at or below the b=0 threshold");
  // Exactly one weighted shell throws unless the options allow it; when allowed, the fit goes on
  // with a warning.
  if (out.dwi_shells.size() == 1) {
    const std::string D = single_shell_text(out.dwi_shells[0]);
    if (!opt.allow_single_shell)
      throw TaloqenError::fit(kvf::message(
          "3D-SHORE needs diffusion-weighted data on at least 2 b-value shells; this series has {}. With a single "
          "shell the radial decay of the signal is not determined by the data: a fit would match the measurements, "
          "but its propagator-derived scalars (RTOP, RTAP, RTPP, MSD, QIV) and the signals it predicts at other "
          "b-values would reflect the regularization rather than the data. For single-shell data use single-shell "
          "three-tissue CSD (tq-ss3t-full, taloqen.ss3t_pipeline). To fit anyway for orientation information only, "
          "allow single-shell data (--allow-single-shell, or allow_single_shell=True in Python).",
          D));
    out.warnings.push_back(kvf::message(
        "the data have {}: only the orientation information of this fit is meaningful, and propagator-derived "
        "scalars are not computed",
        D));
  }
}

/// Output volumes of a fit, written in place by voxel position (each voxel by one worker).
struct Maps {
  // Coefficients are (X, Y, Z, K), so the voxel at flat index f starts at element f·K.
  std::size_t K = 0;
  kvf::NdArray<float> coefficients;
  std::optional<VolumeDiagnostics> diag;
  // Indexed by the voxel's position in the masked list, not its flat index; left empty without L1,
  // and `write` then skips it.
  std::vector<double> alphas;  // per voxel of the list, L1 only

  void write(std::size_t vox_index, std::size_t flat, const double* x, double r, double sst, std::uint32_t iterations,
             std::uint8_t kind, std::optional<double> alpha, std::optional<double> bic, std::optional<double> rss_l2) {
    float* c = coefficients.ptr() + flat * K;
    for (std::size_t k = 0; k < K; ++k) c[k] = static_cast<float>(x[k]);
    if (alpha && !alphas.empty()) alphas[vox_index] = *alpha;
    if (!diag) return;
    // With residual norm r = 2 and sst = 8, R² = 1 − 4/8 = 0.5; a constant signal (sst 0) gets 0
    // instead of a division by zero.
    const double r2 = sst > 0 ? 1.0 - r * r / sst : 0.0;
    diag->r2.data[flat] = static_cast<float>(r2);
    diag->residual_l2.data[flat] = static_cast<float>(r);
    diag->iterations.data[flat] = iterations;
    diag->regularization_kind.data[flat] = kind;
    // Optional maps are written only when the map exists and the solver supplied the value.
    if (diag->alpha && alpha) diag->alpha->data[flat] = static_cast<float>(*alpha);
    if (diag->bic && bic) diag->bic->data[flat] = static_cast<float>(*bic);
    if (diag->rss_l2 && rss_l2) diag->rss_l2->data[flat] = static_cast<float>(*rss_l2);
  }
};

// Total sum of squares about the mean, in two passes; it is R²'s denominator in `write`.
double sum_sq_dev(const double* y, std::size_t n) {
  double mean = 0;
  for (std::size_t i = 0; i < n; ++i) mean += y[i];
  mean /= static_cast<double>(n);
  double sst = 0;
  for (std::size_t i = 0; i < n; ++i) sst += (y[i] - mean) * (y[i] - mean);
  return sst;
}

}  // namespace

std::array<double, 3> alpha_distribution(std::vector<double> alphas) {
  // An empty list gives (0, 0, 0) rather than indexing an empty vector.
  if (alphas.empty()) return {0.0, 0.0, 0.0};
  std::sort(alphas.begin(), alphas.end());
  const std::size_t m = alphas.size() - 1;
  // The cast truncates the position, and min keeps it at or below the last index. For 11 weights,
  // m = 10 and the picks are indices 5, 1 and 9.
  auto at = [&](double pos) { return alphas[std::min(static_cast<std::size_t>(pos), m)]; };
  const double md = static_cast<double>(m);
  return {at(md / 2.0), at(md * 0.1), at(md * 0.9)};
}

ShoreFitOutput fit_shore(const DwiData& dwi, const ShoreFitSettings& settings, const Reporter& reporter) {
  const ShoreFitOptions& opt = settings.options;
  // Runs before `coefficient_count`, so K is only computed for orders up to kMaxShoreRadialOrder.
  check_radial_order(opt.radial_order);
  const GradientTable& table = dwi.table;
  ShoreFitOutput out;
  check_shells(table, opt, out);

  const std::size_t K = ShoreBasis::coefficient_count(opt.radial_order);
  const std::size_t N = table.size();
  out.radial_order = opt.radial_order;
  out.zeta = opt.zeta;
  out.n_coefficients = K;
  // Only non-L1 fits warn here, because L1 regularization is allowed to fit more coefficients than
  // measurements.
  if (N < K && opt.regularization != ShoreRegularization::L1)
    out.warnings.push_back(kvf::message(
        "{} measurements for {} coefficients (radial order {}): without L1 regularization the fit is "
        "underdetermined and its fit statistics are not meaningful; use a lower radial order or L1",
        N, K, opt.radial_order));
  const ShoreModel model(table, opt);
  // Each solver pointer is tested before use, so solvers the options do not call for may be null.
  const bool l1 = model.l1(), anchored = model.anchored();
  const TikhonovSolver* tikhonov = model.ridge();
  const FistaSolver* fista = model.fista();
  const ShoreIclsSolver* nonneg = model.nonneg();

  const std::vector<Voxel> voxels = collect_masked_voxels(dwi.mask);
  const std::size_t X = dwi.nx(), Y = dwi.ny(), Z = dwi.nz();
  const std::vector<std::size_t> shape3{X, Y, Z};
  Maps maps;
  maps.K = K;
  maps.coefficients = kvf::NdArray<float>({X, Y, Z, K});
  // Sized to the whole voxel list up front, so workers write by index and no worker resizes it.
  if (l1) maps.alphas.assign(voxels.size(), 0.0);
  // r2, residual_l2, iterations and kind are always made; alpha and bic only for L1, rss_l2 only
  // when anchored; rmse stays empty until after the loop.
  if (opt.diagnostics) {
    VolumeDiagnostics d{kvf::NdArray<float>(shape3), kvf::NdArray<float>(shape3),
                        kvf::NdArray<std::uint32_t>(shape3), kvf::NdArray<std::uint8_t>(shape3),
                        std::nullopt, std::nullopt, std::nullopt, kvf::NdArray<float>{}};
    if (l1) {
      d.alpha = kvf::NdArray<float>(shape3);
      d.bic = kvf::NdArray<float>(shape3);
    }
    if (anchored) d.rss_l2 = kvf::NdArray<float>(shape3);
    maps.diag = std::move(d);
  }

  // Fixed blocks of voxels handed to the batched solvers, which stream them through
  // kFistaBlock columns (a finished voxel's column takes the next one). A voxel's bits do not
  // depend on its neighbours, and block boundaries do not depend on the pool.
  const std::size_t block = 128;
  struct Scratch {
    std::vector<double> signals;  // N × block
    std::vector<const double*> ptrs;
    std::vector<double> sst, l2_res;
    std::vector<FitDiagnostics> ridge;
    std::vector<Resolution> picks;
    std::optional<AlphaWorkspace> alpha_ws;
    std::optional<TikhonovWorkspace> ridge_ws;
    std::optional<ShoreIclsWorkspace> nonneg_ws;  // reset, not reallocated, for every voxel
  };
  for_each_block(
      voxels.size(), block,
      [&] {
        // Runs once per worker. Signals hold N doubles for each of the 128 block slots, and the
        // solver workspaces are sized for kFistaBlock columns.
        Scratch s;
        s.signals.resize(N * block);
        s.ptrs.resize(block);
        s.sst.resize(block);
        s.l2_res.resize(block);
        s.ridge.resize(block);
        s.picks.resize(block);
        if (l1) s.alpha_ws.emplace(*fista, model.strategy(), kFistaBlock);
        if (tikhonov) s.ridge_ws.emplace(*tikhonov, kFistaBlock);
        if (nonneg) s.nonneg_ws.emplace(*nonneg);
        return s;
      },
      [&](Scratch& s, std::size_t begin, std::size_t end) {
        // The last block may hold fewer than 128 voxels, so every loop below runs to nb.
        const std::size_t nb = end - begin;
        for (std::size_t j = 0; j < nb; ++j) {
          const Voxel& v = voxels[begin + j];
          const float* src = dwi.voxel(v[0], v[1], v[2]);
          double* dst = s.signals.data() + j * N;
          for (std::size_t i = 0; i < N; ++i) dst[i] = static_cast<double>(src[i]);
          s.ptrs[j] = dst;
          // sst is taken from the same widened values the solvers see.
          s.sst[j] = sum_sq_dev(dst, N);
        }
        const std::span<const double* const> sig(s.ptrs.data(), nb);
        // Both solvers write `s.ridge`; under anchored L1 its residuals feed `l2_res` below.
        if (tikhonov) tikhonov->fit_batch(sig, *s.ridge_ws, std::span<FitDiagnostics>(s.ridge.data(), nb));
        if (nonneg) nonneg->solve_block(sig, *s.nonneg_ws, std::span<FitDiagnostics>(s.ridge.data(), nb));
        if (l1) {
          for (std::size_t j = 0; j < nb; ++j) s.l2_res[j] = anchored ? s.ridge[j].residual_l2 : 0.0;
          // Without an anchor, an empty span of residuals is passed instead of the zeros.
          model.strategy().resolve_batch(*fista, sig, std::span<const double>(s.l2_res.data(), anchored ? nb : 0),
                                          *s.alpha_ws, std::span<Resolution>(s.picks.data(), nb));
        }
        for (std::size_t j = 0; j < nb; ++j) {
          const Voxel& v = voxels[begin + j];
          // Row-major flat index: with Y = 4 and Z = 5, voxel (1, 2, 3) is (1·4 + 2)·5 + 3 = 33.
          const std::size_t flat = (v[0] * Y + v[1]) * Z + v[2];
          if (l1) {
            const Resolution& r = s.picks[j];
            std::optional<double> rss;
            // The anchored rss is the square of the ridge residual norm.
            if (anchored) rss = s.l2_res[j] * s.l2_res[j];
            maps.write(begin + j, flat, r.coefficients.data(), r.residual_l2, s.sst[j], r.iterations,
                       kRegularizationL1, r.alpha, r.bic, rss);
          } else {
            const FitDiagnostics& f = s.ridge[j];
            maps.write(begin + j, flat, f.coefficients.data(), f.residual_l2, s.sst[j], f.iterations,
                       f.regularization_kind, std::nullopt, std::nullopt, std::nullopt);
          }
        }
        // The reporter is told how many voxels each block finished.
        if (reporter) reporter(nb);
      });

  out.coefficients = std::move(maps.coefficients);
  out.diagnostics = std::move(maps.diag);
  // The distribution is reported only when weights were searched, not fixed.
  if (l1 && !model.fixed_alpha()) out.alpha_distribution = alpha_distribution(std::move(maps.alphas));
  out.solver = shore_solver_description(opt, out.alpha_distribution, nonneg ? nonneg->n_constraint_dirs() : 0);
  if (out.diagnostics) {
    // rmse = residual_l2 / √N in single precision.
    VolumeDiagnostics& d = *out.diagnostics;
    // Copied, then scaled in place: with N = 64, a residual of 8 gives rmse 1. Voxels outside the
    // mask stay 0.
    d.rmse = d.residual_l2;
    const float root_n = std::sqrt(static_cast<float>(N));
    for (float& v : d.rmse.data) v = v / root_n;
  }
  // Built last because it reads the finished output record.
  out.sidecar = shore_sidecar(out, table, settings.frame);
  return out;
}

}  // namespace taloqen
