"""Single calls a hostile caller made that once crashed the interpreter, raised an exception
outside `Exception`, ran for a minute on one voxel or garbled a message. Each must now fail
at once: a ValueError naming the argument, or a MemoryError for a request no memory holds."""
import numpy as np
import pytest

import _taloqen as tq
from conftest import unit_directions

LIMIT = 12  # highest radial order accepted by every SHORE function


def shore_k(order):
    return sum(2 * l + 1 for n in range(order + 1) for l in range(0, n + 1, 2))


def tiny_fit(**kw):
    """One voxel, three volumes on two shells."""
    return tq.shore_fit(np.ones((1, 1, 1, 3), np.float32), np.array([0.0, 1000, 2000]), np.eye(3),
                        np.ones((1, 1, 1), bool), **kw)


def seven_volume_fit(**kw):
    bvals = np.array([0.0, 1000, 1000, 1000, 2000, 2000, 2000])
    bvecs = np.vstack([[0, 0, 0], unit_directions(6, 3)])
    data = (1000 * np.exp(-bvals * 1e-3)).astype(np.float32).reshape(1, 1, 1, 7)
    return tq.shore_fit(data, bvals, bvecs, np.ones((1, 1, 1), bool), **kw)


def coefficients(order):
    return np.zeros((1, 1, 1, shore_k(order)), np.float32)


# No voxel, but as many channels as a radial-order-2000000 basis has.
HUGE_K = np.empty((0, 1, 1, 1333336333336000001), np.float32)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        # Path buffers sized block × n_alphas wrapped around, then were written past their end;
        # a path that cannot be held is an allocation failure.
        pytest.param(lambda: tiny_fit(alpha_mode="path-bic", path_n_alphas=2**60), MemoryError, "", marks=pytest.mark.real_allocator),
        pytest.param(lambda: tiny_fit(path_n_alphas=2**60), MemoryError, "", marks=pytest.mark.real_allocator),
        pytest.param(lambda: tiny_fit(path_n_alphas=2**64 - 1), MemoryError, "", marks=pytest.mark.real_allocator),
        # Sizes from a radial order of millions: an internal error from the allocator before.
        (lambda: tq.shore_predict(HUGE_K, 2_000_000, 700.0, np.zeros(0), np.zeros((0, 3))), ValueError,
         f"radial_order 2000000 is too large (at most {LIMIT})"),
        (lambda: tq.shore_odf_sh(HUGE_K, 2_000_000, 700.0, 0), ValueError,
         f"radial_order 2000000 is too large (at most {LIMIT})"),
        # Work that grows as K³ from a tiny input: about a minute and 2 GB at order 40.
        (lambda: seven_volume_fit(radial_order=40), ValueError, f"radial_order 40 is too large (at most {LIMIT})"),
        (lambda: seven_volume_fit(radial_order=LIMIT + 2), ValueError, f"radial_order {LIMIT + 2} is too large"),
        (lambda: tq.shore_predict(coefficients(LIMIT + 2), LIMIT + 2, 700.0, np.zeros(1), np.zeros((1, 3))),
         ValueError, f"radial_order {LIMIT + 2} is too large"),
        (lambda: tq.shore_odf_sh(coefficients(LIMIT + 2), LIMIT + 2, 700.0, 2), ValueError,
         f"radial_order {LIMIT + 2} is too large"),
        (lambda: tq.shore_odf_sh(np.zeros((0, 1, 1, 5), np.float32), 2**32 - 1, 700.0, 0), ValueError,
         "radial_order 4294967295 is too large"),
        # A rejected text is shown whole, an embedded NUL included.
        (lambda: tiny_fit(regularization="l1\x00x"), ValueError, 'got "l1\x00x"'),
        (lambda: tiny_fit(bvec_frame="image-axis\x00"), ValueError, 'got "image-axis\x00"'),
        (lambda: tiny_fit(alpha_mode="\x00fixed"), ValueError, 'got "\x00fixed"'),
    ],
)
def test_hostile_call_fails_cleanly(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)


def test_radial_order_limit_is_usable():
    """The highest accepted order fits, predicts and projects (K = 413 coefficients)."""
    fit = seven_volume_fit(radial_order=LIMIT, regularization="l2")
    coef = fit["coefficients"]
    assert coef.shape == (1, 1, 1, shore_k(LIMIT)) and np.isfinite(coef).all()
    bvals = np.array([0.0, 1000, 2000])
    pred = tq.shore_predict(coef, LIMIT, 700.0, bvals, np.vstack([[0, 0, 0], unit_directions(2, 4)]),
                            big_delta=fit["sidecar"]["big_delta_seconds"],
                            small_delta=fit["sidecar"]["small_delta_seconds"])
    assert pred.shape == (1, 1, 1, 3) and np.isfinite(pred).all()
    assert tq.shore_odf_sh(coef, LIMIT, 700.0, LIMIT).shape == (1, 1, 1, (LIMIT + 1) * (LIMIT + 2) // 2)


def test_nan_bvalues_leave_shells_ascending():
    """NaN volumes form shells of their own, which are not diffusion-weighted shells of the fit."""
    bvals = np.array([0, 3000, 2000, np.nan, 1000, 500, np.nan, 100])
    fit = tq.shore_fit(np.ones((1, 1, 1, 8), np.float32), bvals, unit_directions(8, 5), np.zeros((1, 1, 1), bool),
                       alpha_mode="fixed")
    assert fit["sidecar"]["dwi_shells"] == [100.0, 500.0, 1000.0, 2000.0, 3000.0]
