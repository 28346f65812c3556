"""The tq-* tools end to end in subprocesses, on phantom files with an oblique affine and
anisotropic voxels: their outputs equal direct engine calls on the same arrays, peaks point along
the world fibre directions, and bad input ends with one line and nothing written."""
import json
import shutil
import subprocess

import numpy as np
import pytest

import _taloqen as tq
import mt_phantom as mp
import pkg_files as pf
from taloqen import io
from taloqen.figures import fod_peak

MS_BVALS = np.r_[np.zeros(3), np.full(20, 1000.0), np.full(20, 2500.0)]
MS_BVECS = np.r_[np.zeros((3, 3)), mp.hemisphere(20), mp.hemisphere(20) @ np.roll(np.eye(3), 1, axis=0)]
DROPPED = (10, 3)  # volume, slice of the QC phantom's signal dropout


def direct_inputs(paths):
    """The arrays a user would pass to the engine directly: nibabel's data, world bvecs."""
    dwi, bvals, bvecs = paths
    img = pf.nib.load(dwi)
    g = io.fsl_to_world(np.loadtxt(bvecs).T, img.affine)
    return np.ascontiguousarray(img.get_fdata(dtype=np.float32)), np.loadtxt(bvals), g, img.affine


@pytest.fixture(scope="module")
def multishell(tmp_path_factory):
    data = pf.tensor_phantom((7, 6, 5), MS_BVALS, MS_BVECS)
    return pf.write_series(tmp_path_factory.mktemp("ms"), data, MS_BVALS, MS_BVECS, pf.oblique_affine())


@pytest.fixture(scope="module")
def single_shell(tmp_path_factory):
    data, bvals, bvecs, mask, truth = mp.phantom(shape=(14, 14, 8))
    paths = pf.write_series(tmp_path_factory.mktemp("ss"), data, bvals, bvecs, pf.oblique_affine(flip=True))
    return paths, truth


@pytest.fixture(scope="module")
def qc_series(tmp_path_factory):
    data = pf.tensor_phantom((12, 12, 6), MS_BVALS, MS_BVECS)
    data[:, :, DROPPED[1], DROPPED[0]] *= 0.4
    return pf.write_series(tmp_path_factory.mktemp("qc"), data, MS_BVALS, MS_BVECS, pf.oblique_affine())


def ok(r):
    assert r.returncode == 0, r.stderr
    return r


def mrinfo_size(path):
    if shutil.which("mrinfo") is None:
        return None
    return [int(v) for v in subprocess.run(["mrinfo", "-size", path], capture_output=True, text=True,
                                           check=True).stdout.split()]


def test_shore_outputs_equal_the_engine(multishell, tmp_path):
    out = tmp_path / "shore"
    r = ok(pf.run("tq-shore", *multishell, "-o", out, "--nthreads", "2", "--quiet"))
    assert r.stderr == "" and "tq-shore summary" in r.stdout
    data, bvals, bvecs, affine = direct_inputs(multishell)
    mask = tq.b0_mask(data, bvals)
    fit = tq.shore_fit(data, bvals, bvecs, mask, bvec_frame="world-ras", n_threads=1)
    coef = fit["coefficients"]
    np.testing.assert_array_equal(pf.load(out / "coefficients.nii.gz"), coef)
    np.testing.assert_array_equal(pf.load(out / "odf_sh.nii.gz"), tq.shore_odf_sh(coef, 6, 700.0, 6, mask))
    micro = tq.shore_microstructure(coef, 6, 700.0, mask)
    for k in ("rtop", "msd", "ng"):
        np.testing.assert_array_equal(pf.load(out / f"{k}.nii.gz"), micro[k])
    np.testing.assert_allclose(pf.nib.load(out / "coefficients.nii.gz").affine, affine, atol=1e-6)
    side = json.loads((out / "sidecar.json").read_text())
    assert side["bvec_frame"] == "world-ras" and side["dwi_shells"] == [1000, 2500]
    assert mrinfo_size(out / "odf_sh.nii.gz") in (None, [7, 6, 5, 28])


