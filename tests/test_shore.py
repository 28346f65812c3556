"""SHORE fit, prediction and ODF projection: analytic phantoms, dipy as the peer, the
documented validation messages and result layout."""
import numpy as np
import pytest

import _taloqen as tq
from conftest import unit_directions

dipy_gradients = pytest.importorskip("dipy.core.gradients")
from dipy.sims.voxel import multi_tensor  # noqa: E402

EVALS = np.array([[1.7e-3, 3e-4, 3e-4], [1.7e-3, 3e-4, 3e-4]])
ANGLES = [(90.0, 0.0), (90.0, 90.0)]  # two fibres crossing at 90° in the x-y plane


def table(per_shell=40, shells=(1000.0, 2000.0, 3000.0), n_b0=6, seed=10):
    bvals = np.concatenate([np.zeros(n_b0)] + [np.full(per_shell, b) for b in shells])
    bvecs = np.vstack([np.zeros((n_b0, 3))] + [unit_directions(per_shell, seed + i) for i in range(len(shells))])
    return bvals, bvecs


def crossing_signal(bvals, bvecs, s0=100.0):
    gtab = dipy_gradients.gradient_table(bvals, bvecs=bvecs, b0_threshold=50)
    s, sticks = multi_tensor(gtab, EVALS, S0=s0, angles=ANGLES, fractions=[50, 50], snr=None)
    return s, sticks


@pytest.fixture(scope="module")
def crossing():
    bvals, bvecs = table()
    s, sticks = crossing_signal(bvals, bvecs)
    data = np.tile(s.astype(np.float32), (2, 3, 2, 1))
    data[1, 2, 1] *= 0.5  # a second voxel brightness: fits must scale with it
    mask = np.ones((2, 3, 2), bool)
    mask[0, 1, 0] = False
    return data, bvals, bvecs, mask, sticks


def odf_peaks(sh, lmax, min_separation_deg=25.0):
    """Directions of the two largest local maxima of an SH function on a dense sphere."""
    from dipy.data import get_sphere
    from dipy.direction import peak_directions
    from dipy.reconst.shm import real_sh_tournier

    sphere = get_sphere(name="repulsion724").subdivide(n=1)
    B, _, _ = real_sh_tournier(lmax, sphere.theta, sphere.phi, legacy=False)
    dirs, _, _ = peak_directions(B @ sh.astype(np.float64), sphere, relative_peak_threshold=0.5,
                                 min_separation_angle=min_separation_deg)
    return dirs[:2]


def angular_errors(found, truth):
    cos = np.abs(found @ truth.T).clip(0, 1)
    return np.degrees(np.arccos(cos.max(axis=0)))


@pytest.mark.parametrize("regularization", ["l2", "l1"])
def test_crossing_fibres_recovered(crossing, regularization):
    data, bvals, bvecs, mask, sticks = crossing
    fit = tq.shore_fit(data, bvals, bvecs, mask, regularization=regularization)
    coef = fit["coefficients"]
    assert coef.shape == (2, 3, 2, 72) and coef.dtype == np.float32
    assert not coef[0, 1, 0].any()  # outside the mask

    # Prediction at fresh directions and b-values inside the sampled range.
    new_bvals = np.r_[0.0, np.full(30, 1500.0), np.full(30, 2500.0)]
    new_bvecs = np.vstack([np.zeros((1, 3)), unit_directions(30, 99), unit_directions(30, 98)])
    truth, _ = crossing_signal(new_bvals, new_bvecs)
    side = fit["sidecar"]  # the fit's diffusion times, so q means the same on the new table
    pred = tq.shore_predict(coef, 6, 700.0, new_bvals, new_bvecs, big_delta=side["big_delta_seconds"],
                            small_delta=side["small_delta_seconds"])
    assert pred.shape == (2, 3, 2, len(new_bvals))
    nmse = np.mean((pred[0, 0, 0] - truth) ** 2) / np.mean(truth ** 2)
    assert nmse <= 1e-3
    assert not pred[0, 1, 0].any()

    sh = tq.shore_odf_sh(coef, 6, 700.0, 6, mask)
    assert sh.shape == (2, 3, 2, 28)
    assert angular_errors(odf_peaks(sh[0, 0, 0], 6), sticks).max() < 5.0
    if regularization == "l2":
        # Linear in the signal: half the signal, half the coefficients.
        np.testing.assert_allclose(coef[1, 2, 1], 0.5 * coef[0, 0, 0], rtol=1e-4, atol=1e-6 * np.abs(coef).max())


