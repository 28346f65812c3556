"""MRtrix3 SH images and fixel directories, read back by MRtrix3 itself and by nibabel."""
import gzip
import shutil
import subprocess

import nibabel as nib
import numpy as np
import pytest

import kvf_testing as kt
from formats_common import array, canonical_oblique_affine, dataset, masked_voxels, oblique_affine

pytestmark = pytest.mark.skipif(shutil.which("mrconvert") is None, reason="MRtrix3 is not installed")


def mr(*args):
    return subprocess.run([*map(str, args), "-quiet"] if args[0] != "mrinfo" else list(map(str, args)),
                          check=True, capture_output=True, text=True).stdout


def via_mrtrix(path, tmp_path):
    """The image as MRtrix3 reads it, converted to NIfTI and loaded by nibabel."""
    out = tmp_path / f"mr_{path.name.replace('.', '_')}.nii"
    ndim = int(mr("mrinfo", path, "-ndim"))
    mr("mrconvert", path, out, "-force", "-strides", ",".join(str(i + 1) for i in range(ndim)))
    img = nib.load(out)
    return np.asarray(img.dataobj), img.affine


def at_dataset_voxels(data, affine, ds):
    """Values of an image at the world positions of the dataset's masked voxels."""
    ijk = masked_voxels(ds["mask"])
    world = ds["affine"][:3, :3] @ ijk.T + ds["affine"][:3, 3:4]
    e = np.linalg.solve(affine[:3, :3], world - affine[:3, 3:4]).T
    assert np.allclose(e, np.round(e), atol=1e-3)
    return data[tuple(np.round(e).astype(int).T)]


def test_mif_header_is_self_consistent_and_mrinfo_agrees(tmp_path):
    """2×3×4 grid, 45 coefficients, diag(2, 2, 2, 1): the header lines as stated, the data
    offset equal to the header length; MRtrix3 reads dims, zooms, transform and data."""
    mask = np.ones((2, 3, 4), np.uint8)
    sh = np.arange(24 * 45, dtype=np.float32).reshape(24, 45)
    ds = dict(mask=mask, affine=np.diag([2.0, 2.0, 2.0, 1.0]), arrays=[("sh", "coefficients", sh)],
              sh_order=8, sh_basis="tournier07")
    path = tmp_path / "sh.mif"
    assert kt.write_foreign("mrtrix-sh", path, **ds) == str(path)
    raw = path.read_bytes()
    head = raw[:raw.index(b"END\n") + 4].decode()
    lines = head.splitlines()
    assert lines[:5] == ["mrtrix image", "dim: 2,3,4,45", "vox: 2,2,2,1", "layout: +3,+2,+1,+0", "datatype: Float32LE"]
    assert lines[5:8] == ["transform: 1, 0, 0, 0", "transform: 0, 1, 0, 0", "transform: 0, 0, 1, 0"]
    assert lines[8] == f"file: . {len(head)}"
    assert np.array_equal(np.frombuffer(raw[len(head):], np.float32), sh.ravel())
    assert mr("mrinfo", path, "-size").split() == ["2", "3", "4", "45"]
    assert mr("mrinfo", path, "-spacing").split() == ["2", "2", "2", "1"]
    data, _ = via_mrtrix(path, tmp_path)
    assert np.array_equal(data, sh.reshape(2, 3, 4, 45))


@pytest.mark.parametrize("container", ["mif", "nii1", "nii2"])
def test_sh_image_on_an_oblique_grid_keeps_every_voxel_at_its_world_position(tmp_path, container):
    """MRtrix3 reads every container; nibabel reads the NIfTI ones (flipped first two axes,
    adjusted affine; NIfTI-1 with qform code 1 from the nearest rotation and sform code 0)."""
    ds = dataset(affine=oblique_affine())
    sh = array(ds, "coefficients")
    path = kt.write_foreign("mrtrix-sh", tmp_path / "sh", options={"container": container}, **ds)
    assert path.endswith({"mif": "sh.mif", "nii1": "sh.nii", "nii2": "sh.nii"}[container])
    data, aff = via_mrtrix(tmp_path / path.rsplit("/", 1)[1], tmp_path)
    assert np.array_equal(at_dataset_voxels(data, aff, ds), sh)
    if container == "mif":
        return
    img = nib.load(path)
    assert np.array_equal(at_dataset_voxels(np.asarray(img.dataobj), img.affine, ds), sh)
    flipped = ds["affine"].copy()
    X, Y = ds["mask"].shape[:2]
    flipped[:3, 3] += flipped[:3, 0] * (X - 1) + flipped[:3, 1] * (Y - 1)
    flipped[:3, :2] *= -1
    hdr = img.header
    if container == "nii1":
        assert (int(hdr["qform_code"]), int(hdr["sform_code"]), float(hdr["pixdim"][0])) == (1, 0, -1.0)
        assert np.allclose(hdr.get_qform(), flipped, atol=1e-5)
        assert np.allclose(hdr.get_sform(coded=False), flipped, atol=1e-5)
    else:
        assert (int(hdr["qform_code"]), int(hdr["sform_code"])) == (0, 1)
        assert np.allclose(img.affine, flipped)


