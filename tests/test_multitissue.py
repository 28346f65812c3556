"""Response text, Dhollander responses and their MRtrix3 oracles: our responses against
`dwi2response dhollander` on the same phantom, our response file read by `dwi2fod`, and the
phantom's generating tissues."""
import os
import shutil
import subprocess

import numpy as np
import pytest

import _taloqen as tq
import mt_phantom as mp

mrtrix = pytest.mark.skipif(shutil.which("dwi2response") is None, reason="MRtrix3 is not installed")

# ---- response text ---------------------------------------------------------------------


def test_response_text_round_trip_and_layout():
    c, lmax = tq.response_from_text("# header\n1000 0 0 0 0\n\n500 -200 50 -10 2\n")
    assert lmax == 8 and c.dtype == np.float64
    np.testing.assert_array_equal(c, [[1000, 0, 0, 0, 0], [500, -200, 50, -10, 2]])
    text = tq.response_to_text(np.array([[12.5, 0, 0, 0, 0], [-0.5, 1 / 3, 2e-7, 0, 7]]), 8)
    lines = text.split("\n")
    assert lines[0] == "# taloqen Dhollander-2016 response (lmax=8, 2 shells)"
    assert lines[1] == " ".join(["1.250000000000000e1"] + ["0.000000000000000e0"] * 4)
    assert lines[2].split()[:3] == ["-5.000000000000000e-1", "3.333333333333333e-1", "2.000000000000000e-7"]
    assert lines[3] == "" and len(lines) == 4
    back, lmax = tq.response_from_text(text)
    np.testing.assert_allclose(back, [[12.5, 0, 0, 0, 0], [-0.5, 1 / 3, 2e-7, 0, 7]], rtol=1e-15)
    assert tq.response_from_text("42")[1] == 0
    # Rows are written as given: no check against lmax, and no rows gives the header alone.
    assert tq.response_to_text(np.zeros((0, 3)), 4) == "# taloqen Dhollander-2016 response (lmax=4, 0 shells)\n"


@pytest.mark.parametrize(
    "text, message",
    [
        ("# only a comment\n", "response file <text> is empty"),
        ("1 2 3 4 5\n1 2 3 4\n", "response file <text>: row 2 has 4 columns, expected 5"),
        ("# a\n\n1000 abc\n", "response file <text>: row 3 column 2 is not a number (abc)"),
        ("1 inf\n", "response file <text>: row 1 column 2 is not a number (inf)"),
    ],
)
def test_response_text_errors(text, message):
    with pytest.raises(ValueError) as e:
        tq.response_from_text(text)
    assert str(e.value) == message


def test_response_arguments_are_checked():
    with pytest.raises(TypeError, match="argument 'coeffs'"):
        tq.response_to_text(np.zeros((2, 5), np.float32), 8)
    with pytest.raises(OverflowError, match="argument 'lmax'"):
        tq.response_to_text(np.zeros((2, 5)), -2)


# ---- Dhollander responses --------------------------------------------------------------


@pytest.fixture(scope="module")
def clean():
    data, bvals, bvecs, mask, truth = mp.phantom()
    dti = tq.dti_fit_restore(data, bvals, bvecs, mask)
    return data, bvals, bvecs, mask, truth, dti


@pytest.fixture(scope="module")
def responses(clean):
    data, bvals, bvecs, mask, _, dti = clean
    return tq.estimate_responses(data, bvals, bvecs, mask, dti)


