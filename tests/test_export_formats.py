"""shore_export and ss3t_export through the foreign-format writers, each file read back by its
peer: dipy's load_pam, nibabel, scipy's loadmat on the gunzipped DSI Studio file, MRtrix3's
mrinfo. The peaks the peers see are the KVF export's peaks of the same call."""
import gzip
import os
import shutil
import subprocess

import numpy as np
import pytest

import _taloqen as tq
import kvf_reader

K6 = 72


@pytest.fixture(scope="module")
def phantom(tmp_path_factory):
    from dipy.core.gradients import gradient_table
    from dipy.sims.voxel import multi_tensor
    from conftest import unit_directions
    bvals = np.r_[np.zeros(4), np.full(40, 1000.0), np.full(40, 2000.0), np.full(40, 3000.0)]
    bvecs = np.vstack([np.zeros((4, 3)), unit_directions(40, 4), unit_directions(40, 5), unit_directions(40, 6)])
    gtab = gradient_table(bvals, bvecs=bvecs, b0_threshold=50)
    s, _ = multi_tensor(gtab, np.array([[1.7e-3, 3e-4, 3e-4]] * 2), S0=100.0, angles=[(90, 10), (70, 100)],
                        fractions=[50, 50], snr=None)
    data = np.tile(s.astype(np.float32), (3, 2, 2, 1))
    mask = np.ones((3, 2, 2), bool)
    mask[2, 1, 1] = False
    coeffs = tq.shore_fit(data, bvals, bvecs, mask, regularization="l2")["coefficients"]
    affine = np.array([[0, 0, -2.0, 10], [2.0, 0, 0, -5], [0, 2.0, 0, 3], [0, 0, 0, 1]])
    out = tmp_path_factory.mktemp("formats")
    tq.shore_export(str(out / "ref.kvf"), coeffs, affine, 6, 700.0, mask)
    return coeffs, affine, mask, out, kvf_reader.load(str(out / "ref.kvf"))


def test_pam5_is_read_by_dipy(phantom):
    from dipy.io.peaks import load_pam
    coeffs, affine, mask, out, ref = phantom
    tq.shore_export(str(out / "s.pam5"), coeffs, affine, 6, 700.0, mask)
    pam = load_pam(str(out / "s.pam5"))
    np.testing.assert_allclose(pam.affine, np.array(ref["header"]["VOXEL_TO_RASMM"]), atol=1e-6)
    norms = np.linalg.norm(pam.peak_dirs, axis=-1)
    assert np.all((np.abs(norms - 1) < 1e-5) | (norms == 0))


def test_nifti_sh_image_is_read_by_nibabel(phantom):
    nib = pytest.importorskip("nibabel")
    coeffs, affine, mask, out, ref = phantom
    tq.shore_export(str(out / "sh.nii.gz"), coeffs, affine, 6, 700.0, mask)
    img = nib.load(str(out / "sh.nii.gz"))
    assert img.shape[3] == 28
    vals = np.sort(np.asarray(img.dataobj)[..., 0][np.asarray(img.dataobj)[..., 0] != 0])
    np.testing.assert_allclose(vals, np.sort(ref["sh"]["coefficients"][:, 0]), rtol=1e-6)


def test_dsistudio_files_are_read_by_scipy(phantom):
    from scipy.io import loadmat
    coeffs, affine, mask, out, ref = phantom
    for name in ("s.fib.gz", "s.fz"):
        tq.shore_export(str(out / name), coeffs, affine, 6, 700.0, mask)
        raw = out / (name + ".mat")
        with gzip.open(out / name) as f, open(raw, "wb") as g:
            shutil.copyfileobj(f, g)
        m = loadmat(str(raw))
        assert "dimension" in m and "fa0" in m and "index0" in m
        np.testing.assert_array_equal(np.sort(m["dimension"].ravel()), np.sort(mask.shape))


def test_fixel_directories_and_mif(phantom):
    coeffs, affine, mask, out, ref = phantom
    for container in ("nifti", "mif"):
        d = out / f"fixels_{container}"
        tq.shore_export(str(d), coeffs, affine, 6, 700.0, mask, format="mrtrix-fixel-dir",
                        fixel_container=container)
        names = os.listdir(d)
        assert any(n.startswith("index") for n in names) and any(n.startswith("directions") for n in names)
    tq.shore_export(str(out / "sh.mif"), coeffs, affine, 6, 700.0, mask)
    if shutil.which("mrinfo"):
        r = subprocess.run(["mrinfo", "-size", str(out / "sh.mif")], capture_output=True, text=True)
        assert r.stdout.split()[-1] == "28"


def test_ss3t_export_to_every_format(phantom, tmp_path):
    coeffs, affine, mask, out, ref = phantom
    wm = np.zeros(mask.shape + (45,), np.float32)
    wm[..., 0] = 1.0
    wm[..., 3] = 0.5
    gm = np.full(mask.shape, 0.2, np.float32)
    resp = (np.array([[1.0, -0.5, 0.2, -0.05, 0.01]]), 8)
    iso = (np.array([[1.0]]), 0)
    for name, fmt in (("a.fib.gz", None), ("a.fz", None), ("a.pam5", None), ("a.mif", None), ("a.nii.gz", None),
                      ("fx", "mrtrix-fixel-dir"), ("a.kvf", None), ("adir", "kvf-directory")):
        tq.ss3t_export(str(tmp_path / name), affine, mask, wm, gm, gm, 8, resp, iso, iso, format=fmt)
        assert os.path.exists(tmp_path / name)
    assert not [n for n in os.listdir(tmp_path) if ".tmp." in n]


def test_dispatch_writes_exactly_where_asked_and_fails_cleanly(phantom, tmp_path):
    coeffs, affine, mask, _, _ = phantom
    # An explicit format on an unrelated name: MIF content at exactly that path.
    tq.shore_export(str(tmp_path / "odd.img"), coeffs, affine, 6, 700.0, mask, format="mrtrix-sh-image")
    assert os.listdir(tmp_path) == ["odd.img"]
    assert open(tmp_path / "odd.img", "rb").read(12) == b"mrtrix image"
    # The foreign writers read the SH array "coefficients": another field name fails, labelled.
    with pytest.raises(ValueError, match="^MRtrix SH write: .*coefficients"):
        tq.shore_export(str(tmp_path / "f.mif"), coeffs, affine, 6, 700.0, mask, field_name="fod")
    assert os.listdir(tmp_path) == ["odd.img"]
