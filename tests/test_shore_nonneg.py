"""Non-negative SHORE: the fit reaches the optimum of an independent QP solver on a real
three-shell table, its ODF is non-negative where the L2 fit's is not, and its solver record,
diagnostics and warnings."""
import pathlib

import numpy as np
import pytest

import _taloqen as tq

dipy_data = pytest.importorskip("dipy.data")
from dipy.core.gradients import gradient_table  # noqa: E402
from dipy.reconst.shm import real_sh_tournier  # noqa: E402
from dipy.sims.voxel import multi_tensor  # noqa: E402

K = 72
BIG_DELTA, SMALL_DELTA = 0.0431, 0.0106
ODF8_TABLE = pathlib.Path(__file__).resolve().parents[1] / "kvf" / "sphere" / "odf8_tables.inc"


@pytest.fixture(scope="module")
def odf8():
    """The 642 ODF8 vertices (rows 0-320 the constrained hemisphere), from the sphere's data table."""
    if not ODF8_TABLE.exists():
        pytest.skip("the ODF8 table is not in this tree")
    text = ODF8_TABLE.read_text().split('R"odf8(')[1].split(")odf8")[0]
    v = np.array([[float(t) for t in line.split()] for line in text.strip().splitlines()], np.float32)
    assert v.shape == (642, 3)
    return v


def tournier(vertices, lmax=6):
    """Tournier SH amplitudes (dipy, non-legacy: the MRtrix3 basis), single precision as the engine holds them."""
    v = vertices.astype(np.float64)
    theta = np.arccos(np.clip(v[:, 2], -1, 1))
    phi = np.arctan2(v[:, 1], v[:, 0])
    b, _, _ = real_sh_tournier(lmax, theta, phi, legacy=False)
    return b.astype(np.float32).astype(np.float64)


@pytest.fixture(scope="module")
def three_shell():
    """dipy's three-shell table (b = 1000, 2000, 3500; 64 directions each) and noisy crossings."""
    gt = dipy_data.get_3shell_gtab()
    bvals, bvecs = gt.bvals.astype(np.float64), gt.bvecs.astype(np.float64)
    gtab = gradient_table(bvals, bvecs=bvecs, b0_threshold=50)
    rng = np.random.default_rng(5)
    voxels = []
    for angle in (90.0, 60.0, 45.0, 75.0, 90.0, 30.0):
        s, _ = multi_tensor(gtab, np.array([[1.7e-3, 3e-4, 3e-4]] * 2), S0=1000.0,
                            angles=[(90.0, 0.0), (90.0, angle)], fractions=[50, 50], snr=None)
        voxels.append(s + 25.0 * rng.normal(size=s.shape))
    data = np.array(voxels, np.float32).reshape(2, 3, 1, -1)
    return data, bvals, bvecs


def design(bvals, bvecs):
    """Our SHORE design on the table: the signal each unit coefficient predicts."""
    eye = np.eye(K, dtype=np.float32).reshape(K, 1, 1, K)
    return tq.shore_predict(eye, 6, 700.0, bvals, bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA)[:, 0, 0, :].T.astype(
        np.float64)


def odf_matrix():
    """SHORE coefficients → ODF SH coefficients (lmax 6): the ODF of each unit coefficient."""
    eye = np.eye(K, dtype=np.float32).reshape(K, 1, 1, K)
    return tq.shore_odf_sh(eye, 6, 700.0, 6)[:, 0, 0, :].T.astype(np.float64)


def reference_qp(g, b, a, x):
    """min ½xᵀGx − bᵀx subject to A·x ≥ 0 by a primal active-set method (Nocedal & Wright,
    algorithm 16.3) from the strictly feasible start x."""
    n = len(x)
    work = []
    for _ in range(5000):
        q = len(work)
        kkt = np.zeros((n + q, n + q))
        kkt[:n, :n] = g
        kkt[:n, n:] = -a[work].T
        kkt[n:, :n] = a[work]
        sol = np.linalg.solve(kkt, np.r_[b - g @ x, np.zeros(q)])
        step, lam = sol[:n], sol[n:]
        ap = a @ step
        ratios = np.full(len(a), np.inf)
        free = np.ones(len(a), bool)
        free[work] = False
        hit = free & (ap < 0)
        ratios[hit] = -(a[hit] @ x) / ap[hit]
        j = int(np.argmin(ratios))
        if ratios[j] >= 1.0:
            x = x + step
            if q == 0 or lam.min() >= 0:
                return x
            work.pop(int(np.argmin(lam)))
        else:
            x = x + ratios[j] * step
            work.append(j)
    raise AssertionError("reference QP did not finish")


