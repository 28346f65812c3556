"""RESTORE tensor fit against known tensors and against dipy's tensor fit."""
import numpy as np
import pytest

import _taloqen as tq
from conftest import tensor_signal

TENSORS = [
    np.diag([1.7e-3, 3e-4, 3e-4]),
    np.array([[1.1e-3, 3e-4, -1e-4], [3e-4, 8e-4, 2e-4], [-1e-4, 2e-4, 5e-4]]),
    np.diag([8e-4, 8e-4, 8e-4]),
]


def phantom(bvals, bvecs):
    data = np.zeros((len(TENSORS), 1, 2, len(bvals)), np.float32)
    for i, D in enumerate(TENSORS):
        data[i, 0, 1] = tensor_signal(bvals, bvecs, D, s0=900.0 + i)
    mask = np.zeros(data.shape[:3], bool)
    mask[:, 0, 1] = True
    return data, mask


def eig_maps(D):
    ev = np.linalg.eigvalsh(D)
    md = ev.mean()
    return np.sqrt(1.5 * ((ev - md) ** 2).sum() / (ev ** 2).sum()), md


def test_noiseless_truth(multishell_table):
    bvals, bvecs = multishell_table
    data, mask = phantom(bvals, bvecs)
    r = tq.dti_fit_restore(data, bvals, bvecs, mask, diagnostics=True)
    assert list(r) == ["fa", "md", "s0", "outlier_fraction", "tensor", "principal_dir", "iterations", "converged"]
    for i, D in enumerate(TENSORS):
        fa, md = eig_maps(D)
        assert r["fa"][i, 0, 1] == pytest.approx(fa, rel=1e-6, abs=1e-6)
        assert r["md"][i, 0, 1] == pytest.approx(md, rel=1e-6)
        assert r["s0"][i, 0, 1] == pytest.approx(900.0 + i, rel=1e-6)
        np.testing.assert_allclose(r["tensor"][i, 0, 1], D[[0, 0, 0, 1, 1, 2], [0, 1, 2, 1, 2, 2]], rtol=1e-5, atol=1e-10)
        assert r["iterations"][i, 0, 1] == 1 and r["converged"][i, 0, 1] == 1
    # Outside the mask every output is zero, principal_dir included.
    for key in r:
        assert not r[key][:, 0, 0].any()
    assert r["iterations"].dtype == np.uint32 and r["converged"].dtype == np.uint8
    assert r["tensor"].dtype == np.float32 and r["principal_dir"].shape == (3, 1, 2, 3)
    v = r["principal_dir"][0, 0, 1]
    assert abs(abs(v[0]) - 1) < 1e-6


def test_outlier_rejected_and_max_iter_zero(multishell_table):
    bvals, bvecs = multishell_table
    data, mask = phantom(bvals, bvecs)
    clean = tq.dti_fit_restore(data, bvals, bvecs, mask)
    data[1, 0, 1, 80] *= 4.0
    r = tq.dti_fit_restore(data, bvals, bvecs, mask)
    # float32 rounding is the only other "noise": the robust scale is tiny, so the corrupted
    # volume adds exactly one outlier and loses all influence on the fit.
    extra = r["outlier_fraction"][1, 0, 1] - clean["outlier_fraction"][1, 0, 1]
    assert extra == pytest.approx(1 / len(bvals), rel=1e-5)
    fa, md = eig_maps(TENSORS[1])
    assert r["md"][1, 0, 1] == pytest.approx(md, rel=1e-5)
    assert r["fa"][1, 0, 1] == pytest.approx(fa, rel=1e-5)
    plain = tq.dti_fit_restore(data, bvals, bvecs, mask, max_iter=0, diagnostics=True)
    assert plain["fa"][1, 0, 1] != pytest.approx(fa, rel=1e-3)  # the plain weighted fit is biased
    assert not plain["iterations"].any() and not plain["converged"].any() and not plain["outlier_fraction"].any()


def design(bvals, bvecs):
    g = bvecs / np.maximum(np.linalg.norm(bvecs, axis=1), 1e-300)[:, None]
    b = bvals
    return np.c_[np.ones(len(b)), -b * g[:, 0] ** 2, -b * g[:, 1] ** 2, -b * g[:, 2] ** 2,
                 -2 * b * g[:, 0] * g[:, 1], -2 * b * g[:, 0] * g[:, 2], -2 * b * g[:, 1] * g[:, 2]]


def wls(X, y, w):
    A = X.T @ (w[:, None] * X)
    d = np.diag(A).copy()
    A[np.diag_indices(7)] = np.where((d != 0) & ~np.isnan(d), d + np.abs(d) * 1e-12, 1e-12)
    L = np.linalg.cholesky(A)
    return np.linalg.solve(L.T, np.linalg.solve(L, X.T @ (w * y)))