def test_shore_single_shell_needs_the_flag(multishell, tmp_path):
    dwi, bvals, bvecs = multishell
    keep = MS_BVALS < 2000
    sub = pf.write_series(tmp_path / "in", pf.load(dwi)[..., keep], MS_BVALS[keep], MS_BVECS[keep],
                          pf.oblique_affine())
    r = pf.run("tq-shore", *sub, "-o", tmp_path / "a")
    assert r.returncode == 1 and "Traceback" not in r.stderr
    last = r.stderr.strip().splitlines()[-1]
    assert last.startswith("tq-shore: error: fit error: 3D-SHORE needs") and "--allow-single-shell" in last
    assert not (tmp_path / "a").exists()
    r = ok(pf.run("tq-shore", *sub, "-o", tmp_path / "b", "--allow-single-shell", "--quiet"))
    assert "warning: the data have a single shell (b = 1000 s/mm²)" in r.stdout
    assert (tmp_path / "b" / "odf_sh.nii.gz").exists() and not (tmp_path / "b" / "rtop.nii.gz").exists()


@pytest.fixture(scope="module")
def ss3t_run(single_shell, tmp_path_factory):
    paths, truth = single_shell
    out = tmp_path_factory.mktemp("ss3t") / "out"
    export = ("--export", "ss3t.pam5") if hasattr(tq, "ss3t_export") else ()
    r = ok(pf.run("tq-ss3t-full", *paths, "-o", out, "--sfwm", "5", "--nthreads", "2", *export))
    return paths, truth, out, r


def test_ss3t_full_equals_the_engine_chain(ss3t_run):
    paths, truth, out, r = ss3t_run
    assert "tq-ss3t-full: tensor, responses, SS3T-CSD and normalisation ..." in r.stderr
    data, bvals, bvecs, affine = direct_inputs(paths)
    mask = tq.b0_mask(data, bvals)
    dti = tq.dti_fit_restore(data, bvals, bvecs, mask)
    resp = tq.estimate_responses(data, bvals, bvecs, mask, dti, sfwm_pct=5.0)
    fit = tq.ss3t_fit(data, bvals, bvecs, mask, resp["wm"], resp["gm"], resp["csf"])
    wm, gm, csf, _ = tq.mtnormalise(fit["wm"], fit["gm"], fit["csf"], mask)
    np.testing.assert_array_equal(pf.load(out / "wm_fod.nii.gz"), wm)
    np.testing.assert_array_equal(pf.load(out / "gm.nii.gz"), gm)
    np.testing.assert_array_equal(pf.load(out / "csf.nii.gz"), csf)
    for t in ("wm", "gm", "csf"):
        assert (out / f"{t}_response.txt").read_text() == tq.response_to_text(*resp[t])
    assert mrinfo_size(out / "wm_fod.nii.gz") in (None, [14, 14, 8, 45])


def test_ss3t_peaks_point_along_the_world_fibres(ss3t_run):
    paths, truth, out, _ = ss3t_run
    sel = truth["label"] == mp.WM
    peaks = fod_peak(pf.load(out / "wm_fod.nii.gz"), 8, sel)[sel]
    peaks /= np.linalg.norm(peaks, axis=1)[:, None]
    # The phantom's fibre directions are image-axis directions in FSL's convention (det < 0 here).
    world = pf.oblique_affine(flip=True)[:3, :3] / [1.5, 2.0, 2.5]
    u = truth["dirs"][sel][:, 0] @ world.T
    angle = np.degrees(np.arccos(np.clip(np.abs(np.sum(peaks * u, axis=1)), 0, 1)))
    assert np.median(angle) < 3 and angle.max() < 6
    png = out / "montage.png"
    if png.exists():  # drawn when matplotlib is installed
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    if hasattr(tq, "ss3t_export"):  # exported with --export by the fixture
        truth_world = np.zeros(sel.shape + (3,))
        truth_world[sel] = u
        pam_world = pam_peaks_in_world(out / "ss3t.pam5")
        ornt = pf.nib.orientations.io_orientation(pf.oblique_affine(flip=True))
        sel_c = pf.nib.orientations.apply_orientation(sel, ornt)
        u_c = pf.nib.orientations.apply_orientation(truth_world, ornt)[sel_c]
        angle = np.degrees(np.arccos(np.clip(np.abs(np.sum(pam_world[sel_c] * u_c, axis=1)), 0, 1)))
        assert np.median(angle) < 6 and angle.max() < 10  # the export sphere's vertices are ~10° apart