def test_nifti1_identity_grid_stores_the_flipped_corner_first(tmp_path):
    """10×10×10, identity: voxel (9, 9, z) first in each slice; srow_x = (−1, 0, 0, 9),
    srow_y = (0, −1, 0, 9); qfac 1."""
    mask = np.ones((10, 10, 10), np.uint8)
    sh = np.arange(1000, dtype=np.float32)[:, None]
    ds = dict(mask=mask, affine=np.eye(4), arrays=[("sh", "coefficients", sh)], sh_basis="tournier07")
    path = kt.write_foreign("mrtrix-sh", tmp_path / "sh.nii.gz", options={"container": "nii1"}, **ds)
    raw = gzip.open(path).read()
    first = np.frombuffer(raw[352:356], np.float32)[0]
    assert first == sh.reshape(10, 10, 10)[9, 9, 0]
    hdr = nib.load(path).header
    assert np.allclose(hdr["srow_x"], [-1, 0, 0, 9]) and np.allclose(hdr["srow_y"], [0, -1, 0, 9])
    assert hdr["pixdim"][0] == 1 and int(hdr["datatype"]) == 16
    assert np.frombuffer(raw[108:112], np.float32)[0] == 352 and raw[344:348] == b"n+1\0"


@pytest.mark.parametrize("name, options, written, gz", [
    ("sh.mif.gz", {}, "sh.mif.gz", True),
    ("sh.mif", {"gzip": True}, "sh.mif.gz", True),
    ("sh", {}, "sh.mif", False),
    ("out.nii", {}, "out.mif", False),
    ("sh.nii.gz", {"container": "nii1"}, "sh.nii.gz", True),
])
def test_sh_image_extension_and_compression(tmp_path, name, options, written, gz):
    ds = dataset(shape=(2, 2, 2))
    path = kt.write_foreign("mrtrix-sh", tmp_path / name, options=options, **ds)
    assert path == str(tmp_path / written)
    assert sorted(p.name for p in tmp_path.iterdir()) == [written]
    assert ((tmp_path / written).read_bytes()[:2] == b"\x1f\x8b") == gz
    assert mr("mrinfo", path, "-size").split() == ["2", "2", "2", "45"]


@pytest.mark.parametrize("basis, shown", [("descoteaux07", "descoteaux07"), (None, "")])
def test_sh_image_requires_the_tournier_basis(tmp_path, basis, shown):
    ds = dataset(shape=(2, 2, 2))
    ds.pop("sh_basis")
    if basis:
        ds["sh_basis"] = basis
    with pytest.raises(ValueError, match=f"^invalid argument: MRtrix SH export requires SH_BASIS=tournier07, "
                                         f"found '{shown}'$"):
        kt.write_foreign("mrtrix-sh", tmp_path / "sh.mif", **ds)
    assert list(tmp_path.iterdir()) == []


def fixel_dataset():
    """Two voxels with three fixels, then one with two, one with none, on an oblique canonical
    grid. (MRtrix3 realigns every image it loads towards RAS, per-fixel files included, so a
    grid whose axes run against RAS would have its fixel order reversed on reading; the model
    builders always hand the writers canonical grids.)"""
    mask = np.zeros((3, 2, 2), np.uint8)
    mask[0, 0, :] = mask[1, 1, :] = 1
    rng = np.random.default_rng(4)
    dirs = rng.normal(size=(8, 3))
    dirs /= np.linalg.norm(dirs, axis=1)[:, None]
    return dict(mask=mask, affine=canonical_oblique_affine(), offsets=[0, 3, 6, 8, 8], directions=dirs.astype(np.float32),
                arrays=[("dpf", "amplitude", np.linspace(0.1, 0.8, 8, dtype=np.float32)),
                        ("dpf", "dispersion", np.linspace(1, 8, 8, dtype=np.float32)),
                        ("dpf", "lobe", rng.random((8, 2)).astype(np.float32)),
                        ("dpv", "gfa", np.array([0.1, 0.2, 0.3, 0.4], np.float32)),
                        ("dpv", "rgb", rng.random((4, 3)).astype(np.float32))])