def test_responses_match_the_generating_tissues(clean, responses):
    *_, truth, _ = clean
    r = responses
    assert list(r) == ["wm", "gm", "csf", "wm_mask", "gm_mask", "csf_mask", "diagnostics"]
    wm, lmax = r["wm"]
    assert lmax == 8 and wm.shape == (2, 5)
    for k, l in enumerate((0, 2)):
        assert wm[1, k] == pytest.approx(mp.fibre_zonal(l), rel=0.05)
    np.testing.assert_array_equal(wm[0, 1:], 0)
    s4pi = np.sqrt(4 * np.pi)
    for name, s0, d in (("gm", mp.GM_S0, mp.GM_D), ("csf", mp.CSF_S0, mp.CSF_D)):
        c, lmax = r[name]
        assert lmax == 0 and c.shape == (2, 1)
        assert c[0, 0] == pytest.approx(s4pi * s0, rel=0.05)
        assert c[1, 0] == pytest.approx(s4pi * s0 * np.exp(-mp.B * d), rel=0.05)
    for name, labels in (("wm_mask", {mp.WM}), ("gm_mask", {mp.GM}), ("csf_mask", {mp.CSF})):
        assert r[name].dtype == bool and r[name].any()
        assert set(np.unique(truth["label"][r[name]])) <= labels
    d = r["diagnostics"]
    assert d["md_csf_threshold"] is None
    assert d["n_wm_voxels"] == r["wm_mask"].sum() == d["stages"]["sfwm"]
    assert d["n_brain_voxels"] == 24 * 24 * 9 and d["stages"]["eroded"] == 18 * 18 * 3
    assert d["wm_b0_median"] == pytest.approx(mp.WM_S0, rel=0.05)


@mrtrix
def test_responses_agree_with_mrtrix_dhollander(tmp_path):
    nib = pytest.importorskip("nibabel")
    data, bvals, bvecs, mask, _ = mp.phantom(snr=50, seed=3)
    dti = tq.dti_fit_restore(data, bvals, bvecs, mask)
    # Five per cent of the refined WM on both sides, so that noise averages over ~20 voxels.
    responses = tq.estimate_responses(data, bvals, bvecs, mask, dti, sfwm_pct=5.0)
    aff = np.diag([2.0, 2.0, 2.0, 1.0])
    nib.save(nib.Nifti1Image(data, aff), tmp_path / "dwi.nii")
    nib.save(nib.Nifti1Image(mask.astype(np.uint8), aff), tmp_path / "mask.nii")
    np.savetxt(tmp_path / "bvals", bvals[None], fmt="%g")
    np.savetxt(tmp_path / "bvecs", bvecs.T, fmt="%.9f")
    out = [str(tmp_path / f"{n}.txt") for n in ("wm", "gm", "csf")]
    subprocess.run(
        ["dwi2response", "dhollander", str(tmp_path / "dwi.nii"), *out, "-fslgrad", str(tmp_path / "bvecs"),
         str(tmp_path / "bvals"), "-mask", str(tmp_path / "mask.nii"), "-sfwm", "5", "-nthreads", "1", "-quiet"],
        check=True, cwd=tmp_path)
    theirs = [np.atleast_2d(np.loadtxt(p)) for p in out]
    ours = [responses[n][0] for n in ("wm", "gm", "csf")]
    # Both see the same noise floor (CSF at b=3000 is nearly all floor). The isotropic
    # responses agree closely; the WM zonal terms (their fit is constrained, ours plain least
    # squares, their tensor fit is not RESTORE) to a few per cent.
    np.testing.assert_allclose(ours[1].ravel(), theirs[1].ravel(), rtol=0.02)
    np.testing.assert_allclose(ours[2].ravel(), theirs[2].ravel(), rtol=0.02)
    np.testing.assert_allclose(ours[0][:, :2], theirs[0][:, :2], rtol=0.03)


def test_legacy_selection_and_thread_count(clean):
    data, bvals, bvecs, mask, truth, dti = clean
    r = tq.estimate_responses(data, bvals, bvecs, mask, dti, legacy_selection=True, md_csf_pct=15.0)
    d = r["diagnostics"]
    assert d["stages"] is None and d["md_csf_threshold"] > 2e-3
    assert set(np.unique(truth["label"][r["csf_mask"]])) == {mp.CSF}
    assert set(np.unique(truth["label"][r["wm_mask"]])) <= {mp.WM, mp.CROSS, mp.BAND}
    a = tq.estimate_responses(data, bvals, bvecs, mask, dti, n_threads=1)
    b = tq.estimate_responses(data, bvals, bvecs, mask, dti, n_threads=2)
    for k in ("wm", "gm", "csf"):
        np.testing.assert_array_equal(a[k][0], b[k][0])