def reweighted(X, signal, n_iter, middle):
    """n_iter reweighted fits by hand, the robust scale from sorted |residuals|[middle(N)]."""
    s = np.maximum(signal.astype(np.float64), 1e-6)
    y, w0 = np.log(s), s * s
    beta = wls(X, y, w0)
    for _ in range(n_iter):
        res = y - X @ beta
        sigma = max(1.4826 * np.sort(np.abs(res))[middle(len(res))], 1e-10)
        beta = wls(X, y, w0 * (sigma**2 / (sigma**2 + res**2)) ** 2)
    return beta[[1, 4, 5, 2, 6, 3]]


@pytest.mark.parametrize("max_iter", [1, 2])
def test_even_count_uses_upper_median(multishell_table, max_iter):
    bvals, bvecs = multishell_table
    assert len(bvals) % 2 == 0
    rng = np.random.default_rng(4)
    data = np.empty((6, 1, 1, len(bvals)), np.float32)
    for i in range(6):
        data[i, 0, 0] = tensor_signal(bvals, bvecs, TENSORS[1], 900.0) * (1 + 0.04 * rng.normal(size=len(bvals)))
    r = tq.dti_fit_restore(data, bvals, bvecs, np.ones((6, 1, 1), bool), max_iter=max_iter)
    X = design(bvals, bvecs)
    for i in range(6):
        upper = reweighted(X, data[i, 0, 0], max_iter, lambda n: n // 2)
        lower = reweighted(X, data[i, 0, 0], max_iter, lambda n: n // 2 - 1)
        # float32 output: a few ulps of 1e-3; the lower middle value lands 25× further off.
        np.testing.assert_allclose(r["tensor"][i, 0, 0], upper, rtol=0, atol=2e-10)
        assert np.abs(lower - upper).max() > 5e-9


def test_results_do_not_depend_on_the_thread_count():
    """A mask of several 256-voxel blocks, with holes, fitted on 1, 2 and 3 workers."""
    from conftest import unit_directions

    bvals = np.r_[np.zeros(3), np.full(20, 1000.0), np.full(21, 2500.0)]
    bvecs = np.vstack([np.zeros((3, 3)), unit_directions(20, 5), unit_directions(21, 6)])
    rng = np.random.default_rng(9)
    shape = (11, 9, 12)
    data = np.empty(shape + (len(bvals),), np.float32)
    for idx in np.ndindex(shape):
        D = TENSORS[sum(idx) % 3] * rng.uniform(0.7, 1.3)
        data[idx] = tensor_signal(bvals, bvecs, D, 800.0) * (1 + 0.03 * rng.normal(size=len(bvals)))
    data[2, 3, :, 7] *= 5.0  # outliers, so iteration counts vary
    mask = rng.uniform(size=shape) < 0.85
    assert mask.sum() > 3 * 256
    runs = [tq.dti_fit_restore(data, bvals, bvecs, mask, diagnostics=True, n_threads=n) for n in (1, 2, 3)]
    assert len(np.unique(runs[0]["iterations"][mask])) > 2
    for other in runs[1:]:
        for key, value in runs[0].items():
            assert value.tobytes() == other[key].tobytes(), key


def test_agrees_with_dipy_tensor_model(multishell_table):
    dipy_tensor = pytest.importorskip("dipy.reconst.dti")
    from dipy.core.gradients import gradient_table

    bvals, bvecs = multishell_table
    data, mask = phantom(bvals, bvecs)
    gtab = gradient_table(bvals, bvecs=bvecs, b0_threshold=50)
    fit = dipy_tensor.TensorModel(gtab, fit_method="WLS").fit(data.astype(np.float64), mask=mask)
    r = tq.dti_fit_restore(data, bvals, bvecs, mask)
    np.testing.assert_allclose(r["fa"][mask], fit.fa[mask], atol=1e-5)
    np.testing.assert_allclose(r["md"][mask], fit.md[mask], rtol=1e-5)


def test_nan_and_empty_inputs(multishell_table):
    bvals, bvecs = multishell_table
    data, mask = phantom(bvals, bvecs)
    data[2, 0, 1, 7] = np.nan
    r = tq.dti_fit_restore(data, bvals, bvecs, mask)
    assert np.isfinite(r["fa"]).all() and np.isfinite(r["tensor"]).all()
    empty = tq.dti_fit_restore(data, bvals, bvecs, np.zeros_like(mask))
    assert not any(v.any() for v in empty.values())
    zero = tq.dti_fit_restore(np.zeros((0, 3, 2, len(bvals)), np.float32), bvals, bvecs, np.zeros((0, 3, 2), bool))
    assert zero["tensor"].shape == (0, 3, 2, 6)
