"""SS3T-CSD and mtnormalise on the three-tissue phantom: fibre peaks (dipy's peak finder on
the MRtrix SH basis), tissue fractions, order selection, thread-count independence, the
validation messages; mtnormalise recovering a known smooth bias."""
import numpy as np
import pytest

import _taloqen as tq
import mt_phantom as mp

SLICE = 4  # one slice of the phantom keeps the fits fast; responses come from the whole volume


def angle(a, b):
    return np.degrees(np.arccos(min(1.0, abs(float(a @ b)))))


def fit(snr, seed, **kw):
    data, bvals, bvecs, mask, truth = mp.phantom(snr=snr, seed=seed)
    dti = tq.dti_fit_restore(data, bvals, bvecs, mask)
    r = tq.estimate_responses(data, bvals, bvecs, mask, dti)
    one = np.zeros_like(mask)
    one[:, :, SLICE] = True
    out = tq.ss3t_fit(data, bvals, bvecs, one, r["wm"], r["gm"], r["csf"], **kw)
    return data, bvals, bvecs, one, truth, r, out


@pytest.fixture(scope="module")
def noiseless():
    return fit(None, 1, diagnostics=True)


@pytest.fixture(scope="module")
def snr30():
    return fit(30, 2)


def fractions(out, sel):
    tot = out["wm"][..., 0] + out["gm"] + out["csf"]
    return np.median(np.stack([out["wm"][..., 0][sel], out["gm"][sel], out["csf"][sel]]) / tot[sel], axis=1)


def test_fibre_peaks(noiseless, snr30):
    from dipy.data import get_sphere
    from dipy.direction import peak_directions
    from dipy.reconst.shm import sh_to_sf

    sphere = get_sphere(name="repulsion724")
    for case, (_, _, _, mask, truth, _, out) in (("noiseless", noiseless), ("snr30", snr30)):
        lab = truth["label"]
        errs, found, n_cross = [], 0, 0
        sel = mask & ((lab == mp.WM) | (lab == mp.CROSS))
        amps = sh_to_sf(out["wm"][sel], sphere, sh_order_max=8, basis_type="tournier07", legacy=False)
        for idx, amp in zip(zip(*np.nonzero(sel)), amps):
            dirs, _, _ = peak_directions(amp, sphere, relative_peak_threshold=0.3, min_separation_angle=25)
            u, v = truth["dirs"][idx]
            if lab[idx] == mp.WM:
                errs.append(angle(dirs[0], u))
            else:
                n_cross += 1
                if len(dirs) >= 2:
                    e = min(max(angle(dirs[0], u), angle(dirs[1], v)), max(angle(dirs[0], v), angle(dirs[1], u)))
                    found += e < 10
        assert np.median(errs) < 5.0, case
        assert found >= 0.8 * n_cross, case


def test_tissue_fractions(noiseless, snr30):
    # Pure WM, GM and CSF within 0.1 on noiseless data. At SNR 30 the GM voxels' DWI signal
    # is at SNR 3 and the non-negative WM FOD absorbs part of that noise as WM, so pure GM is
    # only asserted to stay dominant there. In the half WM / half GM band no FOD of order 8
    # that is non-negative reaches a sharp fibre's l=2 power, and the fit makes up for it with
    # more WM: both tissues are asserted present, not the exact split.
    for case, (_, _, _, mask, truth, _, out), gm_tol in (("noiseless", noiseless, 0.1), ("snr30", snr30, 0.35)):
        lab = truth["label"] * mask
        np.testing.assert_allclose(fractions(out, lab == mp.WM), [1, 0, 0], atol=0.1, err_msg=case)
        np.testing.assert_allclose(fractions(out, lab == mp.CROSS), [1, 0, 0], atol=0.1, err_msg=case)
        np.testing.assert_allclose(fractions(out, lab == mp.CSF), [0, 0, 1], atol=0.1, err_msg=case)
        np.testing.assert_allclose(fractions(out, lab == mp.GM), [0, 1, 0], atol=gm_tol, err_msg=case)
        band = fractions(out, lab == mp.BAND)
        assert 0.4 < band[0] < 0.9 and band[1] > 0.05, (case, band)