@pytest.mark.parametrize("container", ["mif", "nii"])
def test_fixel_directory_is_read_by_mrtrix(tmp_path, container):
    """index (count, first fixel) per voxel: (3, 0), (3, 3), (2, 6), and (0, 8) for the masked
    voxel without fixels (the running sum); unmasked voxels (0, 0). fixel2voxel sums
    peak_amp per voxel; directions, per-fixel and per-voxel files come back through MRtrix3."""
    ds = fixel_dataset()
    out = tmp_path / "fixels"
    kt.write_foreign("mrtrix-fixels", out, options={"container": container}, **ds)
    ext = "." + container
    assert sorted(p.name for p in out.iterdir()) == sorted(
        f"{n}{ext}" for n in ("index", "directions", "peak_amp", "dispersion", "lobe", "gfa", "rgb"))
    index, aff = via_mrtrix(out / f"index{ext}", tmp_path)
    assert at_dataset_voxels(index, aff, ds).tolist() == [[3, 0], [3, 3], [2, 6], [0, 8]]
    assert index.sum() == 3 + 3 + 3 + 2 + 6 + 8
    mr("fixel2voxel", out / f"peak_amp{ext}", "sum", tmp_path / "sum.mif")
    total, aff = via_mrtrix(tmp_path / "sum.mif", tmp_path)
    amp = array(ds, "amplitude")
    assert np.allclose(at_dataset_voxels(total, aff, ds), [amp[0:3].sum(), amp[3:6].sum(), amp[6:8].sum(), 0])
    mr("fixel2voxel", out / f"dispersion{ext}", "count", tmp_path / "count.mif")
    count, aff = via_mrtrix(tmp_path / "count.mif", tmp_path)
    assert at_dataset_voxels(count, aff, ds).tolist() == [3, 3, 2, 0]
    dirs, _ = via_mrtrix(out / f"directions{ext}", tmp_path)
    assert np.allclose(dirs.reshape(8, 3), ds["directions"])
    lobe, _ = via_mrtrix(out / f"lobe{ext}", tmp_path)
    assert np.allclose(lobe.reshape(8, 2), array(ds, "lobe"))
    rgb, aff = via_mrtrix(out / f"rgb{ext}", tmp_path)
    assert np.allclose(at_dataset_voxels(rgb, aff, ds), array(ds, "rgb"))


def test_fixel_nifti_files_are_flipped_for_nibabel(tmp_path):
    """NIfTI-2 fixel files reverse their first two axes: nibabel sees the fixel order and the
    column order reversed, with the negated columns in an sform (code 1)."""
    ds = fixel_dataset()
    out = tmp_path / "fixels"
    kt.write_foreign("mrtrix-fixels", out, options={"container": "nii"}, **ds)
    d = nib.load(out / "directions.nii")
    assert isinstance(d, nib.Nifti2Image) and d.shape == (8, 3, 1)
    assert np.array_equal(np.asarray(d.dataobj)[::-1, ::-1, 0], ds["directions"])
    assert np.allclose(d.affine[:3, :2], -ds["affine"][:3, :2])
    idx = nib.load(out / "index.nii")
    assert idx.get_data_dtype() == np.uint32 and int(idx.header["sform_code"]) == 1
    assert at_dataset_voxels(np.asarray(idx.dataobj), idx.affine, ds).tolist() == [[3, 0], [3, 3], [2, 6], [0, 8]]
    amp = nib.load(out / "peak_amp.nii")
    assert np.array_equal(np.asarray(amp.dataobj).ravel()[::-1], array(ds, "amplitude"))


def test_fixel_writer_can_skip_per_fixel_and_per_voxel_files(tmp_path):
    out = tmp_path / "fixels"
    kt.write_foreign("mrtrix-fixels", out, options={"write_dpf": False, "write_dpv": False}, **fixel_dataset())
    assert sorted(p.name for p in out.iterdir()) == ["directions.mif", "index.mif"]


@pytest.mark.parametrize("container", ["mif", "nii1"])
def test_sh2peaks_finds_the_world_fibre_of_our_sh_image(tmp_path, container):
    """A single-fibre Tournier SH along a world direction, written on an oblique grid: MRtrix3's
    sh2peaks (which takes SH in scanner space) finds that direction in every voxel."""
    from dipy.reconst.shm import real_sh_tournier
    fibre = np.array([0.48, -0.6, 0.64])
    fibre /= np.linalg.norm(fibre)
    dirs = np.random.default_rng(5).normal(size=(600, 3))
    dirs /= np.linalg.norm(dirs, axis=1)[:, None]
    odf = np.exp(-(1 - (dirs @ fibre) ** 2) / 0.05)
    B, _, _ = real_sh_tournier(8, np.arccos(dirs[:, 2]), np.arctan2(dirs[:, 1], dirs[:, 0]), legacy=False)
    sh = np.linalg.lstsq(B, odf, rcond=None)[0].astype(np.float32)
    mask = np.ones((3, 2, 2), np.uint8)
    ds = dict(mask=mask, affine=canonical_oblique_affine(), arrays=[("sh", "coefficients", np.tile(sh, (12, 1)))],
              sh_order=8, sh_basis="tournier07")
    path = kt.write_foreign("mrtrix-sh", tmp_path / "sh", options={"container": container}, **ds)
    mr("sh2peaks", path, tmp_path / "peaks.mif", "-num", "1")
    peaks, _ = via_mrtrix(tmp_path / "peaks.mif", tmp_path)
    v = peaks.reshape(-1, 3)
    assert len(v) == 12
    assert np.all(np.abs(v @ fibre) / np.linalg.norm(v, axis=1) > 0.999)