def pam_peaks_in_world(path):
    """First peak per voxel of a PAM5 file, turned from its voxel axes into world RAS."""
    from dipy.io.peaks import load_pam

    pam = load_pam(str(path))
    rot = pam.affine[:3, :3] / np.linalg.norm(pam.affine[:3, :3], axis=0)
    d = pam.peak_dirs[..., 0, :] @ rot.T
    return d / np.maximum(np.linalg.norm(d, axis=-1, keepdims=True), 1e-12)


def test_response_text_files(ss3t_run, tmp_path):
    paths, _, ss3t_out, _ = ss3t_run
    ok(pf.run("tq-response", *paths, "-o", tmp_path / "r", "--sfwm", "5", "--quiet"))
    for t in ("wm", "gm", "csf"):
        text = (tmp_path / "r" / f"{t}.txt").read_text()
        assert text == (ss3t_out / f"{t}_response.txt").read_text()
        coeffs, lmax = tq.response_from_text(text)
        assert lmax == (8 if t == "wm" else 0) and coeffs.shape[0] == 2  # b=0 and b=3000 rows
        assert pf.load(tmp_path / "r" / f"{t}_mask.nii.gz").any()


def test_qc_report_and_picture(qc_series, tmp_path):
    out = tmp_path / "qc"
    ok(pf.run("tq-qc", *qc_series, "-o", out, "--quiet"))
    data, bvals, bvecs, _ = direct_inputs(qc_series)
    direct = tq.qc_assess(data, bvals, bvecs, tq.b0_mask(data, bvals))
    rep = json.loads((out / "qc.json").read_text())
    assert rep["outlier_slices"]["flagged"] == direct["outlier_slices"]["flagged"] == [list(DROPPED)]
    assert rep["ndc_masked"] == direct["ndc_masked"]
    assert np.array_equal(np.array(rep["outlier_flags"]), direct["outlier_flags"])
    png = out / "qc.png"
    if not png.exists():
        pytest.skip("matplotlib is not installed")
    from PIL import Image

    img = Image.open(png)
    assert img.format == "PNG" and img.info["Description"] == "flagged: %d:%d" % DROPPED
    rgb = np.asarray(img.convert("RGB")).astype(int)
    top = rgb[: rgb.shape[0] // 2]
    red = (top[..., 0] > 240) & (top[..., 1] < 30) & (top[..., 2] < 30)  # the box around the flagged cell
    assert red.sum() > 20


def test_bad_input_at_the_shell(qc_series, tmp_path):
    dwi, bvals, bvecs = qc_series
    np.savetxt(tmp_path / "short_bvals", MS_BVALS[None, :-1])
    np.savetxt(tmp_path / "short_bvecs", MS_BVECS[:-1].T)
    pf.nib.Nifti1Image(np.ones((12, 12, 6, 2), np.uint8), pf.oblique_affine()).to_filename(tmp_path / "m4.nii.gz")
    existing = tmp_path / "existing"
    existing.mkdir()
    (existing / "keep.txt").write_text("mine")
    out = tmp_path / "out"
    cases = [
        ((tmp_path / "none.nii.gz", bvals, bvecs, "-o", out), 2, "does not exist"),
        ((dwi, tmp_path / "short_bvals", bvecs, "-o", out), 2, "bvals has 42 entries but the DWI has 43 volumes"),
        ((dwi, bvals, tmp_path / "short_bvecs", "-o", out), 2, "bvecs has 42 directions but the DWI has 43"),
        ((dwi, bvals, bvecs, "--mask", tmp_path / "m4.nii.gz", "-o", out), 2, "must be 3-D"),
        ((dwi, bvals, bvecs, "-o", existing), 1, "exists (use --force to overwrite)"),
        ((dwi, bvals, bvecs, "-o", tmp_path / "no" / "out"), 2, "output folder"),
    ]
    before = sorted(p.name for p in tmp_path.iterdir())
    for args, status, msg in cases:
        r = pf.run("tq-qc", *args)
        lines = r.stderr.strip().splitlines()
        assert r.returncode == status and len(lines) == 1 and msg in lines[0], r.stderr
        assert lines[0].startswith("tq-qc: error: ") and r.stdout == ""
        assert sorted(p.name for p in tmp_path.iterdir()) == before  # nothing written, no temporaries
    assert [p.name for p in existing.iterdir()] == ["keep.txt"]
    ok(pf.run("tq-qc", dwi, bvals, bvecs, "-o", existing, "--force", "--quiet", "--no-figure"))
    assert sorted(p.name for p in existing.iterdir()) == ["fa.nii.gz", "qc.json"]


def tract_phantom(bvecs_image, shape=(20, 6, 5)):
    """A straight tract along the grid's first axis: a high-FA core (y 2–3, z 1–2) inside a
    less anisotropic sheath with the same fibre direction."""
    u = np.array([1.0, 0.15, 0.05])
    u /= np.linalg.norm(u)
    data = np.empty(shape + (len(MS_BVALS),))
    for idx in np.ndindex(shape):
        core = idx[1] in (2, 3) and idx[2] in (1, 2)
        lam = 1.4e-3 if core else 0.5e-3
        D = (0.3e-3 if core else 0.6e-3) * np.eye(3) + lam * np.outer(u, u)
        data[idx] = 1000 * np.exp(-MS_BVALS * np.einsum("ni,ij,nj->n", bvecs_image, D, bvecs_image))
    return (data + np.random.default_rng(0).normal(0, 5, data.shape)).astype(np.float32)


def test_qc_gradient_table_check(tmp_path):
    if not hasattr(tq, "qc_fixel_coherence"):
        pytest.skip("the engine has no qc_fixel_coherence yet")
    affine = pf.oblique_affine()  # det > 0: FSL's files hold the first image axis flipped
    data = tract_phantom(MS_BVECS)
    fsl = MS_BVECS * [-1, 1, 1]
    verdicts = {}
    for name, g in (("right", fsl), ("swapped", fsl[:, [1, 0, 2]])):
        paths = pf.write_series(tmp_path / name, data, MS_BVALS, g, affine)
        ok(pf.run("tq-qc", *paths, "-o", tmp_path / name / "qc", "--quiet", "--no-figure"))
        verdicts[name] = json.loads((tmp_path / name / "qc" / "qc.json").read_text())["coherence"]
    assert verdicts["right"]["gradient_table"]["current_is_best"] and verdicts["right"]["warnings"] == []
    assert not verdicts["swapped"]["gradient_table"]["current_is_best"]
    assert verdicts["swapped"]["gradient_table_ratio"] > 1.5


def test_shore_export_peaks_follow_the_world_tract(tmp_path):
    if not hasattr(tq, "shore_export"):
        pytest.skip("the engine has no shore_export yet")
    affine = pf.oblique_affine()
    paths = pf.write_series(tmp_path, tract_phantom(MS_BVECS), MS_BVALS, MS_BVECS * [-1, 1, 1], affine)
    ok(pf.run("tq-shore", *paths, "-o", tmp_path / "out", "--export", "shore.pam5", "--quiet"))
    u = np.array([1.0, 0.15, 0.05])
    world = affine[:3, :3] @ (u / [1.5, 2.0, 2.5])
    world /= np.linalg.norm(world)
    peaks = pam_peaks_in_world(tmp_path / "out" / "shore.pam5").reshape(-1, 3)
    angle = np.degrees(np.arccos(np.clip(np.abs(peaks @ world), 0, 1)))
    assert len(angle) == 600 and np.median(angle) < 6 and angle.max() < 10
