"""The Python-visible conventions every function shares: conversions, errors, pools."""
import inspect
import threading

import numpy as np
import pytest

import _taloqen as tq
from conftest import tensor_signal

REGISTERED = ["version", "dti_fit_restore", "b0_mask", "affine_rotation", "shore_fit", "shore_odf_sh",
              "shore_predict", "shore_microstructure", "shore_export", "ss3t_export"]


def test_module_surface():
    assert tq.version() == "0.2.0"
    public = [n for n in dir(tq) if not n.startswith("__")]
    assert sorted(public) == sorted(n for n in public if callable(getattr(tq, n)))
    # Registration order follows the function table.
    names = [n for n in tq.__dict__ if not n.startswith("__")]
    assert [n for n in names if n in REGISTERED] == REGISTERED
    for name in REGISTERED:
        inspect.signature(getattr(tq, name))  # every docstring starts with its text signature
    assert str(inspect.signature(tq.version)) == "()"
    sig = inspect.signature(tq.dti_fit_restore)
    assert list(sig.parameters)[:4] == ["data", "bvals", "bvecs", "mask"]
    assert sig.parameters["n_threads"].kind is inspect.Parameter.KEYWORD_ONLY
    assert sig.parameters["max_iter"].default == 50
    assert str(inspect.signature(tq.b0_mask)) == "(data, bvals, *, b0_threshold=50.0)"
    assert tq.b0_mask.__doc__ == "The fallback brain mask: mean b=0 above 1% of its maximum."


def test_text_signatures_follow_the_declarations():
    assert tq.shore_fit.__text_signature__ == (
        "(data, bvals, bvecs, mask, *, big_delta=None, small_delta=None, b0_threshold=50.0, "
        "bvec_frame=\"image-axis\", radial_order=6, zeta=700.0, regularization=\"l1\", alpha_mode=\"l2-anchored\", "
        "alpha=1.0, alpha_ratio=1e-3, path_n_alphas=20, path_eps=None, slack=0.05, max_iter=1000, tol=1e-6, "
        "non_negative=False, lambda_n=1e-8, lambda_l=1e-8, nonneg_max_iter=200, nonneg_tol=1e-9, "
        "nonneg_epsilon=1e-10, diagnostics=False, allow_single_shell=False, n_threads=None)")
    assert tq.shore_odf_sh.__text_signature__ == "(coefficients, radial_order, zeta, lmax, mask=None, *, n_threads=None)"
    sig = inspect.signature(tq.shore_fit)
    assert sig.parameters["alpha_ratio"].default == 1e-3 and sig.parameters["bvec_frame"].default == "image-axis"


def test_signature_errors_are_type_errors():
    data, bvals = np.ones((1, 1, 1, 2), np.float32), np.zeros(2)
    calls = [
        (lambda: tq.b0_mask(data), "b0_mask() missing required argument 'bvals' (pos 2)"),
        (lambda: tq.b0_mask(data, bvals, bogus=1), "'bogus' is an invalid keyword argument for b0_mask()"),
        (lambda: tq.b0_mask(data, bvals, 50.0), "b0_mask() takes at most 2 positional arguments (3 given)"),
        (lambda: tq.b0_mask(data, bvals, data=data), "argument for b0_mask() given by name ('data') and position (1)"),
        (lambda: tq.version(1), "_taloqen.version() takes no arguments (1 given)"),
        (lambda: tq.version(x=1), "_taloqen.version() takes no keyword arguments"),
    ]
    for call, message in calls:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == message
    # A keyword default applies when the argument is absent, and None is no real number.
    assert np.array_equal(tq.b0_mask(data, bvals), tq.b0_mask(data, bvals, b0_threshold=50.0))
    with pytest.raises(TypeError, match="^argument 'b0_threshold': "):
        tq.b0_mask(data, bvals, b0_threshold=None)


@pytest.mark.real_allocator
@pytest.mark.parametrize("n_alphas", [2**40, 2**59, 2**62])
def test_oversized_requests_raise_memory_error(multishell_table, n_alphas):
    # Path buffers of 2**40 weights per voxel block cannot be allocated, 2**59 exceed any
    # container's size and 2**62 overflow a machine word: all are MemoryError, never a crash or
    # the internal error type.
    data, bvals, bvecs, mask = small_dwi(multishell_table, shape=(1, 1, 2))
    with pytest.raises(MemoryError):
        tq.shore_fit(data, bvals, bvecs, mask, path_n_alphas=n_alphas)