def test_l2_fit_agrees_with_dipy_shore(crossing):
    from dipy.reconst.shore import ShoreModel

    data, bvals, bvecs, mask, _ = crossing
    gtab = dipy_gradients.gradient_table(bvals, bvecs=bvecs, b0_threshold=50)
    fit = tq.shore_fit(data, bvals, bvecs, mask, regularization="l2", lambda_n=1e-8, lambda_l=1e-8)
    tau = fit["sidecar"]["tau_seconds"]
    # dipy's basis is a subset of ours, so the fits differ; both must predict the signal well and
    # alike on unseen directions of the sampled shells.
    model = ShoreModel(gtab, radial_order=6, zeta=700, lambdaN=1e-8, lambdaL=1e-8, tau=tau)
    dfit = model.fit(data[0, 0, 0].astype(np.float64))
    new_bvals = np.r_[np.full(20, 1000.0), np.full(20, 3000.0)]
    new_bvecs = np.vstack([unit_directions(20, 71), unit_directions(20, 72)])
    side = fit["sidecar"]
    ours = tq.shore_predict(fit["coefficients"], 6, 700.0, new_bvals, new_bvecs, big_delta=side["big_delta_seconds"],
                            small_delta=side["small_delta_seconds"])[0, 0, 0]
    from dipy.reconst.shore import shore_matrix

    new_gtab = dipy_gradients.gradient_table(new_bvals, bvecs=new_bvecs)
    # dipy fits the b=0-normalised signal; ours is the raw signal (S0 = 100 here).
    theirs = 100.0 * (shore_matrix(6, 700, new_gtab, tau=tau) @ dfit.shore_coeff)
    assert np.mean((ours - theirs) ** 2) / np.mean(theirs ** 2) < 2e-3


def test_thread_counts_agree_bit_for_bit(crossing):
    data, bvals, bvecs, mask, _ = crossing
    rng = np.random.default_rng(3)
    # 288 voxels: several of the fit's fixed voxel blocks, so threads really share the work.
    noisy = np.repeat(data, 24, axis=0) * (1 + 0.02 * rng.normal(size=(48,) + data.shape[1:])).astype(np.float32)
    big_mask = np.repeat(mask, 24, axis=0)
    for kw in (dict(regularization="l2"), dict(alpha_mode="l2-anchored", path_n_alphas=6),
               dict(alpha_mode="path-bic", path_n_alphas=5), dict(alpha_mode="alpha-ratio")):
        one = tq.shore_fit(noisy, bvals, bvecs, big_mask, diagnostics=True, n_threads=1, **kw)
        two = tq.shore_fit(noisy, bvals, bvecs, big_mask, diagnostics=True, n_threads=2, **kw)
        for key, value in one.items():
            if isinstance(value, np.ndarray):
                np.testing.assert_array_equal(value, two[key], err_msg=f"{kw} {key}")
            else:
                assert value == two[key]


DIAG_BASE = ["coefficients", "warnings", "sidecar", "alpha_distribution", "rmse", "r2", "residual_l2",
             "iterations", "regularization_kind"]


@pytest.mark.parametrize(
    "kw, extra, kind, strategy",
    [
        (dict(regularization="l2", alpha_mode="bogus"), [], 2, None),
        (dict(alpha_mode="fixed"), ["alpha", "bic"], 1, {"kind": "fixed", "alpha": 1.0}),
        (dict(alpha_mode="alpha-ratio"), ["alpha", "bic"], 1, {"kind": "alpha-max-ratio", "ratio": 0.001}),
        (dict(alpha_mode="path-bic", path_n_alphas=4), ["alpha", "bic"], 1,
         {"kind": "path-bic", "path": {"n": 4, "eps": 0.001}}),
        (dict(path_n_alphas=4), ["alpha", "bic", "rss_l2"], 1,
         {"kind": "path-l2-anchored", "path": {"n": 4, "eps": 0.0001}, "slack": 0.05}),
    ],
)
def test_result_layout_per_mode(crossing, kw, extra, kind, strategy):
    data, bvals, bvecs, mask, _ = crossing
    r = tq.shore_fit(data, bvals, bvecs, mask, diagnostics=True, **kw)
    assert list(r) == DIAG_BASE + extra
    assert r["regularization_kind"].dtype == np.uint8
    assert set(np.unique(r["regularization_kind"])) == {0, kind}
    assert r["iterations"].dtype == np.uint32
    np.testing.assert_allclose(r["rmse"], r["residual_l2"] / np.float32(np.sqrt(len(bvals))), rtol=1e-6)
    side = r["sidecar"]
    assert list(side) == sorted(side)
    solver = side["solver"]
    assert list(solver) == sorted(solver)
    if strategy is None:
        assert solver == {"kind": "tikhonov", "lambda_l": 1e-08, "lambda_n": 1e-08}
        assert r["alpha_distribution"] is None
        assert (r["iterations"][mask] == 1).all()
    else:
        assert solver["kind"] == "fista" and solver["alpha_strategy"] == strategy
        assert solver["max_iter"] == 1000 and solver["tol"] == 1e-6 and solver["non_negative"] is False
        if strategy["kind"] == "fixed":
            assert solver["chosen_alpha"] == {"scope": "global", "alpha": 1.0}
            assert r["alpha_distribution"] is None
            assert (r["alpha"][mask] == 1.0).all()
        else:
            med, p10, p90 = r["alpha_distribution"]
            assert solver["chosen_alpha"] == {"scope": "per-voxel", "median": med, "p10": p10, "p90": p90}
            assert p10 <= med <= p90 and p10 > 0
    assert not r["r2"][~mask].any()


