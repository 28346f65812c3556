"""Quality control: q-space partners, NDC and contrast ratio, slice outliers, the QC report."""
import inspect
import math

import numpy as np
import pytest

import _taloqen as tq

QC_SIGNATURES = {
    "qc_assess": "(data, bvals, bvecs, mask=None, *, b0_threshold=50.0, slice_axis=2, min_slice_voxels=100, "
                 "slice_smoothing_sigma=2.0, slice_threshold=2.5, n_threads=None)",
    "qc_neighboring_dwi_correlation": "(data, bvals, bvecs, mask=None, *, b0_threshold=50.0, n_threads=None)",
    "qc_dwi_contrast_ratio": "(data, bvals, bvecs, mask=None, *, b0_threshold=50.0, n_threads=None)",
    "qc_outlier_slices": "(data, mask=None, *, axis=2, min_voxels=100, smoothing_sigma=2.0, threshold=2.5, "
                         "n_threads=None)",
    "qc_columns": "()",
    "qc_neighbor_pairs": "(bvals, bvecs, *, b0_threshold=50.0)",
    "qc_contrast_pairs": "(bvals, bvecs, *, b0_threshold=50.0)",
}
REPORT_KEYS = ["dimensions", "dwi_contrast_ratio", "dwi_contrast_ratio_masked", "mask_voxels", "max_b",
               "n_b0_volumes", "n_dwi_volumes", "n_volumes", "ndc", "ndc_masked", "options", "outlier_slices",
               "warnings", "outlier_flags", "outlier_ratio"]


# ---- references -------------------------------------------------------------------------------

def qvectors(bvals, bvecs):
    b = np.where(bvals > 0, bvals, 0.0)  # NaN and negative b count as 0
    return np.sqrt(b)[:, None] * bvecs


def brute_neighbors(bvals, bvecs, thr=50.0):
    q, dwi = qvectors(bvals, bvecs), np.flatnonzero(bvals > thr)
    out = []
    for i in dwi:
        others = dwi[dwi != i]
        if len(others) == 0:
            continue
        d = np.minimum(np.linalg.norm(q[i] - q[others], axis=1), np.linalg.norm(q[i] + q[others], axis=1))
        out.append((int(i), int(others[np.argmin(d)])))  # argmin: first of equals
    return out


def brute_contrast(bvals, bvecs, thr=50.0):
    q, dwi = qvectors(bvals, bvecs), np.flatnonzero(bvals > thr)
    out = []
    for i in dwi:
        others = dwi[dwi != i]
        s = q[i] @ q[i]
        m = math.sqrt(s)
        with np.errstate(invalid="ignore", divide="ignore"):
            p = q[others] - ((q[others] @ q[i]) / s)[:, None] * q[i]
        pn = np.linalg.norm(p, axis=1)
        keep = pn > 1e-8 * max(m, 1.0)
        if not keep.any():
            continue
        c = (m / pn[keep])[:, None] * p[keep]
        d = np.linalg.norm(q[others][keep] - c, axis=1)
        out.append((int(i), int(others[keep][np.argmin(d)])))
    return out


def corrcoef(data, mask, a, b):
    sel = np.ones(data.shape[:3], bool) if mask is None else mask
    return np.corrcoef(data[..., a][sel].astype(np.float64), data[..., b][sel].astype(np.float64))[0, 1]


def reference_metrics(data, bvals, bvecs, mask):
    nb = brute_neighbors(bvals, bvecs)
    ndc = np.mean([corrcoef(data, mask, i, j) for i, j in nb])
    nb_of = dict(nb)
    triples = [(i, nb_of[i], k) for i, k in brute_contrast(bvals, bvecs) if i in nb_of]
    r_nb = np.mean([corrcoef(data, mask, i, j) for i, j, _ in triples])
    r_ct = np.mean([corrcoef(data, mask, i, k) for i, _, k in triples])
    return ndc, r_nb / r_ct