def test_estimate_responses_rejections(clean):
    data, bvals, bvecs, mask, truth, dti = clean
    call = lambda **kw: tq.estimate_responses(data, bvals, bvecs, mask, **kw)
    with pytest.raises(ValueError, match='^tensor fit is missing "md"$'):
        call(dti={k: v for k, v in dti.items() if k != "md"})
    with pytest.raises(ValueError, match=r'^response estimation: tensor fit "fa" has shape \[24, 24, 8\], expected '
                                         r'\[24, 24, 9\] \(the data grid\)$'):
        call(dti={**dti, "fa": dti["fa"][:, :, :8].copy()})
    with pytest.raises(TypeError, match=r"argument 'dti\[\"s0\"\]'"):
        call(dti={**dti, "s0": dti["s0"].astype(np.float64)})
    with pytest.raises(TypeError, match="argument 'dti'"):
        call(dti=[1, 2])
    with pytest.raises(ValueError, match=r"^dhollander selection: 0.1% of \d+ refined single-fiber WM voxels rounds"):
        call(dti=dti, sfwm_pct=0.1)
    three = bvals.copy()
    three[6:20] = 1000.0
    with pytest.raises(ValueError, match=r"^response estimation: need exactly one b=0 \+ one DWI shell, got bvals "
                                         r"\[0, 1000, 3000\]$"):
        tq.estimate_responses(data, three, bvecs, mask, dti)
    # GM voxels without a tensor fit (FA, MD and S0 all 0) are still chosen by their signal
    # decay, but are no candidates: the empty GM class names every stage count.
    zeroed = {k: v.copy() for k, v in dti.items()}
    for k in ("fa", "md", "s0"):
        zeroed[k][truth["label"] == mp.GM] = 0
    with pytest.raises(ValueError, match=r"^response estimation: staged tissue selection produced an empty class "
                                         r"\(WM=\d+, GM=0, CSF=\d+\) — stage counts DhollanderStageCounts \{ mask: "
                                         r"5184, eroded: 972, safe: 972, .*, sfwm: \d+, gm: \d+, csf: \d+ \}$"):
        call(dti=zeroed)
    assert data.flags.writeable and dti["fa"].dtype == np.float32  # inputs untouched


@mrtrix
def test_mrtrix_reads_our_response_files(responses, tmp_path):
    """`dwi2fod msmt_csd` fits a small WM + CSF image with response files we wrote; the FOD's
    peak lies on the generating fibre."""
    nib = pytest.importorskip("nibabel")
    from dipy.core.sphere import HemiSphere
    from dipy.reconst.shm import sh_to_sf

    bvals, bvecs = mp.table()
    u = mp.unit([0.3, -0.5, 0.8])
    sig = mp.fibre(bvals, bvecs, u)
    data = np.broadcast_to(sig, (2, 2, 2, len(bvals))).astype(np.float32)
    aff = np.diag([2.0, 2.0, 2.0, 1.0])
    nib.save(nib.Nifti1Image(data, aff), tmp_path / "dwi.nii")
    np.savetxt(tmp_path / "bvals", bvals[None], fmt="%g")
    np.savetxt(tmp_path / "bvecs", bvecs.T, fmt="%.9f")
    for name in ("wm", "csf"):
        (tmp_path / f"{name}.txt").write_text(tq.response_to_text(*responses[name]))
    subprocess.run(["dwi2fod", "msmt_csd", "dwi.nii", "wm.txt", "wm.mif", "csf.txt", "csf.mif", "-fslgrad", "bvecs",
                    "bvals", "-nthreads", "1", "-quiet"], check=True, cwd=tmp_path)
    subprocess.run(["mrconvert", "wm.mif", "wm.nii", "-quiet"], check=True, cwd=tmp_path)
    sh = np.asarray(nib.load(tmp_path / "wm.nii").dataobj)[0, 0, 0]
    assert sh.shape == (45,)
    sphere = HemiSphere(xyz=mp.hemisphere(4000))
    amp = sh_to_sf(sh, sphere, sh_order_max=8, basis_type="tournier07", legacy=False)
    peak = sphere.vertices[np.argmax(amp)]
    # FSL-style bvecs under a positive-determinant affine have their x axis flipped.
    assert np.degrees(np.arccos(min(1.0, abs(peak @ (u * [-1, 1, 1]))))) < 3.0