def small_dwi(multishell_table, shape=(3, 2, 4)):
    bvals, bvecs = multishell_table
    rng = np.random.default_rng(5)
    data = np.empty(shape + (len(bvals),), np.float32)
    for idx in np.ndindex(shape):
        ev = rng.uniform(2e-4, 2e-3, 3)
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        data[idx] = tensor_signal(bvals, bvecs, q @ np.diag(ev) @ q.T) * (1 + 0.02 * rng.normal(size=len(bvals)))
    mask = np.ones(shape, bool)
    mask[0, 0, 0] = False
    return data, bvals, bvecs, mask


@pytest.mark.parametrize(
    "arg, value, exc, text",
    [
        ("data", "float64", TypeError, "argument 'data': "),
        ("data", "3d", TypeError, "argument 'data': "),
        ("data", "list", TypeError, "argument 'data': "),
        ("mask", "int", TypeError, "argument 'mask': "),
        ("bvals", "float32", TypeError, "argument 'bvals': "),
        ("max_iter", -1, OverflowError, "argument 'max_iter': "),
        ("max_iter", 2**32, OverflowError, "argument 'max_iter': "),
        ("max_iter", 2.0, TypeError, "argument 'max_iter': "),
        ("tol", "x", TypeError, "argument 'tol': "),
        ("diagnostics", 1, TypeError, "argument 'diagnostics': "),
        ("n_threads", -1, OverflowError, "argument 'n_threads': "),
    ],
)
def test_conversion_failures_name_their_argument(multishell_table, arg, value, exc, text):
    data, bvals, bvecs, mask = small_dwi(multishell_table)
    kw = dict(data=data, bvals=bvals, bvecs=bvecs, mask=mask)
    bad = {"float64": lambda a: a.astype(np.float64), "3d": lambda a: a[0], "list": lambda a: a.tolist(),
           "int": lambda a: a.astype(np.int32), "float32": lambda a: a.astype(np.float32)}
    if arg in kw:
        kw[arg] = bad[value](kw[arg])
    else:
        kw[arg] = value
    with pytest.raises(exc) as e:
        tq.dti_fit_restore(**kw)
    assert str(e.value).startswith(text)


def test_system_messages(multishell_table):
    data, bvals, bvecs, mask = small_dwi(multishell_table)
    cases = [
        (dict(bvecs=np.zeros((len(bvals), 4))), f"bvecs must have shape (N, 3), got [{len(bvals)}, 4]"),
        (dict(bvals=bvals[:-1]), f"dimension mismatch: bvals ({len(bvals) - 1}) and bvecs ({len(bvals)}) must have the same length"),
        (dict(bvals=bvals[:-1], bvecs=bvecs[:-1]), f"data has {len(bvals)} volumes but the gradient table has {len(bvals) - 1}"),
        (dict(mask=np.ones((3, 2, 5), bool)), "mask shape [3, 2, 5] does not match data spatial shape [3, 2, 4]"),
    ]
    for change, message in cases:
        kw = dict(data=data, bvals=bvals, bvecs=bvecs, mask=mask) | change
        with pytest.raises(ValueError) as e:
            tq.dti_fit_restore(**kw)
        assert str(e.value) == message
    with pytest.raises(ValueError, match=r"^affine must be 4x4, got \[3, 4\]$"):
        tq.affine_rotation(np.eye(4)[:3])


