"""SHORE export to KVF: a crossing phantom synthesised by dipy (known fibres) fitted, exported on
an oblique, flipped grid and read back by the independent reader; QA normalisation, GFA and
anisotropic power against NumPy on the same ODF samples; the argument checks in their order."""
import numpy as np
import pytest

import _taloqen as tq
import kvf_reader
import kvf_testing as kt
from conftest import unit_directions

nib = pytest.importorskip("nibabel")
dipy_gradients = pytest.importorskip("dipy.core.gradients")
from dipy.reconst.shm import real_sh_tournier  # noqa: E402
from dipy.sims.voxel import multi_tensor  # noqa: E402

EVALS = np.array([[1.7e-3, 3e-4, 3e-4]] * 2)
# World-frame fibre pairs (θ, φ in degrees) of the phantom voxels; None: a single fibre.
FIBRES = [
    [(90.0, 0.0), (90.0, 90.0)],
    [(90.0, 30.0), (30.0, 0.0)],
    [(60.0, 120.0), (60.0, 120.0)],
    [(20.0, 200.0), (90.0, 45.0)],
]
RADIAL_ORDER, ZETA = 6, 700.0


def unit(theta, phi):
    t, p = np.deg2rad(theta), np.deg2rad(phi)
    return np.array([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)])


def oblique_flipped_affine():
    """Axes permuted and flipped, rotated 20° about z, anisotropic voxels, shifted origin."""
    c, s = np.cos(np.deg2rad(20)), np.sin(np.deg2rad(20))
    rot = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
    perm = np.array([[0, -1, 0], [0, 0, 1], [1, 0, 0]], float)  # i → z, j → −x, k → y
    a = np.eye(4)
    a[:3, :3] = rot @ perm @ np.diag([2.0, 1.5, 2.5])
    a[:3, 3] = [10.0, -4.0, 7.0]
    return a


@pytest.fixture(scope="module")
def phantom():
    bvals = np.r_[np.zeros(6), np.full(40, 1000.0), np.full(40, 2000.0), np.full(40, 3000.0)]
    bvecs = np.vstack([np.zeros((6, 3)), unit_directions(40, 21), unit_directions(40, 22), unit_directions(40, 23)])
    gtab = dipy_gradients.gradient_table(bvals, bvecs=bvecs, b0_threshold=50)
    shape = (3, 2, 2)
    data = np.zeros(shape + (len(bvals),), np.float32)
    voxels = [(0, 0, 0), (1, 0, 1), (2, 1, 0), (0, 1, 1)]
    for v, angles in zip(voxels, FIBRES):
        data[v], _ = multi_tensor(gtab, EVALS, S0=100.0, angles=angles, fractions=[50, 50], snr=None)
    mask = np.zeros(shape, bool)
    for v in voxels:
        mask[v] = True
    mask[1, 1, 1] = True  # inside the mask with an all-zero signal
    coeffs = tq.shore_fit(data, bvals, bvecs, mask, regularization="l2", radial_order=RADIAL_ORDER,
                          zeta=ZETA)["coefficients"]
    ident = np.zeros(shape, np.float32)
    for n, v in enumerate(voxels):
        ident[v] = n + 1
    return coeffs, mask, ident, voxels


def canonical(volume, affine):
    """The volume and affine as nibabel puts them on the closest canonical (RAS+) grid."""
    img = nib.Nifti1Image(np.asarray(volume), affine)
    can = nib.as_closest_canonical(img)
    return np.asarray(can.dataobj), can.affine


def tournier_amplitudes(sh, dirs):
    """Clamped ODF amplitudes of Tournier SH rows at `dirs`, by dipy's basis."""
    lmax = int(round((np.sqrt(8 * sh.shape[-1] + 1) - 3) / 2))
    theta = np.arccos(np.clip(dirs[:, 2], -1, 1))
    phi = np.arctan2(dirs[:, 1], dirs[:, 0])
    B, _, _ = real_sh_tournier(lmax, theta, phi, legacy=False)
    return np.maximum(sh.astype(np.float64) @ B.T, 0.0)


@pytest.fixture(scope="module")
def exported(phantom, tmp_path_factory):
    coeffs, mask, ident, _ = phantom
    path = tmp_path_factory.mktemp("export") / "phantom.kvf"
    affine = oblique_flipped_affine()
    tq.shore_export(str(path), coeffs, affine, RADIAL_ORDER, ZETA, mask, dpvs={"ident": ident})
    return kvf_reader.load(str(path)), affine