def test_result_layout_and_diagnostics(noiseless):
    data, bvals, bvecs, mask, _, r, out = noiseless
    assert list(out) == ["warnings", "lmax_wm", "wm", "gm", "csf", "iterations", "residual_l2", "converged"]
    assert out["warnings"] == [] and out["lmax_wm"] == 8
    assert out["wm"].shape == mask.shape + (45,) and out["wm"].dtype == np.float32
    assert out["iterations"].dtype == np.uint32 and out["converged"].dtype == np.uint8
    assert not out["wm"][~mask].any() and not out["gm"][~mask].any()
    assert out["converged"][mask].mean() > 0.95
    # Two candidates: the order chosen per voxel and its BIC; the same fit on 1 and 2 threads.
    kw = dict(lmax_candidates=[4, 8])
    a = tq.ss3t_fit(data, bvals, bvecs, mask, r["wm"], r["gm"], r["csf"], n_threads=1, **kw)
    b = tq.ss3t_fit(data, bvals, bvecs, mask, r["wm"], r["gm"], r["csf"], n_threads=2, **kw)
    assert list(a)[-2:] == ["chosen_lmax", "bic"]
    assert set(np.unique(a["chosen_lmax"][mask])) <= {4, 8}
    for k in ("wm", "gm", "csf", "chosen_lmax", "bic"):
        np.testing.assert_array_equal(a[k], b[k])
    one = tq.ss3t_fit(data, bvals, bvecs, mask, r["wm"], r["gm"], r["csf"], lmax_candidates=[8])
    assert "bic" not in one and "chosen_lmax" not in one


def test_clamping_nan_voxels_and_messages(noiseless):
    data, bvals, bvecs, mask, _, r, _ = noiseless
    small = np.zeros_like(mask)
    small[3:6, 3:6, SLICE] = True
    wm6 = (r["wm"][0][:, :4].copy(), 6)
    d = data.copy()
    d[4, 4, SLICE, 10] = np.nan
    out = tq.ss3t_fit(d, bvals, bvecs, small, wm6, r["gm"], r["csf"], diagnostics=True)
    assert out["lmax_wm"] == 6 and out["wm"].shape[-1] == 28
    assert out["warnings"] == ["WM response file declares lmax=6, requested lmax_wm=8 — clamping to 6."]
    assert out["converged"][4, 4, SLICE] == 0 and out["gm"][4, 4, SLICE] == 0 and not out["wm"][4, 4, SLICE].any()
    assert out["converged"][3, 3, SLICE] == 1

    def msg(**kw):
        args = dict(wm=r["wm"], gm=r["gm"], csf=r["csf"])
        args.update(kw)
        with pytest.raises(ValueError) as e:
            tq.ss3t_fit(data, bvals, bvecs, small, args.pop("wm"), args.pop("gm"), args.pop("csf"), **args)
        return str(e.value)

    assert msg(niter=1) == "ss3t: niter must be ≥ 2, got 1"
    assert msg(bzero_pct=0) == "ss3t: bzero_pct must be > 0, got 0"
    assert msg(gm=(r["gm"][0], 2)) == ("response file gm response: expected isotropic tissue (lmax=0, 1 column per "
                                       "row), got 2 columns")
    assert msg(lmax_candidates=[]) == "ss3t: lmax_wm strategy must have at least one candidate"
    with pytest.raises(TypeError, match="argument 'csf'"):
        tq.ss3t_fit(data, bvals, bvecs, small, r["wm"], r["gm"], r["csf"][0])
    with pytest.raises(TypeError, match="argument 'lmax_candidates'"):
        tq.ss3t_fit(data, bvals, bvecs, small, r["wm"], r["gm"], r["csf"], lmax_candidates=8)


# ---- mtnormalise -----------------------------------------------------------------------