def test_any_layout_gives_the_c_order_result(multishell_table):
    data, bvals, bvecs, mask = small_dwi(multishell_table)
    ref = tq.dti_fit_restore(data, bvals, bvecs, mask)
    fortran = tq.dti_fit_restore(np.asfortranarray(data), np.asfortranarray(bvals), np.asfortranarray(bvecs),
                                 np.asfortranarray(mask))
    big = np.zeros((6, 2, 8, 2 * len(bvals)), np.float32)
    big[::2, :, ::2, ::2] = data
    bigmask = np.zeros((3, 2, 4, 2), bool)
    bigmask[..., 0] = mask
    strided = tq.dti_fit_restore(big[::2, :, ::2, ::2], bvals, np.ascontiguousarray(bvecs.T).T, bigmask[..., 0])
    # C order but at an odd address: the copy cannot read it as floats in place.
    raw = np.zeros(data.nbytes + 1, np.uint8)
    raw[1:] = np.ascontiguousarray(data).view(np.uint8).ravel()
    unaligned = np.frombuffer(raw, np.float32, count=data.size, offset=1).reshape(data.shape)
    assert not unaligned.flags.aligned
    shifted = tq.dti_fit_restore(unaligned, bvals, bvecs, mask)
    for other in (fortran, strided, shifted):
        for key in ref:
            np.testing.assert_array_equal(ref[key], other[key])
    # Inputs are never modified; results are fresh, writable, C-ordered arrays.
    assert ref["fa"].flags.c_contiguous and ref["fa"].flags.writeable
    ref["fa"][0, 0, 0] = 5
    assert tq.dti_fit_restore(data, bvals, bvecs, mask)["fa"][0, 0, 0] == 0


def test_thread_counts_agree_bit_for_bit(multishell_table):
    data, bvals, bvecs, mask = small_dwi(multishell_table, shape=(6, 5, 7))
    ref = tq.dti_fit_restore(data, bvals, bvecs, mask, diagnostics=True, n_threads=1)
    for n in (0, 2, 64, None):
        out = tq.dti_fit_restore(data, bvals, bvecs, mask, diagnostics=True, n_threads=n)
        assert list(out) == list(ref)
        for key in ref:
            np.testing.assert_array_equal(out[key], ref[key])


def test_concurrent_calls_release_the_lock(multishell_table):
    data, bvals, bvecs, mask = small_dwi(multishell_table, shape=(24, 24, 12))
    serial = tq.dti_fit_restore(data, bvals, bvecs, mask, n_threads=1)
    results, ticks, done = [None, None], [0], threading.Event()

    def work(i):
        results[i] = tq.dti_fit_restore(data, bvals, bvecs, mask, n_threads=1)

    def spin():
        while not done.is_set():
            ticks[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    workers = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for w in workers:
        w.start()
    ticks_at_start = ticks[0]
    for w in workers:
        w.join()
    done.set()
    spinner.join()
    for r in results:
        for key in serial:
            np.testing.assert_array_equal(r[key], serial[key])
    # The pure-Python thread kept running while both fits computed.
    assert ticks[0] - ticks_at_start > 1000


def test_b0_mask():
    rng = np.random.default_rng(0)
    data = rng.uniform(1, 2, size=(4, 3, 2, 5)).astype(np.float32)
    bvals = np.array([0.0, 1000, 40, 1000, 1000])
    expected = data[..., [0, 2]].astype(np.float64).mean(-1) > 0.01 * data[..., [0, 2]].astype(np.float64).mean(-1).max()
    np.testing.assert_array_equal(tq.b0_mask(data, bvals), expected)
    # Exactly 1% of the maximum is outside; NaN voxels are outside and do not set the maximum.
    d = np.zeros((3, 1, 1, 1), np.float32)
    d[:, 0, 0, 0] = [100.0, 1.0, np.nan]
    assert tq.b0_mask(d, np.zeros(1)).ravel().tolist() == [True, False, False]
    assert not tq.b0_mask(np.zeros((2, 2, 2, 3), np.float32), np.zeros(3)).any()
    with pytest.raises(ValueError, match=r"^no b=0 volumes \(b <= 50\)$"):
        tq.b0_mask(data, np.full(5, 1000.0))
    with pytest.raises(ValueError, match=r"^data has 10 volumes but 9 bvals$"):
        tq.b0_mask(np.zeros((1, 1, 1, 10), np.float32), np.zeros(9))


def test_affine_rotation():
    np.testing.assert_array_equal(tq.affine_rotation(np.diag([2.0, 3.0, 4.0, 1.0])), np.eye(3))
    a = np.eye(4)
    a[:3, :3] = [[0, 2, 0], [-3, 0, 0], [0, 0, 0]]
    r = tq.affine_rotation(a)
    np.testing.assert_array_equal(r, [[0, 1, 0], [-1, 0, 0], [0, 0, 0]])  # a zero column stays zero
    assert r.dtype == np.float64 and r.shape == (3, 3)
