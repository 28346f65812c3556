"""shore_microstructure: dipy's SHORE scalars on the same coefficients, Gaussian propagators,
units, outlier rejection, undefined voxels and the argument checks."""
import numpy as np
import pytest

import _taloqen as tq

dipy_data = pytest.importorskip("dipy.data")
from dipy.core.gradients import gradient_table  # noqa: E402
from dipy.reconst.shore import ShoreModel, shore_matrix  # noqa: E402
from dipy.sims.voxel import multi_tensor  # noqa: E402

K = 72
ZETA = 700.0
BIG_DELTA, SMALL_DELTA = 0.0431, 0.0106
TAU = BIG_DELTA - SMALL_DELTA / 3
NAMES = ["rtop", "rtap", "rtpp", "msd", "qiv", "ng"]


@pytest.fixture(scope="module")
def table():
    gt = dipy_data.get_3shell_gtab()
    return gt.bvals.astype(np.float64), gt.bvecs.astype(np.float64)


def one_voxel(c):
    return np.asarray(c, np.float32).reshape(1, 1, 1, -1)


def test_dipy_scalars_of_the_same_coefficients(table):
    """dipy fits the b=0-normalised signal in 50 of our 72 basis functions (radial order 6, the
    same ζ and τ). Matching each dipy design column to ours on the table (they agree up to a
    factor ±1) carries dipy's coefficients into our basis. dipy's rtop_signal() and msd() are
    linear in the coefficients, ours are divided by the coefficients' own signal at q = 0, E0, so
    ours = dipy's / E0 (E0 = dipy's q = 0 row times its coefficients), whatever the scale of the
    carried coefficients."""
    bvals, bvecs = table
    gtab = gradient_table(bvals, bvecs=bvecs, b0_threshold=50)
    eye = np.eye(K, dtype=np.float32).reshape(K, 1, 1, K)
    ours = tq.shore_predict(eye, 6, ZETA, bvals, bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA)
    ours = ours[:, 0, 0, :].T.astype(np.float64)
    theirs = shore_matrix(6, ZETA, gtab, tau=TAU)
    norms = np.linalg.norm(ours, axis=0)
    cos = np.abs(theirs.T @ ours) / np.outer(np.linalg.norm(theirs, axis=0), np.where(norms > 0, norms, 1))
    cols = cos.argmax(axis=1)
    assert np.allclose(cos.max(axis=1), 1, atol=1e-5) and len(set(cols)) == theirs.shape[1]
    factor = np.array([theirs[:, j] @ ours[:, k] / (ours[:, k] @ ours[:, k]) for j, k in enumerate(cols)])
    assert np.allclose(np.abs(factor), 1, atol=1e-5)

    model = ShoreModel(gtab, radial_order=6, zeta=ZETA, lambdaN=1e-8, lambdaL=1e-8, tau=TAU)
    rng = np.random.default_rng(2)
    coefs, expect = [], []
    for angle, noise in ((90.0, 0.0), (60.0, 0.02), (45.0, 0.05)):
        s, _ = multi_tensor(gtab, np.array([[1.7e-3, 3e-4, 3e-4], [1.5e-3, 4e-4, 4e-4]]), S0=1.0,
                            angles=[(90.0, 0.0), (90.0, angle)], fractions=[60, 40], snr=None)
        fit = model.fit(s + noise * rng.normal(size=s.shape))
        c = np.zeros(K)
        c[cols] = factor * fit.shore_coeff
        coefs.append(3.7 * c)
        e0 = theirs[0] @ fit.shore_coeff  # volume 0 is the b=0 one
        expect.append((fit.rtop_signal() / e0, fit.msd() / e0))
    r = tq.shore_microstructure(np.array(coefs, np.float32).reshape(3, 1, 1, K), 6, ZETA, np.ones((3, 1, 1), bool),
                                units="mm", outlier_factor=None)
    np.testing.assert_allclose(r["rtop"][:, 0, 0], [e[0] for e in expect], rtol=1e-5)
    np.testing.assert_allclose(r["msd"][:, 0, 0], [e[1] for e in expect], rtol=1e-5)


def test_pure_gaussian(table):
    """Only c(0,0,0): E(q) = E0·exp(−q²/(2ζ)), free diffusion with Dτ = 1/(8π²ζ), propagator
    (2πζ)^(3/2)·exp(−2π²ζ|R|²). RTOP = P(0) = (2πζ)^(3/2); RTAP = ∫P(0,0,z)dz = 2πζ and
    RTPP = ∫∫P(x,y,0)dxdy = (2πζ)^(1/2) along any axis; MSD = 6Dτ = 3/(4π²ζ); NG = 0. In µm:
    mm⁻³ = 1e-9 µm⁻³, mm⁻² = 1e-6 µm⁻², mm⁻¹ = 1e-3 µm⁻¹, mm² = 1e6 µm²."""
    c = np.zeros((2, 1, 1, K), np.float32)
    c[:, 0, 0, 0] = [1.0, 42.0]
    dirs = np.array([[0, 0, 1], [3, -4, 0]], np.float32).reshape(2, 1, 1, 3)
    r = tq.shore_microstructure(c, 6, ZETA, np.ones((2, 1, 1), bool), dirs)
    assert list(r) == NAMES and all(v.dtype == np.float32 and v.shape == (2, 1, 1) for v in r.values())
    a = 2 * np.pi * ZETA
    expect = {"rtop": a ** 1.5 * 1e-9, "rtap": a * 1e-6, "rtpp": a ** 0.5 * 1e-3, "msd": 3 / (4 * np.pi ** 2 * ZETA) * 1e6,
              "ng": 0.0}
    for name, value in expect.items():
        np.testing.assert_allclose(r[name][:, 0, 0], value, rtol=1e-5, atol=1e-12, err_msg=name)