def test_mtnormalise_recovers_a_smooth_bias():
    data, bvals, bvecs, mask, truth = mp.phantom(seed=1)
    dti = tq.dti_fit_restore(data, bvals, bvecs, mask)
    r = tq.estimate_responses(data, bvals, bvecs, mask, dti)
    inner = np.zeros_like(mask)
    inner[2:-2, 2:-2, 2:-2] = True
    out = tq.ss3t_fit(data, bvals, bvecs, inner, r["wm"], r["gm"], r["csf"])
    # The bias varies across y and z only: the phantom's tissues are slabs along x, and a
    # bias along x would be indistinguishable from per-tissue balance factors. The WM/GM
    # band is left out of the mask (its SS3T split is biased, so its sum is off by ~5%).
    inner &= truth["label"] != mp.BAND
    x, y, z = np.meshgrid(*[np.linspace(-1, 1, n) for n in mask.shape], indexing="ij")
    log_bias = 0.3 * y - 0.2 * z * z + 0.15 * y * z
    bias = np.exp(log_bias).astype(np.float32)
    wm, gm, csf = out["wm"] * bias[..., None], out["gm"] * bias, out["csf"] * bias
    before = wm.copy()
    nwm, ngm, ncsf, d = tq.mtnormalise(wm, gm, csf, inner)
    np.testing.assert_array_equal(wm, before)  # inputs untouched
    assert list(d) == ["bias_field", "poly_coefs", "n_fit_voxels", "target_sum", "mean_abs_log_residual",
                       "balance_factors", "iterations", "lognorm_scale"]
    assert d["iterations"] == 15 and len(d["poly_coefs"]) == 20 and len(d["balance_factors"]) == 3
    assert np.corrcoef(np.log(d["bias_field"][inner]), log_bias[inner])[0, 1] > 0.99
    # Relative to the unbiased SS3T sum: what the bias did, and what is left of it. The slab
    # sums of SS3T differ by a few per cent between tissues, and part of that leaks into the
    # field, hence 4% rather than a tighter bound.
    raw = (out["wm"][..., 0] + out["gm"] + out["csf"])[inner]
    biased = (wm[..., 0] + gm + csf)[inner] / raw
    normalised = (nwm[..., 0] + ngm + ncsf)[inner] / raw
    lo, hi = np.percentile(biased, [5, 95])
    assert hi / lo > 1.08
    lo, hi = np.percentile(normalised, [5, 95])
    assert hi / lo < 1.04


def test_mtnormalise_cases_and_messages():
    rng = np.random.default_rng(4)
    shape = (8, 7, 6)
    t = rng.uniform(0.05, 1.0, shape + (3,))
    t *= (3.0 / t.sum(-1))[..., None]  # every balanced sum is 3
    wm = np.zeros(shape + (6,), np.float32)
    wm[..., 0] = t[..., 0]
    gm, csf = t[..., 1].astype(np.float32), t[..., 2].astype(np.float32)
    mask = np.ones(shape, bool)
    nwm, ngm, ncsf, d = tq.mtnormalise(wm, gm, csf, mask, target_sum=3.0, balanced=True)
    np.testing.assert_allclose(ngm, gm, rtol=1e-5)
    np.testing.assert_allclose(d["bias_field"], 1, rtol=1e-6)
    assert d["mean_abs_log_residual"] == pytest.approx(0, abs=1e-6) and d["target_sum"] == 3.0
    # Order 0: the field is one constant that puts the median balanced sum on the target.
    n0 = tq.mtnormalise(wm * 2, gm * 2, csf * 2, mask, poly_order=0, target_sum=1.5)
    assert np.ptp(n0[3]["bias_field"]) == 0 and len(n0[3]["poly_coefs"]) == 1
    assert np.median(n0[0][..., 0] + n0[1] + n0[2]) == pytest.approx(1.5, rel=1e-4)
    cases = [
        (dict(wm=wm[:, :, :5]), "mtnormalise: WM spatial dims [8, 7, 5] ≠ mask [8, 7, 6]"),
        (dict(csf=csf[:, :, :5]), "mtnormalise: GM / CSF spatial dims must match mask"),
        (dict(niter=0), "mtnormalise: niter and balance_maxiter must be ≥ 1"),
        (dict(mask=np.zeros(shape, bool)), "mtnormalise: mask contains no voxels"),
        (dict(target_sum=0.0), "mtnormalise: target_sum must be positive, got 0"),
        (dict(gm=np.zeros(shape, np.float32), csf=np.full(shape, -1, np.float32), wm=0 * wm),
         "mtnormalise: no masked voxels with positive l=0 sum"),
    ]
    for kw, message in cases:
        args = dict(wm=wm, gm=gm, csf=csf, mask=mask)
        args.update(kw)
        with pytest.raises(ValueError) as e:
            tq.mtnormalise(args.pop("wm"), args.pop("gm"), args.pop("csf"), args.pop("mask"), **args)
        assert str(e.value) == message