def test_nonneg_fit_reaches_the_reference_optimum(three_shell, odf8):
    """The fit solves min ½‖H·x − y‖² + ½·1e-10·‖x‖² subject to ODF(x) ≥ 0 on the ODF8
    hemisphere. The same QP, built here from the engine's design and ODF map (single precision,
    as the boundary returns them), is solved by the reference; the optimal objectives agree to
    the precision those single-precision inputs allow (1e-5 relative: the engine solves in double
    precision with the exact matrices, and reports the residual before rounding)."""
    data, bvals, bvecs = three_shell
    mask = np.ones(data.shape[:3], bool)
    fit = tq.shore_fit(data, bvals, bvecs, mask, regularization="nonneg", diagnostics=True,
                       big_delta=BIG_DELTA, small_delta=SMALL_DELTA)
    h = design(bvals, bvecs)
    a = tournier(odf8[:321]) @ odf_matrix()
    g = h.T @ h + 1e-10 * np.eye(K)
    start = np.zeros(K)
    start[0] = 1.0  # isotropic: the same positive ODF amplitude everywhere
    assert (a @ start).min() > 0
    coef = fit["coefficients"].reshape(-1, K).astype(np.float64)
    resid = fit["residual_l2"].reshape(-1).astype(np.float64)
    constrained = 0
    for x, r, y in zip(coef, resid, data.reshape(-1, data.shape[-1]).astype(np.float64)):
        ref = reference_qp(g, h.T @ y, a, start)
        f_ref = 0.5 * np.sum((h @ ref - y) ** 2) + 0.5e-10 * ref @ ref
        f = 0.5 * r * r + 0.5e-10 * x @ x
        assert f == pytest.approx(f_ref, rel=1e-5)
        # Every constraint holds, up to the rounding of the returned coefficients.
        amp = a @ x
        assert amp.min() >= -1e-6 * np.abs(amp).max()
        unconstrained = np.linalg.solve(g, h.T @ y)
        constrained += (a @ unconstrained).min() < 0
    assert constrained == len(coef)  # every voxel needed the constraints
    assert (fit["iterations"][mask] > 0).all()


def test_odf_non_negative_on_the_whole_sphere_unlike_l2(three_shell, odf8):
    """At SNR 10 most L2 fits have negative ODF lobes; the non-negative fits have none on either
    hemisphere (the ODF is antipodally symmetric)."""
    _, bvals, bvecs = three_shell
    gtab = gradient_table(bvals, bvecs=bvecs, b0_threshold=50)
    rng = np.random.default_rng(8)
    voxels = []
    for _ in range(40):
        s, _ = multi_tensor(gtab, np.array([[1.7e-3, 2e-4, 2e-4]] * 2), S0=1000.0,
                            angles=[(90.0, 0.0), (90.0, rng.uniform(30, 90))], fractions=[50, 50], snr=None)
        voxels.append(s + 100.0 * rng.normal(size=s.shape))
    data = np.array(voxels, np.float32).reshape(40, 1, 1, -1)
    mask = np.ones(data.shape[:3], bool)
    b = tournier(odf8)
    fractions = {}
    for reg in ("nonneg", "l2"):
        coef = tq.shore_fit(data, bvals, bvecs, mask, regularization=reg)["coefficients"]
        amp = tq.shore_odf_sh(coef, 6, 700.0, 6).reshape(-1, 28).astype(np.float64) @ b.T
        fractions[reg] = np.mean(amp.min(axis=1) >= -1e-6 * np.abs(amp).max(axis=1))
    assert fractions["nonneg"] == 1.0
    assert fractions["l2"] < 0.5


def test_solver_record_diagnostics_and_threads(three_shell):
    data, bvals, bvecs = three_shell
    mask = np.ones(data.shape[:3], bool)
    mask[1, 2, 0] = False
    kw = dict(regularization="nonneg", diagnostics=True, nonneg_max_iter=150, nonneg_tol=1e-8, nonneg_epsilon=1e-9,
              alpha_mode="bogus")  # L1 options are not read
    one = tq.shore_fit(data, bvals, bvecs, mask, n_threads=1, **kw)
    two = tq.shore_fit(data, bvals, bvecs, mask, n_threads=2, **kw)
    assert one["sidecar"]["solver"] == {"epsilon": 1e-9, "kind": "shore_icls", "lmax": 6, "max_iter": 150,
                                        "n_constraint_dirs": 321, "tol": 1e-8}
    assert one["alpha_distribution"] is None and one["warnings"] == []
    assert list(one) == ["coefficients", "warnings", "sidecar", "alpha_distribution", "rmse", "r2", "residual_l2",
                         "iterations", "regularization_kind"]
    assert (one["regularization_kind"] == 3 * mask).all()
    assert (one["iterations"][mask] > 0).all() and not one["iterations"][~mask].any()
    for key, value in one.items():
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(value, two[key], err_msg=key)

    # No additions allowed: the unconstrained optimum, violations and all.
    frozen = tq.shore_fit(data, bvals, bvecs, mask, regularization="nonneg", nonneg_max_iter=0, diagnostics=True)
    assert not frozen["iterations"].any()
    sh = tq.shore_odf_sh(frozen["coefficients"], 6, 700.0, 6, mask)
    assert np.abs(sh - tq.shore_odf_sh(one["coefficients"], 6, 700.0, 6, mask)).max() > 0


def test_underdetermined_warning_and_singular_gram():
    """dipy's ISBI 2013 two-shell table has 64 measurements for the 72 coefficients."""
    gt = dipy_data.get_isbi2013_2shell_gtab()
    bvals, bvecs = gt.bvals.astype(np.float64), gt.bvecs.astype(np.float64)
    data = np.full((1, 1, 1, len(bvals)), 100.0, np.float32) * np.exp(-bvals * 1e-3).astype(np.float32)
    mask = np.ones((1, 1, 1), bool)
    r = tq.shore_fit(data, bvals, bvecs, mask, regularization="nonneg")
    assert r["warnings"] == [
        "64 measurements for 72 coefficients (radial order 6): without L1 regularization the fit is "
        "underdetermined and its fit statistics are not meaningful; use a lower radial order or L1"]
    with pytest.raises(ValueError) as e:
        tq.shore_fit(data, bvals, bvecs, mask, regularization="nonneg", nonneg_epsilon=0.0)
    assert str(e.value) == "HᵀH + εI must be positive definite"