def test_header_grid_and_mask_are_the_canonical_ones(exported, phantom):
    d, affine = exported
    h = d["header"]
    can_mask, can_affine = canonical(phantom[1].astype(np.uint8), affine)
    np.testing.assert_allclose(np.array(h["VOXEL_TO_RASMM"]), can_affine, atol=1e-12)
    assert h["DIMENSIONS"] == list(can_mask.shape)
    np.testing.assert_array_equal(d["mask"], can_mask.astype(bool))
    assert (h["SH_ORDER"], h["SH_BASIS"], h["CANONICAL_DENSE_REPRESENTATION"]) == (6, "tournier07", "sh")
    for absent in ("SH_FULL_BASIS", "SH_LEGACY", "SPHERE_ID", "ODF_SAMPLE_DOMAIN"):
        assert absent not in h
    assert h["NB_VOXELS"] == 5 and d["sh"]["coefficients"].shape == (5, 28)
    # The caller's map follows the voxels through the reorientation.
    can_ident, _ = canonical(phantom[2], affine)
    np.testing.assert_array_equal(d["dpv"]["ident"], can_ident[can_mask.astype(bool)])
    assert set(d["dpv"]) == {"ident", "anisotropic_power", "gfa", "rtop", "rtap", "rtpp", "msd", "qiv", "ng"}
    assert set(d["dpf"]) == {"qa", "amplitude", "dispersion"}


def test_peaks_lie_within_five_degrees_of_the_true_fibres(exported):
    d, _ = exported
    ident, off, dirs = d["dpv"]["ident"], d["offsets"], d["directions"]
    np.testing.assert_allclose(np.linalg.norm(dirs, axis=1), 1.0, atol=1e-5)
    for row, n in enumerate(ident.astype(int)):
        found = dirs[off[row]:off[row + 1]]
        if n == 0:
            assert len(found) == 0  # the all-zero voxel
            continue
        truth = {tuple(unit(*a)) for a in FIBRES[n - 1]}
        assert len(found) == len(truth), (n, found)
        for t in truth:
            best = np.max(np.abs(found @ np.array(t)))
            assert np.degrees(np.arccos(min(best, 1.0))) < 5.0, (n, t, found)