def test_sidecar_values(crossing):
    data, bvals, bvecs, mask, _ = crossing
    r = tq.shore_fit(data, bvals, bvecs, mask, regularization="l2", big_delta=0.03, small_delta=0.01,
                     bvec_frame="world-ras", zeta=650)
    s = r["sidecar"]
    assert s == {
        "basis": {"name": "shore", "radial_order": 6, "zeta": 650.0},
        "big_delta_seconds": 0.03,
        "bvec_frame": "world-ras",
        "delta_source": "user_supplied",
        "dwi_shells": [1000.0, 2000.0, 3000.0],
        "gmax_tesla_per_meter": 0.08,
        "n_coefficients": 72,
        "small_delta_seconds": 0.01,
        "solver": {"kind": "tikhonov", "lambda_l": 1e-08, "lambda_n": 1e-08},
        "tau_seconds": 0.03 + 0.01 / (-3),
    }
    assert r["warnings"] == []


def test_empty_mask_and_constant_signal(crossing):
    data, bvals, bvecs, mask, _ = crossing
    r = tq.shore_fit(data, bvals, bvecs, np.zeros_like(mask), path_n_alphas=3)
    assert not r["coefficients"].any()
    assert r["alpha_distribution"] == (0.0, 0.0, 0.0)
    flat = np.full_like(data, 7.0)
    r2 = tq.shore_fit(flat, bvals, bvecs, mask, regularization="l2", diagnostics=True)["r2"]
    assert not r2.any()  # SST = 0 → r2 = 0


def test_shell_requirements():
    bvals, bvecs = table(shells=(1000.0,), per_shell=30)
    bvals[10] = 999.0  # the shell mean prints rounded
    data = np.ones((1, 1, 1, len(bvals)), np.float32)
    mask = np.ones((1, 1, 1), bool)
    with pytest.raises(ValueError) as e:
        tq.shore_fit(data, bvals, bvecs, mask)
    msg = str(e.value)
    assert msg.startswith("fit error: 3D-SHORE needs diffusion-weighted data on at least 2 b-value shells; "
                          "this series has a single shell (b = 1000 s/mm\u00b2). With a single shell")
    assert msg.endswith("(--allow-single-shell, or allow_single_shell=True in Python).")
    r = tq.shore_fit(data, bvals, bvecs, mask, allow_single_shell=True, path_n_alphas=3)
    assert r["warnings"] == [
        "the data have a single shell (b = 1000 s/mm\u00b2): only the orientation information of this fit is "
        "meaningful, and propagator-derived scalars are not computed"]
    with pytest.raises(ValueError, match="^fit error: 3D-SHORE needs diffusion-weighted data; every volume is at "
                                         "or below the b=0 threshold$"):
        tq.shore_fit(data, np.full(len(bvals), 40.0), bvecs, mask)


def test_underdetermined_warning_only_without_l1():
    bvals, bvecs = table(per_shell=20, shells=(1000.0, 2000.0, 3000.0), n_b0=0)
    data = np.ones((1, 1, 1, 60), np.float32)
    mask = np.ones((1, 1, 1), bool)
    r = tq.shore_fit(data, bvals, bvecs, mask, regularization="l2", radial_order=8)
    assert r["warnings"] == [
        "60 measurements for 145 coefficients (radial order 8): without L1 regularization the fit is "
        "underdetermined and its fit statistics are not meaningful; use a lower radial order or L1"]
    assert tq.shore_fit(data, bvals, bvecs, mask, radial_order=8, path_n_alphas=3)["warnings"] == []


