#pragma once
// The JSON sidecar of a SHORE fit: how the coefficients were produced (basis, diffusion
// timing, solver and settings, frame of the directions, shells). Keys sorted, as every JSON
// object of the system.
#include <array>
#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/acquisition/gradient_table.hpp"
#include "core/shore/options.hpp"

namespace taloqen {

struct ShoreFitOutput;

/// The sidecar's "solver" object: "tikhonov" with λ_n, λ_l for L2; "fista" with the alpha
/// strategy, the chosen alpha (global for the fixed strategy, else the per-voxel
/// `distribution` (median, p10, p90)), `non_negative`, `max_iter` and `tol` for L1;
/// "shore_icls" with lmax (N rounded down to even), `constraint_dirs`, `max_iter`, `tol` and
/// `epsilon` for the non-negative fit.
nlohmann::json shore_solver_description(const ShoreFitOptions& options,
                                        const std::optional<std::array<double, 3>>& distribution,
                                        std::size_t constraint_dirs = 0);

/// The sidecar record of a fit on `table` with directions in `frame`.
nlohmann::json shore_sidecar(const ShoreFitOutput& fit, const GradientTable& table, BvecFrame frame);

}  // namespace taloqen