def reference_ratio(data, mask, axis, sigma, min_voxels):
    """Slice ratios from scipy's Gaussian smoothing ("reflect" repeats the edge sample)."""
    from scipy.ndimage import gaussian_filter1d

    sel = np.ones(data.shape[:3], bool) if mask is None else mask
    N, S = data.shape[3], data.shape[axis]
    ratio = np.full((N, S), np.nan)
    plane = [a for a in range(3) if a != axis]
    for v in range(N):
        img = data[..., v]
        if sigma > 0:
            for a in plane:  # float32 between passes, as stored
                img = gaussian_filter1d(img, sigma, axis=a, mode="reflect", truncate=4.0)
        img = np.moveaxis(img.astype(np.float64), axis, 0)
        m = np.moveaxis(sel, axis, 0)
        for s in range(1, S - 1):
            if m[s].sum() < max(min_voxels, 1):
                continue
            c, lo, hi = img[s][m[s]], img[s - 1][m[s]], img[s + 1][m[s]]
            t = np.sum(np.abs(hi - lo) * 0.5)
            if t > 0:
                ratio[v, s] = np.sum(np.abs(c - (lo + hi) * 0.5)) / t
    return ratio


# ---- fixtures ---------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def real_dwi():
    """dipy's bundled 6×10×10 series with 102 volumes on a q-space grid (ties galore)."""
    nib = pytest.importorskip("nibabel")
    from dipy.data import get_fnames

    img, fbval, fbvec = get_fnames(name="small_101D")
    data = np.asarray(nib.load(img).dataobj, dtype=np.float32)
    bvals = np.loadtxt(fbval)
    bvecs = np.loadtxt(fbvec).T
    return data, bvals, bvecs


@pytest.fixture(scope="module")
def three_shell_table():
    """dipy's bundled three-shell table."""
    pytest.importorskip("dipy")
    from dipy.data import get_3shell_gtab

    gtab = get_3shell_gtab()
    return np.asarray(gtab.bvals, float), np.asarray(gtab.bvecs, float)


def smooth_series(shape=(16, 14, 10), n=5, seed=0):
    x, y, z = np.meshgrid(*[np.arange(s) for s in shape], indexing="ij")
    rng = np.random.default_rng(seed)
    vols = [(100 + 10 * v) * (1.5 + np.sin(0.4 * x) * np.cos(0.3 * y)) * (1 + 0.05 * z)
            + 3 * rng.normal(size=shape) for v in range(n)]
    return np.stack(vols, axis=-1).astype(np.float32)


# ---- surface ----------------------------------------------------------------------------------

def test_signatures_docstrings_and_order():
    for name, sig in QC_SIGNATURES.items():
        f = getattr(tq, name)
        assert str(inspect.signature(f)) == sig, name
        assert f.__doc__ and f.__doc__.strip(), name
    names = [n for n in tq.__dict__ if not n.startswith("__")]
    table = ["version", "qc_assess", "qc_neighboring_dwi_correlation", "qc_dwi_contrast_ratio", "qc_outlier_slices",
             "qc_fixel_coherence", "qc_columns", "qc_neighbor_pairs", "qc_contrast_pairs", "dti_fit_restore"]
    present = [n for n in table if n in names]
    assert [n for n in names if n in present] == present


def test_columns():
    cols = tq.qc_columns()
    assert cols == tq.qc_columns() and len(cols) == 17
    assert [c["name"] for c in cols][:3] == ["dimension_x", "dimension_y", "dimension_z"]
    assert {c["name"] for c in cols if "Units" in c} == {"voxel_size_x", "voxel_size_y", "voxel_size_z", "max_b",
                                                         "fixel_chain_length"}
    for c in cols:
        assert list(c) == sorted(c) and set(c) <= {"Description", "LongName", "Units", "name"}
        assert all(isinstance(v, str) for v in c.values())
    ndc = cols[9]
    assert ndc["LongName"] == "Neighboring DWI correlation"
    assert ndc["Description"].endswith("(Yeh et al. 2019). Measures the same property as DSI Studio's "
                                       "`neighbor_corr` (qsiprep's name), computed differently.")
    assert cols[16]["Description"].startswith("Fiber chain length (over voxels in the top 10% of FA)")


# ---- q-space partners -------------------------------------------------------------------------

@pytest.mark.parametrize("table", ["real_dwi", "three_shell_table"])
def test_pairs_of_real_tables_match_brute_force(table, request):
    t = request.getfixturevalue(table)
    bvals, bvecs = t[-2], t[-1]
    nb = tq.qc_neighbor_pairs(bvals, bvecs)
    ct = tq.qc_contrast_pairs(bvals, bvecs)
    assert nb == brute_neighbors(bvals, bvecs)
    assert ct == brute_contrast(bvals, bvecs)
    assert len(nb) == np.count_nonzero(bvals > 50) and all(isinstance(i, int) for p in nb for i in p)