def test_isotropic_gaussian_fitted_with_l2(table):
    """Signals exp(−bD) of free diffusion: RTOP = (4πDτ)^(−3/2) and MSD = 6Dτ, recovered by the
    L2 fit within a few percent."""
    bvals, bvecs = table
    D = np.array([0.6e-3, 0.8e-3, 1.0e-3])  # tissue diffusivities, which ζ 700 suits
    data = (1000.0 * np.exp(-np.outer(D, bvals))).astype(np.float32).reshape(3, 1, 1, -1)
    mask = np.ones((3, 1, 1), bool)
    coef = tq.shore_fit(data, bvals, bvecs, mask, regularization="l2", big_delta=BIG_DELTA,
                        small_delta=SMALL_DELTA)["coefficients"]
    r = tq.shore_microstructure(coef, 6, ZETA, mask, units="mm")
    np.testing.assert_allclose(r["rtop"][:, 0, 0], (4 * np.pi * D * TAU) ** -1.5, rtol=0.03)
    np.testing.assert_allclose(r["msd"][:, 0, 0], 6 * D * TAU, rtol=0.03)


def test_units_outliers_and_undefined_voxels():
    rng = np.random.default_rng(4)
    c = np.zeros((101, 1, 1, K), np.float32)
    c[..., 0] = 1.0
    c[..., 1:] = 0.01 * rng.normal(size=(101, 1, 1, K - 1))
    # Voxel 7: c(1,0,0) nearly cancels c(0,0,0) in the signal at q = 0, so its RTOP, normalised by
    # that signal, is about two thousand times the others': a fit failure.
    e0 = tq.shore_predict(np.eye(2, K, dtype=np.float32).reshape(2, 1, 1, K), 6, ZETA, np.zeros(1), np.zeros((1, 3)))
    c[7, 0, 0, :] = 0.0
    c[7, 0, 0, 0] = 1.0
    c[7, 0, 0, 1] = -0.999 * e0[0, 0, 0, 0] / e0[1, 0, 0, 0]
    c[3] = 0.0  # E0 = 0: every scalar undefined
    mask = np.ones((102, 1, 1), bool)
    mask[101] = False
    c = np.concatenate([c, np.ones((1, 1, 1, K), np.float32)])  # outside the mask: stays 0
    dirs = np.tile(np.array([0.0, 0.6, 0.8], np.float32), (102, 1, 1, 1))
    dirs[10] = [0, 0, 0]
    dirs[11] = [np.nan, 1, 0]

    kept = tq.shore_microstructure(c, 6, ZETA, mask, dirs, units="mm", outlier_factor=None)
    assert np.isfinite(kept["rtop"][7, 0, 0]) and kept["rtop"][7, 0, 0] > 100 * np.nanmedian(kept["rtop"])
    rejected = tq.shore_microstructure(c, 6, ZETA, mask, dirs, units="mm")  # default factor 10
    for name in NAMES:
        k, r = kept[name][:, 0, 0], rejected[name][:, 0, 0]
        assert np.isnan(k[3]) and np.isnan(r[3]), name
        assert k[101] == 0 and r[101] == 0, name
        axial = name in ("rtap", "rtpp")
        assert np.isnan(k[10]) == axial and np.isnan(k[11]) == axial, name
        others = np.ones(101, bool)
        others[[3, 7, 10, 11]] = False
        np.testing.assert_array_equal(k[:101][others], r[:101][others], err_msg=name)
    assert np.isnan(rejected["rtop"][7, 0, 0])
    assert rejected["ng"][7, 0, 0] == kept["ng"][7, 0, 0]  # NG does not depend on E0

    um = tq.shore_microstructure(c, 6, ZETA, mask, dirs, outlier_factor=None)
    for name, per_mm in zip(NAMES, [1e-9, 1e-6, 1e-3, 1e6, 1e15, 1.0]):
        np.testing.assert_allclose(um[name], kept[name] * np.float32(per_mm), rtol=1e-6, err_msg=name)
    no_dirs = tq.shore_microstructure(c, 6, ZETA, mask)
    assert np.isnan(no_dirs["rtap"][mask]).all() and np.isnan(no_dirs["rtpp"][mask]).all()
    np.testing.assert_array_equal(no_dirs["rtop"], tq.shore_microstructure(c, 6, ZETA, mask, n_threads=2)["rtop"])


