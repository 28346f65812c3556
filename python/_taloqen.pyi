# Type stubs of the compute engine. Arrays: `data`/`coefficients`/FOD volumes float32 (X, Y, Z, N);
# maps float32 (X, Y, Z); `bvals` float64 (N,); `bvecs` float64 (N, 3); `mask` bool (X, Y, Z);
# `affine` float64 (4, 4). Result dictionaries have a fixed key order, documented per function.
import os
from typing import Any

import numpy as np
from numpy.typing import NDArray

_F32 = NDArray[np.float32]
_F64 = NDArray[np.float64]
_Bool = NDArray[np.bool_]
_Response = tuple[_F64, int]  # (coeffs (n_shells, n_coef), lmax)

def version() -> str: ...

# QC: a dict of the report's scalars (sorted keys: dimensions, dwi_contrast_ratio[_masked],
# mask_voxels, max_b, n_b0_volumes, n_dwi_volumes, n_volumes, ndc[_masked], options,
# outlier_slices), then `warnings` (list[str]), `outlier_flags` bool (N, S), `outlier_ratio` float32 (N, S).
def qc_assess(
    data: _F32, bvals: _F64, bvecs: _F64, mask: _Bool | None = None, *, b0_threshold: float = 50.0,
    slice_axis: int = 2, min_slice_voxels: int = 100, slice_smoothing_sigma: float = 2.0,
    slice_threshold: float = 2.5, n_threads: int | None = None,
) -> dict[str, Any]: ...
def qc_neighboring_dwi_correlation(
    data: _F32, bvals: _F64, bvecs: _F64, mask: _Bool | None = None, *, b0_threshold: float = 50.0,
    n_threads: int | None = None,
) -> float | None: ...
def qc_dwi_contrast_ratio(
    data: _F32, bvals: _F64, bvecs: _F64, mask: _Bool | None = None, *, b0_threshold: float = 50.0,
    n_threads: int | None = None,
) -> float | None: ...
# (flags bool (N, S), ratio float32 (N, S))
def qc_outlier_slices(
    data: _F32, mask: _Bool | None = None, *, axis: int = 2, min_voxels: int = 100, smoothing_sigma: float = 2.0,
    threshold: float = 2.5, n_threads: int | None = None,
) -> tuple[_Bool, _F32]: ...
# The coherence report (sorted keys: chain_length_mm, chain_weight_over_20mm, coherence,
# connected_voxels, evaluated_voxels, fa_threshold, gradient_table, options,
# threshold_elasticity), then `warnings` (list[str]) and `gradient_table_ratio` (float or None).
def qc_fixel_coherence(
    principal_dir: _F32, fa: _F32, mask: _Bool, affine: _F64, *, world_directions: bool = False,
    quantile: float = 0.1, angle_degrees: float = 15.0, check_gradient_table: bool = True,
    gradient_table_quantile: float = 0.9, n_threads: int | None = None,
) -> dict[str, Any]: ...
def qc_columns() -> list[dict[str, str]]: ...
def qc_neighbor_pairs(bvals: _F64, bvecs: _F64, *, b0_threshold: float = 50.0) -> list[tuple[int, int]]: ...
def qc_contrast_pairs(bvals: _F64, bvecs: _F64, *, b0_threshold: float = 50.0) -> list[tuple[int, int]]: ...

# `fa`, `md`, `s0`, `outlier_fraction` (X, Y, Z); `tensor` (X, Y, Z, 6) Dxx Dxy Dxz Dyy Dyz Dzz;
# `principal_dir` (X, Y, Z, 3); with `diagnostics`, `iterations` uint32 and `converged` uint8 (X, Y, Z).
def dti_fit_restore(
    data: _F32, bvals: _F64, bvecs: _F64, mask: _Bool, *, b0_threshold: float = 50.0, max_iter: int = 50,
    tol: float = 1e-06, outlier_threshold: float = 0.04, min_signal: float = 1e-06, diagnostics: bool = False,
    n_threads: int | None = None,
) -> dict[str, NDArray[Any]]: ...
def b0_mask(data: _F32, bvals: _F64, *, b0_threshold: float = 50.0) -> _Bool: ...
def affine_rotation(affine: _F64) -> _F64: ...

