"""Pipelines: one engine call after another on a loaded series, each returning a dict of
arrays and records. They read and write no files except the optional export path."""
from __future__ import annotations

import numpy as np

import _taloqen

from .io import Dwi


def has_engine_function(name):
    return hasattr(_taloqen, name)


def brain_mask(dwi: Dwi):
    """The given mask, else the engine's b=0 fallback mask."""
    return dwi.mask if dwi.mask is not None else _taloqen.b0_mask(dwi.data, dwi.bvals)


def dti_pipeline(dwi: Dwi, *, n_threads=None, **options):
    """RESTORE tensor fit in world coordinates: `mask` and the maps of `dti_fit_restore`."""
    mask = brain_mask(dwi)
    out = {"mask": mask}
    out.update(_taloqen.dti_fit_restore(dwi.data, dwi.bvals, dwi.bvecs, mask, n_threads=n_threads, **options))
    return out


def _single_shell(warnings):
    return any("single shell" in w for w in warnings)


def shore_pipeline(dwi: Dwi, *, radial_order=6, zeta=700.0, lmax=None, allow_single_shell=False,
                   export=None, export_format=None, overwrite=False, n_threads=None, **fit_options):
    """SHORE fit → ODF SH → microstructure (multi-shell only) → optional export.

    The ODF's SH order `lmax` defaults to the largest even order the radial order carries.
    Returns `mask`, `coefficients`, `sidecar`, `warnings`, `odf_sh` and the microstructure maps
    (`rtop`, `rtap`, `rtpp`, `msd`, `qiv`, `ng`) when the series has two or more shells."""
    mask = brain_mask(dwi)
    fit = _taloqen.shore_fit(dwi.data, dwi.bvals, dwi.bvecs, mask, bvec_frame="world-ras",
                             radial_order=radial_order, zeta=zeta, allow_single_shell=allow_single_shell,
                             n_threads=n_threads, **fit_options)
    coef = fit["coefficients"]
    out = {"mask": mask, "coefficients": coef, "sidecar": fit["sidecar"], "warnings": list(fit["warnings"])}
    if lmax is None:
        lmax = radial_order - radial_order % 2
    out["odf_sh"] = _taloqen.shore_odf_sh(coef, radial_order, zeta, lmax, mask, n_threads=n_threads)
    if not _single_shell(out["warnings"]):
        out.update(_taloqen.shore_microstructure(coef, radial_order, zeta, mask, n_threads=n_threads))
    if export is not None:
        if not has_engine_function("shore_export"):
            raise ValueError("this engine build has no shore_export")
        _taloqen.shore_export(export, coef, dwi.affine, radial_order, zeta, mask, format=export_format,
                              microstructure=not _single_shell(out["warnings"]),
                              overwrite=overwrite, n_threads=n_threads)
        out["export"] = str(export)
    return out


def response_pipeline(dwi: Dwi, *, n_threads=None, **options):
    """RESTORE tensor → Dhollander responses: `mask`, `dti`, `wm`, `gm`, `csf` as (coeffs, lmax),
    the selected `wm_mask`, `gm_mask`, `csf_mask` and `diagnostics`."""
    dti = dti_pipeline(dwi, n_threads=n_threads)
    mask = dti.pop("mask")
    res = _taloqen.estimate_responses(dwi.data, dwi.bvals, dwi.bvecs, mask, dti, n_threads=n_threads, **options)
    return {"mask": mask, "dti": dti, **res}


def ss3t_pipeline(dwi: Dwi, *, lmax_wm=8, normalise=True, response_options=None,
                  export=None, export_format=None, overwrite=False, n_threads=None):
    """Tensor → responses → SS3T-CSD → mtnormalise → optional export.

    The ODF's SH order `lmax` defaults to the largest even order the radial order carries.
    Returns `mask`, `fa`, the responses `wm_response`, `gm_response`, `csf_response`, the
    (normalised) `wm` FOD (X, Y, Z, R), `gm`, `csf`, `warnings` and, when normalising,
    `mtnormalise` (its diagnostics)."""
    r = response_pipeline(dwi, n_threads=n_threads, **(response_options or {}))
    mask = r["mask"]
    fit = _taloqen.ss3t_fit(dwi.data, dwi.bvals, dwi.bvecs, mask, r["wm"], r["gm"], r["csf"],
                            lmax_wm=lmax_wm, n_threads=n_threads)
    out = {"mask": mask, "fa": r["dti"]["fa"], "wm_response": r["wm"], "gm_response": r["gm"],
           "csf_response": r["csf"], "response_diagnostics": r["diagnostics"],
           "warnings": list(fit["warnings"]), "lmax_wm": fit["lmax_wm"]}
    wm, gm, csf = fit["wm"], fit["gm"], fit["csf"]
    if normalise:
        wm, gm, csf, diag = _taloqen.mtnormalise(wm, gm, csf, mask)
        out["mtnormalise"] = diag
    out.update(wm=wm, gm=gm, csf=csf)
    if export is not None:
        if not has_engine_function("ss3t_export"):
            raise ValueError("this engine build has no ss3t_export")
        _taloqen.ss3t_export(export, dwi.affine, mask, wm, gm, csf, fit["lmax_wm"], r["wm"], r["gm"], r["csf"],
                             format=export_format, overwrite=overwrite)
        out["export"] = str(export)
    return out


def qc_pipeline(dwi: Dwi, *, n_threads=None, **qc_options):
    """QC report of the series, the tensor's FA, the mean b=0 and, where the engine has it, the
    fixel-coherence check of the principal directions: `mask`, `qc` (the report),
    `outlier_flags`, `outlier_ratio` (N, S), `fa`, `mean_b0` and `coherence` (dict or None)."""
    mask = brain_mask(dwi)
    qc = dict(_taloqen.qc_assess(dwi.data, dwi.bvals, dwi.bvecs, mask, n_threads=n_threads, **qc_options))
    flags, ratio = qc.pop("outlier_flags"), qc.pop("outlier_ratio")
    dti = _taloqen.dti_fit_restore(dwi.data, dwi.bvals, dwi.bvecs, mask, n_threads=n_threads)
    b0 = dwi.bvals <= 50.0
    mean_b0 = dwi.data[..., b0].mean(axis=-1, dtype=np.float64).astype(np.float32) if b0.any() else None
    coherence = None
    if has_engine_function("qc_fixel_coherence"):
        coherence = _taloqen.qc_fixel_coherence(dti["principal_dir"], dti["fa"], mask, dwi.affine,
                                                world_directions=True, n_threads=n_threads)
    return {"mask": mask, "qc": qc, "outlier_flags": flags, "outlier_ratio": ratio, "fa": dti["fa"],
            "mean_b0": mean_b0, "coherence": coherence}