@pytest.mark.parametrize("bvals, bvecs, neighbors, contrast", [
    # antipodal neighbour; contrast partner perpendicular
    ([1000, 1000, 1000], [[1, 0, 0], [-1, 0, 0], [0, 1, 0]], [(0, 1), (1, 0), (2, 0)], [(0, 2), (1, 2), (2, 0)]),
    # same direction on shells far apart loses to a near direction on the same shell
    ([1000, 3000, 1000], [[1, 0, 0], [1, 0, 0], [0.95, 0.3, 0]], [(0, 2), (1, 0), (2, 0)], [(0, 2), (1, 2), (2, 0)]),
    # mirrored candidates: the lower index wins
    ([1000, 1000, 1000], [[1, 0, 0], [1, 0.05, 0], [1, -0.05, 0]], [(0, 1), (1, 0), (2, 0)],
     [(0, 1), (1, 2), (2, 1)]),
    # collinear table: neighbours but no contrast partner
    ([1000, 2000, 3000], [[0, 0, 1], [0, 0, -1], [0, 0, 1]], [(0, 1), (1, 2), (2, 1)], []),
    # b exactly at the threshold is b=0; one DWI has no partner
    ([50, 1000, 0], [[1, 0, 0], [0, 1, 0], [0, 0, 1]], [], []),
])
def test_pair_edge_cases(bvals, bvecs, neighbors, contrast):
    bvals, bvecs = np.array(bvals, float), np.array(bvecs, float)
    assert tq.qc_neighbor_pairs(bvals, bvecs) == neighbors
    assert tq.qc_contrast_pairs(bvals, bvecs) == contrast


# ---- correlation metrics ----------------------------------------------------------------------

def test_metrics_equal_numpy_corrcoef_on_real_data(real_dwi):
    data, bvals, bvecs = real_dwi
    mask = data[..., 0] > np.percentile(data[..., 0], 40)
    for m in (None, mask):
        ndc, cr = reference_metrics(data, bvals, bvecs, m)
        assert tq.qc_neighboring_dwi_correlation(data, bvals, bvecs, m) == pytest.approx(ndc, rel=1e-12)
        assert tq.qc_dwi_contrast_ratio(data, bvals, bvecs, m, n_threads=1) == pytest.approx(cr, rel=1e-12)
    rep = tq.qc_assess(data, bvals, bvecs, mask, n_threads=2)
    assert rep["ndc_masked"] == tq.qc_neighboring_dwi_correlation(data, bvals, bvecs, mask)
    assert rep["dwi_contrast_ratio"] == tq.qc_dwi_contrast_ratio(data, bvals, bvecs)


def test_metric_edge_cases():
    rng = np.random.default_rng(1)
    data = rng.random((4, 4, 3, 4), dtype=np.float32)
    bvals = np.array([0, 1000, 1000, 1000.0])
    bvecs = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1.0]])
    empty = np.zeros((4, 4, 3), bool)
    assert math.isnan(tq.qc_neighboring_dwi_correlation(data, bvals, bvecs, empty))
    assert math.isnan(tq.qc_dwi_contrast_ratio(data, bvals, bvecs, empty))
    full = np.ones((4, 4, 3), bool)  # a mask of every voxel sums exactly as no mask
    assert tq.qc_dwi_contrast_ratio(data, bvals, bvecs, full) == tq.qc_dwi_contrast_ratio(data, bvals, bvecs)
    one = np.array([0, 1000, 0, 50.0])
    assert tq.qc_neighbor_pairs(one, bvecs) == []
    assert tq.qc_neighboring_dwi_correlation(data, one, bvecs) is None
    assert tq.qc_dwi_contrast_ratio(data, one, bvecs) is None
    with pytest.raises(ValueError) as e:
        tq.qc_neighboring_dwi_correlation(data[..., :3], bvals, bvecs)
    assert str(e.value) == "data has 3 volumes but the gradient table has 4"
    with pytest.raises(ValueError, match=r"^dimension mismatch: mask shape \[3, 4, 4\] does not match data "
                                         r"spatial shape \[4, 4, 3\]$"):
        tq.qc_dwi_contrast_ratio(data, bvals, bvecs, np.ones((3, 4, 4), bool))
    with pytest.raises(ValueError, match=r"^bvecs must have shape \(N, 3\), got \[4, 4\]$"):
        tq.qc_contrast_pairs(bvals, np.zeros((4, 4)))
    with pytest.raises(TypeError, match="argument 'data'"):
        tq.qc_neighboring_dwi_correlation(data.astype(np.float64), bvals, bvecs)