# `coefficients` (X, Y, Z, K), `warnings`, `sidecar` (dict), `alpha_distribution` (median, p10, p90)
# or None; with `diagnostics`, the per-voxel maps.
def shore_fit(
    data: _F32, bvals: _F64, bvecs: _F64, mask: _Bool, *, big_delta: float | None = None,
    small_delta: float | None = None, b0_threshold: float = 50.0, bvec_frame: str = "image-axis",
    radial_order: int = 6, zeta: float = 700.0, regularization: str = "l1", alpha_mode: str = "l2-anchored",
    alpha: float = 1.0, alpha_ratio: float = 0.001, path_n_alphas: int = 20, path_eps: float | None = None,
    slack: float = 0.05, max_iter: int = 1000, tol: float = 1e-06, non_negative: bool = False,
    lambda_n: float = 1e-08, lambda_l: float = 1e-08, nonneg_max_iter: int = 200, nonneg_tol: float = 1e-09,
    nonneg_epsilon: float = 1e-10, diagnostics: bool = False, allow_single_shell: bool = False,
    n_threads: int | None = None,
) -> dict[str, Any]: ...
# (X, Y, Z, (lmax + 1)(lmax + 2)/2) Tournier SH
def shore_odf_sh(
    coefficients: _F32, radial_order: int, zeta: float, lmax: int, mask: _Bool | None = None, *,
    n_threads: int | None = None,
) -> _F32: ...
# (X, Y, Z, N)
def shore_predict(
    coefficients: _F32, radial_order: int, zeta: float, bvals: _F64, bvecs: _F64, *,
    big_delta: float | None = None, small_delta: float | None = None, n_threads: int | None = None,
) -> _F32: ...
# `rtop`, `rtap`, `rtpp`, `msd`, `qiv`, `ng`, each (X, Y, Z)
def shore_microstructure(
    coefficients: _F32, radial_order: int, zeta: float, mask: _Bool, directions: _F32 | None = None, *,
    units: str = "um", outlier_factor: float | None = ..., n_threads: int | None = None,
) -> dict[str, _F32]: ...

# Writes `path` (format from `format` or the extension) all-or-nothing; `dpvs` maps names to
# float32 (X, Y, Z) or (X, Y, Z, C) per-voxel arrays.
def shore_export(
    path: str | os.PathLike[str], coefficients: _F32, affine: _F64, radial_order: int, zeta: float,
    mask: _Bool | None = None, *, format: str | None = None, fixel_container: str = "nifti",
    lmax: int | None = None, dpvs: dict[str, _F32] | None = None, peaks: bool = True, npeaks: int = 5,
    peak_relative_threshold: float = 0.5, peak_min_separation_deg: float = 25.0, global_normalize: bool = True,
    anisotropic_power: bool = True, microstructure: bool = True, units: str = "um",
    outlier_factor: float | None = ..., field_name: str = ..., overwrite: bool = False,
    n_threads: int | None = None,
) -> None: ...
def ss3t_export(
    path: str | os.PathLike[str], affine: _F64, mask: _Bool, wm: _F32, gm: _F32, csf: _F32, lmax_wm: int,
    wm_response: _Response, gm_response: _Response, csf_response: _Response, *, format: str | None = None,
    fixel_container: str = "nifti", overwrite: bool = False,
) -> None: ...

def response_from_text(text: str) -> _Response: ...
def response_to_text(coeffs: _F64, lmax: int) -> str: ...
# `wm`, `gm`, `csf` responses, `wm_mask`, `gm_mask`, `csf_mask` (X, Y, Z) bool, `diagnostics` (dict)
def estimate_responses(
    data: _F32, bvals: _F64, bvecs: _F64, mask: _Bool, dti: dict[str, Any], *, b0_threshold: float = 50.0,
    lmax_wm: int = 8, legacy_selection: bool = False, erode: int = 3, fa: float = 0.2, sfwm_pct: float = 0.5,
    gm_pct: float = 2.0, csf_pct: float = 10.0, fa_wm_threshold: float = 0.7, fiber_dominance_ratio: float = 2.0,
    md_csf_pct: float = 2.5, n_threads: int | None = None,
) -> dict[str, Any]: ...
# `warnings`, `lmax_wm`, `wm` (X, Y, Z, R), `gm`, `csf` (X, Y, Z) and diagnostics maps on request
def ss3t_fit(
    data: _F32, bvals: _F64, bvecs: _F64, mask: _Bool, wm: _Response, gm: _Response, csf: _Response, *,
    b0_threshold: float = 50.0, niter: int = 3, bzero_pct: float = 10.0, lmax_wm: int = 8,
    lmax_candidates: list[int] | None = None, icls_max_iter: int = 200, icls_tol: float = 1e-10,
    icls_epsilon: float = 1e-10, diagnostics: bool = False, n_threads: int | None = None,
) -> dict[str, Any]: ...
# (wm (X, Y, Z, R), gm, csf (X, Y, Z), diagnostics)
def mtnormalise(
    wm: _F32, gm: _F32, csf: _F32, mask: _Bool, *, target_sum: float | None = ..., poly_order: int = 3,
    niter: int = 15, balance_maxiter: int = 7, balanced: bool = False,
) -> tuple[_F32, _F32, _F32, dict[str, Any]]: ...