@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(bvec_frame="world_ras"), "bvec_frame must be 'image-axis' or 'world-ras', got \"world_ras\""),
        (dict(regularization="L1"), "regularization must be l1, l2 or nonneg, got \"L1\""),
        (dict(regularization='a"b\\'), 'regularization must be l1, l2 or nonneg, got "a\\"b\\\\"'),
        # Rejected texts are shown whole, an embedded NUL included.
        (dict(regularization="l1\x00x"), 'regularization must be l1, l2 or nonneg, got "l1\x00x"'),
        (dict(bvec_frame="world-ras\x00"), "bvec_frame must be 'image-axis' or 'world-ras', got \"world-ras\x00\""),
        (dict(alpha_mode="\x00fixed"), 'alpha_mode must be fixed, alpha-ratio, path-bic or l2-anchored, got "\x00fixed"'),
        (dict(alpha_mode="bic"), "alpha_mode must be fixed, alpha-ratio, path-bic or l2-anchored, got \"bic\""),
        (dict(alpha_mode="alpha-ratio", alpha_ratio=1), "--alpha-ratio must lie in (0, 1), got 1"),
        (dict(alpha_mode="path-bic", path_n_alphas=1), "--path-n-alphas must be \u2265 2, got 1"),
        (dict(alpha_mode="path-bic", path_eps=1.5), "--path-eps must lie in (0, 1), got 1.5"),
        (dict(slack=-0.1), "--slack must be \u2265 0, got -0.1"),
        (dict(radial_order=5), "radial_order must be a positive even number, got 5"),
        (dict(radial_order=0), "radial_order must be a positive even number, got 0"),
        # Validation order: the frame is checked before the regularization, which comes before the order.
        (dict(bvec_frame="x", regularization="y", radial_order=3), "bvec_frame must be 'image-axis' or 'world-ras', got \"x\""),
        (dict(regularization="y", radial_order=3), "regularization must be l1, l2 or nonneg, got \"y\""),
    ],
)
def test_validation_messages(kw, message):
    bvals, bvecs = table(per_shell=5)
    data = np.ones((1, 1, 1, len(bvals)), np.float32)
    with pytest.raises(ValueError) as e:
        tq.shore_fit(data, bvals, bvecs, np.ones((1, 1, 1), bool), **kw)
    assert str(e.value) == message


def test_unused_options_are_not_validated():
    bvals, bvecs = table(per_shell=5)
    data = np.ones((1, 1, 1, len(bvals)), np.float32)
    mask = np.ones((1, 1, 1), bool)
    tq.shore_fit(data, bvals, bvecs, mask, alpha_mode="path-bic", slack=-1.0, path_n_alphas=3)
    tq.shore_fit(data, bvals, bvecs, mask, regularization="l2", alpha_mode="bogus", alpha_ratio=5, path_n_alphas=0)


def test_odf_and_predict_arguments():
    coef = np.zeros((2, 2, 1, 72), np.float32)
    cases = [
        (lambda: tq.shore_odf_sh(coef, 6, 700.0, 7), "lmax must be even and \u2264 radial_order (6), got 7"),
        (lambda: tq.shore_odf_sh(coef, 6, 700.0, 8), "lmax must be even and \u2264 radial_order (6), got 8"),
        (lambda: tq.shore_odf_sh(np.zeros((2, 2, 1, 73), np.float32), 6, 700.0, 4),
         "coefficients have 73 channels but a radial-order-6 SHORE basis has 72"),
        (lambda: tq.shore_predict(np.zeros((2, 2, 1, 73), np.float32), 6, 700.0, np.zeros(2), np.zeros((2, 4))),
         "coefficients have 73 channels but a radial-order-6 SHORE basis has 72"),
        (lambda: tq.shore_predict(coef, 6, 700.0, np.zeros(2), np.zeros((2, 4))),
         "bvecs must have shape (N, 3), got [2, 4]"),
        (lambda: tq.shore_odf_sh(coef, 6, 700.0, 4, np.ones((2, 1, 1), bool)),
         "mask shape [2, 1, 1] does not match coefficients spatial shape [2, 2, 1]"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message
    with pytest.raises(TypeError, match="^argument 'coefficients': "):
        tq.shore_odf_sh(coef.astype(np.float64), 6, 700.0, 4)
    # lmax 0 keeps only the isotropic term; zero coefficients predict zeros.
    rng = np.random.default_rng(0)
    c = rng.normal(size=(2, 2, 1, 72)).astype(np.float32)
    sh0 = tq.shore_odf_sh(c, 6, 700.0, 0)
    assert sh0.shape == (2, 2, 1, 1)
    np.testing.assert_allclose(sh0[..., 0], tq.shore_odf_sh(c, 6, 700.0, 6)[..., 0], rtol=1e-6)
    assert not tq.shore_predict(coef, 6, 700.0, np.r_[0.0, 1000.0], np.eye(3)[:2]).any()