@pytest.mark.parametrize("args, kw, message", [
    ((np.zeros((2, 2, 1, 72), np.float32), 6, ZETA, np.ones((2, 1, 1), bool)), dict(units="nm"),
     "units must be 'um' or 'mm', got nm"),
    ((np.zeros((2, 2, 1, 72), np.float32), 6, ZETA, np.ones((2, 1, 1), bool)), {},
     "mask does not match the coefficient grid"),
    ((np.zeros((2, 2, 1, 73), np.float32), 6, ZETA, np.ones((2, 2, 1), bool)), {},
     "coefficients have 73 channels but a radial-order-6 SHORE basis has 72"),
    ((np.zeros((2, 2, 1, 73), np.float32), 2**32 - 1, ZETA, np.ones((2, 2, 1), bool)), {},
     "radial_order 4294967295 is too large (at most 12)"),
    ((np.zeros((2, 2, 1, 72), np.float32), 6, ZETA, np.ones((2, 2, 1), bool), np.zeros((2, 2, 1, 2), np.float32)), {},
     "directions must have shape [2, 2, 1, 3], got [2, 2, 1, 2]"),
    ((np.zeros((2, 2, 1, 72), np.float32), 6, ZETA, np.ones((2, 2, 1), bool), np.zeros((2, 1, 1, 3), np.float32)), {},
     "directions must have shape [2, 2, 1, 3], got [2, 1, 1, 3]"),
    ((np.zeros((2, 2, 1, 72), np.float32), 6, 0.0, np.ones((2, 2, 1), bool)), {},
     "zeta must be a positive number, got 0"),
    ((np.zeros((2, 2, 1, 72), np.float32), 6, ZETA, np.ones((2, 2, 1), bool)), dict(outlier_factor=float("nan")),
     "outlier_factor must be a positive number or None, got NaN"),
])
def test_argument_checks(args, kw, message):
    with pytest.raises(ValueError) as e:
        tq.shore_microstructure(*args, **kw)
    assert str(e.value) == message


def test_signature_and_kinds():
    assert tq.shore_microstructure.__text_signature__ == (
        "(coefficients, radial_order, zeta, mask, directions=None, *, units=\"um\", outlier_factor=..., "
        "n_threads=None)")
    c = np.zeros((1, 1, 1, 72), np.float32)
    m = np.ones((1, 1, 1), bool)
    with pytest.raises(TypeError, match="^argument 'directions': "):
        tq.shore_microstructure(c, 6, ZETA, m, np.zeros((1, 1, 1, 3)))
    with pytest.raises(TypeError, match="^argument 'outlier_factor': "):
        tq.shore_microstructure(c, 6, ZETA, m, outlier_factor="10")
    with pytest.raises(TypeError):
        tq.shore_microstructure(c, 6, ZETA)  # the mask is required



def test_any_layout_reads_alike_and_inputs_stay_unchanged():
    """The coefficients are read where they lie when C-ordered, else copied (the directions are
    copied): every layout gives the same bits, and the inputs are left as they were."""
    rng = np.random.default_rng(7)
    shape = (9, 8, 7)
    c = (0.05 * rng.normal(size=shape + (K,))).astype(np.float32)
    c[..., 0] = 1.0
    d = rng.normal(size=shape + (3,)).astype(np.float32)
    mask = rng.random(shape) < 0.8
    expect = tq.shore_microstructure(c, 6, ZETA, mask, d)
    wide = np.zeros(shape + (2 * K,), np.float32)
    wide[..., ::2] = c
    layouts = {
        "fortran": (np.asfortranarray(c), np.asfortranarray(d)),
        "strided": (wide[..., ::2], np.repeat(d, 2, axis=3)[..., ::2]),
        "read-only": (np.frombuffer(c.tobytes(), np.float32).reshape(c.shape), d),
    }
    for name, (cc, dd) in layouts.items():
        before = cc.copy()
        got = tq.shore_microstructure(cc, 6, ZETA, mask, dd)
        for key in NAMES:
            np.testing.assert_array_equal(got[key], expect[key], err_msg=f"{name}: {key}")
        np.testing.assert_array_equal(cc, before, err_msg=name)


def test_caller_buffer_is_held_only_during_the_call():
    """A buffer read in place stays exported for the call only, whether it succeeds or fails:
    releasing the caller's view afterwards would raise BufferError otherwise."""
    c = np.zeros((2, 2, 2, K), np.float32)
    c[..., 0] = 1.0
    raw = bytearray(c.tobytes())

    def call(mask):
        with memoryview(raw) as whole, whole.cast("B") as b, b.cast("f", c.shape) as f:
            return tq.shore_microstructure(f, 6, ZETA, mask)

    np.testing.assert_array_equal(call(np.ones((2, 2, 2), bool))["rtop"],
                                  tq.shore_microstructure(c, 6, ZETA, np.ones((2, 2, 2), bool))["rtop"])
    with pytest.raises(ValueError, match="mask does not match"):
        call(np.ones((2, 2, 1), bool))
    raw.extend(b"\0\0\0\0")  # no export left behind