def test_any_memory_layout_gives_the_same_results():
    """A C-order float32 series is read where it lies, any other layout is copied once: the results
    agree to the bit. The volume means gathered along the slice judgement's sweep (slices along z)
    equal those of the correlations' own sweep (slices along x or y, or no judgement at all)."""
    data = smooth_series(shape=(11, 9, 7), n=6, seed=2)
    bvals = np.array([0, 1000, 1000, 1000, 2000, 2000.0])
    bvecs = np.vstack([np.zeros(3), np.eye(3), [[0.6, 0.8, 0], [0, 0.6, 0.8]]])
    mask = data[..., 0] > np.median(data[..., 0])
    raw = np.zeros(data.nbytes + 1, np.uint8)
    raw[1:] = np.frombuffer(data.tobytes(), np.uint8)
    layouts = {
        "fortran": np.asfortranarray(data),
        "strided view": np.stack([data, -data], axis=-1)[..., 0],
        "misaligned, read-only": np.frombuffer(raw, np.float32, offset=1).reshape(data.shape),
        "read-only": np.frombuffer(data.tobytes(), np.float32).reshape(data.shape),
    }
    assert not layouts["misaligned, read-only"].flags.aligned

    def results(arr):
        rep = tq.qc_assess(arr, bvals, bvecs, mask, min_slice_voxels=1)
        rep["slices"] = tq.qc_outlier_slices(arr, mask, min_voxels=1)
        rep["ndc_alone"] = tq.qc_neighboring_dwi_correlation(arr, bvals, bvecs, mask)
        rep["cr_alone"] = tq.qc_dwi_contrast_ratio(arr, bvals, bvecs)
        return rep

    def assert_same(a, b, what):
        assert a.keys() == b.keys()
        for key in a:
            if isinstance(a[key], (np.ndarray, tuple)):
                np.testing.assert_array_equal(a[key], b[key], err_msg=f"{what}: {key}")
            else:
                assert a[key] == b[key], (what, key)

    want = results(data)
    for name, arr in layouts.items():
        np.testing.assert_array_equal(arr, data)
        assert_same(results(arr), want, name)
    for key, alone in [("ndc_masked", "ndc_alone"), ("dwi_contrast_ratio", "cr_alone")]:
        assert want[key] == want[alone]
    for axis in (0, 1):
        other = tq.qc_assess(data, bvals, bvecs, mask, slice_axis=axis, min_slice_voxels=1)
        for key in ("ndc", "ndc_masked", "dwi_contrast_ratio", "dwi_contrast_ratio_masked"):
            assert other[key] == want[key], (axis, key)
    unjudged = tq.qc_assess(data, bvals, bvecs, mask, min_slice_voxels=10**6)
    assert np.isnan(unjudged["outlier_ratio"]).all() and unjudged["ndc"] == want["ndc"]


# ---- slice outliers ---------------------------------------------------------------------------

@pytest.mark.parametrize("axis, sigma", [(2, 2.0), (0, 1.3), (1, 0.0), (2, 6.0)])
def test_slice_ratios_match_scipy_smoothing(axis, sigma):
    pytest.importorskip("scipy")
    data = smooth_series()
    mask = np.zeros(data.shape[:3], bool)
    mask[2:-2, 1:-1, :] = True
    mask[5, 5, 3] = False
    min_voxels = 20
    flags, ratio = tq.qc_outlier_slices(data, mask, axis=axis, min_voxels=min_voxels, smoothing_sigma=sigma)
    want = reference_ratio(data, mask, axis, sigma, min_voxels)
    assert ratio.dtype == np.float64 and flags.dtype == np.bool_ and ratio.shape == (5, data.shape[axis])
    np.testing.assert_array_equal(np.isnan(ratio), np.isnan(want))
    np.testing.assert_allclose(ratio, want, rtol=2e-5)
    np.testing.assert_array_equal(flags, ratio > 2.5)