def test_sh_qa_gfa_and_power_match_numpy_on_the_odf8_samples(exported, phantom):
    d, affine = exported
    hemi = kt.odf8_vertices()[:321].astype(np.float64)
    sh = d["sh"]["coefficients"]
    # The stored SH are the projected ODF divided by the largest voxel QA on the hemisphere.
    raw = tq.shore_odf_sh(phantom[0], RADIAL_ORDER, ZETA, 6, phantom[1])
    can_raw, _ = canonical(raw, affine)
    raw_rows = can_raw[d["mask"]]
    a_raw = tournier_amplitudes(raw_rows, hemi)
    G = np.max(a_raw.max(1) - a_raw.min(1))
    np.testing.assert_allclose(sh, raw_rows / G, rtol=1e-4, atol=1e-6)
    a = tournier_amplitudes(sh, hemi)
    assert np.max(a.max(1) - a.min(1)) == pytest.approx(1.0, abs=1e-5)

    s1, s2 = a.sum(1), (a ** 2).sum(1)
    with np.errstate(invalid="ignore", divide="ignore"):
        g = np.where(s2 > 0, 321 / 320 * (s2 - s1 ** 2 / 321) / s2, 0.0)
    np.testing.assert_allclose(d["dpv"]["gfa"], np.sqrt(np.maximum(g, 0)), atol=1e-5)

    p = sum((sh[:, l * (l - 1) // 2:(l + 1) * (l + 2) // 2].astype(np.float64) ** 2).sum(1) / (2 * l + 1)
            for l in (2, 4, 6))
    with np.errstate(divide="ignore"):
        ap = np.where(p > 0, np.maximum(np.log(p) - np.log(1e-5), 0), 0)
    np.testing.assert_allclose(d["dpv"]["anisotropic_power"], ap, rtol=1e-4, atol=1e-5)

    # QA per fixel: peak amplitude over the voxel's minimum, scaled so that the largest is 1.
    off, amp, qa = d["offsets"], d["dpf"]["amplitude"], d["dpf"]["qa"]
    lo = np.repeat(a.min(1), np.diff(off))
    expect = np.maximum(amp - lo, 0)
    np.testing.assert_allclose(qa, expect / expect.max(), atol=1e-4)
    assert qa.max() == pytest.approx(1.0)
    assert np.all(d["dpf"]["dispersion"] > 0)


def test_microstructure_maps_and_statistics_are_embedded(exported, phantom):
    d, affine = exported
    ref = tq.shore_microstructure(phantom[0], RADIAL_ORDER, ZETA, phantom[1])
    for name, vol in ref.items():
        can, _ = canonical(vol, affine)
        np.testing.assert_allclose(d["dpv"][name], can[d["mask"]], rtol=1e-5, equal_nan=True)
    h = d["header"]
    disp = h["taloqen_microstructure_display"]
    assert disp["n_voxels"] == 5 and list(disp["scalars"]) == sorted(disp["scalars"])
    rtop = d["dpv"]["rtop"][np.isfinite(d["dpv"]["rtop"])]
    assert disp["scalars"]["rtop"]["max"] == pytest.approx(rtop.max(), rel=1e-6)
    assert disp["scalars"]["rtap"]["max"] is None  # no fibre directions: RTAP undefined
    out = h["taloqen_microstructure_outliers"]
    assert out["p99_factor"] == 10.0 and set(out["scalars"]["msd"]) == {
        "finite_count_before", "p99", "rejected_count", "threshold"}


def test_options_shape_the_dataset(phantom, tmp_path):
    coeffs, mask, _, _ = phantom
    cases = [
        (dict(peaks=False), lambda d: not d["dpf"] and "gfa" not in d["dpv"] and not d["offsets"].any()
         and "anisotropic_power" in d["dpv"]),
        (dict(anisotropic_power=False, microstructure=False),
         lambda d: "anisotropic_power" not in d["dpv"] and "rtop" not in d["dpv"]
         and "taloqen_microstructure_display" not in d["header"]),
        (dict(outlier_factor=None), lambda d: "taloqen_microstructure_outliers" not in d["header"]),
        (dict(field_name="fod", lmax=4), lambda d: d["sh"]["fod"].shape == (5, 15) and d["header"]["SH_ORDER"] == 4),
        (dict(npeaks=1), lambda d: np.diff(d["offsets"]).max() == 1),
    ]
    for i, (kwargs, check) in enumerate(cases):
        out = tmp_path / f"o{i}.kvf"
        tq.shore_export(out, coeffs, np.eye(4), RADIAL_ORDER, ZETA, mask, **kwargs)
        assert check(kvf_reader.load(str(out))), kwargs


def test_unnormalised_and_auto_masked_export(phantom, tmp_path):
    coeffs, mask, _, _ = phantom
    out = tmp_path / "o.kvf"
    tq.shore_export(out, coeffs, np.eye(4), RADIAL_ORDER, ZETA, global_normalize=False, n_threads=1)
    d = kvf_reader.load(str(out))
    # Without a mask the voxels with a non-zero coefficient are taken (the all-zero one is not).
    np.testing.assert_array_equal(d["mask"], np.any(coeffs != 0, axis=-1))
    raw = tq.shore_odf_sh(coeffs, RADIAL_ORDER, ZETA, 6)
    np.testing.assert_allclose(d["sh"]["coefficients"], raw[d["mask"]], rtol=1e-5, atol=1e-7)


def test_results_do_not_depend_on_the_thread_count(phantom, tmp_path):
    coeffs = np.tile(phantom[0], (40, 30, 1, 1))  # more voxels than one parallel block
    outs = []
    for n in (1, 2, 3):
        p = tmp_path / f"t{n}.kvf"
        tq.shore_export(p, coeffs, np.eye(4), RADIAL_ORDER, ZETA, n_threads=n, microstructure=False)
        outs.append(kvf_reader.load(str(p)))
    for d in outs[1:]:
        for m in ("sh", "dpv", "dpf"):
            for k in outs[0][m]:
                np.testing.assert_array_equal(d[m][k], outs[0][m][k])
        np.testing.assert_array_equal(d["directions"], outs[0]["directions"])


def test_empty_mask_gives_a_valid_empty_dataset(phantom, tmp_path):
    coeffs = phantom[0]
    out = tmp_path / "empty.kvf"
    tq.shore_export(out, coeffs, np.eye(4), RADIAL_ORDER, ZETA, np.zeros(coeffs.shape[:3], bool))
    d = kvf_reader.load(str(out))
    assert d["header"]["NB_VOXELS"] == 0 and d["header"]["NB_PEAKS"] == 0
    assert d["sh"]["coefficients"].shape == (0, 28)


K6 = 72


def test_published_signatures_and_docstrings():
    assert tq.shore_export.__text_signature__ == (
        '(path, coefficients, affine, radial_order, zeta, mask=None, *, format=None, fixel_container="nifti", '
        'lmax=None, dpvs=None, peaks=True, npeaks=5, peak_relative_threshold=0.5, peak_min_separation_deg=25.0, '
        'global_normalize=True, anisotropic_power=True, microstructure=True, units="um", outlier_factor=..., '
        'field_name=..., overwrite=False, n_threads=None)')
    assert tq.shore_export.__doc__ == ("Write SHORE-derived ODFs, peaks and scalars (canonical RAS+) in any\n"
                                       "supported format: KVF, DSI Studio, dipy PAM5 or MRtrix3.")
    assert tq.ss3t_export.__text_signature__ == (
        '(path, affine, mask, wm, gm, csf, lmax_wm, wm_response, gm_response, csf_response, *, format=None, '
        'fixel_container="nifti", overwrite=False)')
    assert tq.ss3t_export.__doc__ == ("Write SS3T tissue maps (WM FOD SH, GM/CSF, WM peaks) in any supported\n"
                                      "format: KVF, DSI Studio, dipy PAM5 or MRtrix3.")


@pytest.mark.parametrize("call, message", [
    (dict(path="x.kvf", fixel_container="MIF"), "fixel_container must be 'nifti' or 'mif', got \"MIF\""),
    (dict(path="x.kvf", format="KVF-archive"), "unknown output format \"KVF-archive\"; expected one of"),
    (dict(path="out_dir"), "cannot infer the output format from \"out_dir\"; use a .kvf"),
    (dict(path="x.zip"), "cannot infer the output format from \"x.zip\""),
    (dict(path="x.kvf", affine=np.eye(3)), "affine must be 4x4, got [3, 3]"),
    (dict(path="x.kvf", units="nm", microstructure=False), "units must be 'um' or 'mm', got \"nm\""),
    (dict(path="x.kvf", lmax=7), "lmax must be even, got 7"),
    (dict(path="x.kvf", lmax=8), "lmax 8 exceeds radial_order 6; the SHORE basis has no ℓ > radial_order blocks"),
    (dict(path="x.kvf", radial_order=4), "coefficients have 72 channels, but SHORE(radial_order=4, ζ=700) expects 29"),
    (dict(path="x.kvf", mask=np.ones((2, 2, 3), bool)),
     "mask canonical shape [2, 2, 3] does not match coefficient spatial shape [2, 2, 2]"),
    (dict(path="x.kvf", dpvs={"bad": np.zeros((2, 2, 3), np.float32)}),
     "diagnostic DPV \"bad\" shape [2, 2, 3] does not match coefficient spatial shape [2, 2, 2]"),
    (dict(path="x.kvf", dpvs={"../escape": np.zeros((2, 2, 2), np.float32)}), "diagnostic DPV \"../escape\""),
    (dict(path="x.kvf", field_name="sh/x"), "field_name \"sh/x\""),
])
def test_argument_checks_in_order(call, message, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    args = dict(coefficients=np.zeros((2, 2, 2, K6), np.float32), affine=np.eye(4), radial_order=6, zeta=700.0)
    args.update(call)
    with pytest.raises(ValueError) as e:
        tq.shore_export(**args)
    assert str(e.value).startswith(message), str(e.value)
    assert list(tmp_path.iterdir()) == []  # nothing written, no temporary left


@pytest.mark.parametrize("kwargs, exc", [
    (dict(coefficients=np.zeros((2, 2, 2, K6))), TypeError),  # float64 coefficients
    (dict(dpvs={"m": np.zeros((2, 2), np.float32)}), TypeError),
    (dict(dpvs={1: np.zeros((2, 2, 2), np.float32)}), TypeError),
    (dict(npeaks=-1), OverflowError),
    (dict(path=3), TypeError),
    (dict(path="a\0b.kvf"), ValueError),
])
def test_argument_conversion_failures(kwargs, exc, tmp_path):
    args = dict(path=str(tmp_path / "x.kvf"), coefficients=np.zeros((2, 2, 2, K6), np.float32), affine=np.eye(4),
                radial_order=6, zeta=700.0)
    args.update(kwargs)
    with pytest.raises(exc):
        tq.shore_export(**args)