def test_dropout_flagged_and_threshold_strict():
    data = smooth_series(shape=(24, 20, 12), n=4)
    data[:, :, 5, 2] = 0
    flags, ratio = tq.qc_outlier_slices(data, min_voxels=100)
    assert list(zip(*np.nonzero(flags))) == [(2, 5)]
    assert ratio[2, 5] > 10 and ratio[2, 4] < 1.5 and ratio[2, 6] < 1.5
    assert np.isnan(ratio[:, [0, -1]]).all()
    at = ratio[2, 5]
    assert not tq.qc_outlier_slices(data, threshold=at)[0][2, 5]
    assert tq.qc_outlier_slices(data, threshold=np.nextafter(at, 0))[0][2, 5]
    with pytest.raises(ValueError, match=r"^slice axis must be 0, 1 or 2, got 3$"):
        tq.qc_outlier_slices(data, axis=3)
    with pytest.raises(ValueError, match=r"^smoothing sigma must be ≥ 0, got -1$"):
        tq.qc_outlier_slices(data, smoothing_sigma=-1.0)
    with pytest.raises(OverflowError):
        tq.qc_outlier_slices(data, axis=-1)


# ---- the report -------------------------------------------------------------------------------

def test_assess_report_layout_and_warnings(real_dwi):
    data, bvals, bvecs = real_dwi
    rep = tq.qc_assess(data, bvals, bvecs, min_slice_voxels=10)
    assert list(rep) == REPORT_KEYS
    assert rep["dimensions"] == [6, 10, 10] and rep["n_volumes"] == 102
    assert rep["n_dwi_volumes"] + rep["n_b0_volumes"] == 102 and rep["n_b0_volumes"] == int((bvals <= 50).sum())
    assert rep["max_b"] == bvals.max()
    assert rep["mask_voxels"] is None and rep["ndc_masked"] is None and rep["dwi_contrast_ratio_masked"] is None
    assert rep["options"] == {"b0_threshold": 50.0, "outlier_slices": {"axis": 2, "min_voxels": 10,
                                                                       "smoothing_sigma": 2.0, "threshold": 2.5}}
    assert rep["outlier_slices"]["options"] == rep["options"]["outlier_slices"]
    flagged = [list(p) for p in zip(*np.nonzero(rep["outlier_flags"]))]
    assert rep["outlier_slices"]["flagged"] == flagged
    assert rep["outlier_flags"].shape == rep["outlier_ratio"].shape == (102, 10)

    # An all-false mask: masked metrics NaN → None, both warnings judge them.
    empty = tq.qc_assess(data, bvals, bvecs, np.zeros(data.shape[:3], bool))
    assert empty["mask_voxels"] == 0 and empty["ndc_masked"] is None and empty["dwi_contrast_ratio_masked"] is None
    assert empty["warnings"] == [
        "neighboring DWI correlation NaN is below 0.4 (Yeh et al. 2019 low-quality threshold)",
        "DWI contrast ratio NaN is below 1.1 (conventionally poor)"]

    # Pure noise correlates with nothing: the unmasked NDC warning, three decimals.
    noise = np.random.default_rng(3).random(data.shape, dtype=np.float32)
    bad = tq.qc_assess(noise, bvals, bvecs)
    assert bad["warnings"][0] == (f"neighboring DWI correlation {bad['ndc']:.3f} is below 0.4 "
                                  "(Yeh et al. 2019 low-quality threshold)")

    b0 = tq.qc_assess(data[..., :3], np.zeros(3), np.zeros((3, 3)))
    assert b0["n_dwi_volumes"] == 0 and b0["ndc"] is None and b0["dwi_contrast_ratio"] is None
    assert b0["warnings"] == [] and b0["max_b"] == 0.0


def test_assess_errors_and_threads(real_dwi):
    data, bvals, bvecs = real_dwi
    with pytest.raises(ValueError) as e:
        tq.qc_assess(data, bvals[:-1], bvecs[:-1])
    assert str(e.value) == "data has 102 volumes but the gradient table has 101"
    with pytest.raises(ValueError, match=r"^dimension mismatch: mask shape \[10, 10, 6\]"):
        tq.qc_assess(data, bvals, bvecs, np.ones((10, 10, 6), bool))
    with pytest.raises(ValueError, match=r"^smoothing sigma must be ≥ 0, got NaN$"):
        tq.qc_assess(data, bvals, bvecs, slice_smoothing_sigma=float("nan"))
    mask = data[..., 0] > np.median(data[..., 0])
    runs = [tq.qc_assess(data, bvals, bvecs, mask, min_slice_voxels=5, n_threads=n) for n in (1, 2, None)]
    for other in runs[1:]:
        for key in REPORT_KEYS:
            if isinstance(runs[0][key], np.ndarray):
                np.testing.assert_array_equal(runs[0][key], other[key])
            else:
                assert runs[0][key] == other[key], key
