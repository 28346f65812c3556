"""taloqen.io: loading series and gradient tables; FSL bvecs against MRtrix3's own conversion."""
import shutil
import subprocess

import nibabel as nib
import numpy as np
import pytest

import pkg_files as pf
import taloqen
from taloqen import io

BVALS = np.r_[0.0, 1000, 1000, 2000, 2000, 3000, 3000]


def table(seed=0):
    g = np.random.default_rng(seed).normal(size=(len(BVALS), 3))
    g /= np.linalg.norm(g, axis=1)[:, None]
    g[0] = 0
    return g


@pytest.mark.skipif(shutil.which("mrconvert") is None, reason="MRtrix3 is not installed")
@pytest.mark.parametrize("flip", [False, True], ids=["det>0", "det<0"])
def test_fsl_bvecs_become_the_world_directions_mrtrix_reports(tmp_path, flip):
    affine = pf.oblique_affine(flip)
    assert (np.linalg.det(affine[:3, :3]) < 0) == flip
    data = np.random.default_rng(1).random((4, 3, 2, len(BVALS))).astype(np.float32) * 100
    dwi, bvals, bvecs = pf.write_series(tmp_path, data, BVALS, table(), affine, name="dwi.nii")
    subprocess.run(["mrconvert", "-quiet", dwi, "-fslgrad", bvecs, bvals, "-export_grad_mrtrix",
                    tmp_path / "grad.b", tmp_path / "out.mif"], check=True)
    ref = np.loadtxt(tmp_path / "grad.b")

    s = taloqen.load_dwi(dwi, bvals, bvecs)
    np.testing.assert_allclose(s.bvecs, ref[:, :3], atol=1e-6)
    np.testing.assert_allclose(s.bvals, BVALS)
    assert s.data.dtype == np.float32 and s.data.flags.c_contiguous
    np.testing.assert_array_equal(s.data, data)
    np.testing.assert_array_equal(s.affine, nib.load(dwi).affine)
    # The MRtrix table, already in world coordinates, loads to the same directions.
    g = taloqen.load_dwi(dwi, grad=tmp_path / "grad.b")
    np.testing.assert_allclose(g.bvecs, ref[:, :3], atol=1e-6)
    np.testing.assert_allclose(g.bvals, ref[:, 3])


def test_bvecs_in_columns_and_a_mask(tmp_path):
    affine = pf.oblique_affine()
    data = np.ones((4, 3, 2, len(BVALS)), np.float32)
    dwi, bvals, _ = pf.write_series(tmp_path, data, BVALS, table(), affine)
    np.savetxt(tmp_path / "bvecs_n3", table())  # N rows of 3 also occur in the wild
    m = np.zeros((4, 3, 2), np.uint8)
    m[1:3, 1, :] = 2
    nib.Nifti1Image(m, affine).to_filename(tmp_path / "mask.nii.gz")
    a = taloqen.load_dwi(dwi, bvals, tmp_path / "bvecs", mask=tmp_path / "mask.nii.gz")
    b = taloqen.load_dwi(dwi, bvals, tmp_path / "bvecs_n3")
    np.testing.assert_allclose(a.bvecs, b.bvecs, atol=1e-9)
    assert a.mask.dtype == bool and a.mask.sum() == 4 and b.mask is None


def test_unusable_inputs_are_named(tmp_path):
    affine = pf.oblique_affine()
    data = np.ones((4, 3, 2, len(BVALS)), np.float32)
    dwi, bvals, bvecs = pf.write_series(tmp_path, data, BVALS, table(), affine)
    np.savetxt(tmp_path / "short_bvals", BVALS[None, :-1])
    np.savetxt(tmp_path / "short_bvecs", table()[:-1].T)
    np.savetxt(tmp_path / "bvecs4", np.ones((4, 5)))
    (tmp_path / "text.nii.gz").write_text("not an image")
    (tmp_path / "words").write_text("0 1000 b\n")
    nib.Nifti1Image(np.ones((4, 3, 2, 2), np.uint8), affine).to_filename(tmp_path / "mask4d.nii.gz")
    nib.Nifti1Image(np.ones((4, 3, 3), np.uint8), affine).to_filename(tmp_path / "mask_shape.nii.gz")
    nib.Nifti1Image(np.ones((4, 3, 2), np.uint8), np.eye(4)).to_filename(tmp_path / "mask_grid.nii.gz")
    nib.Nifti1Image(data[..., 0], affine).to_filename(tmp_path / "three_d.nii.gz")
    t = tmp_path
    cases = [
        ((t / "missing.nii.gz", bvals, bvecs), {}, "DWI '.*missing.nii.gz' does not exist"),
        ((t / "text.nii.gz", bvals, bvecs), {}, "cannot read DWI"),
        ((t / "three_d.nii.gz", bvals, bvecs), {}, r"must be 4-D, got shape \[4, 3, 2\]"),
        ((dwi, t / "short_bvals", bvecs), {}, "bvals has 6 entries but the DWI has 7 volumes"),
        ((dwi, bvals, t / "short_bvecs"), {}, "bvecs has 6 directions but the DWI has 7 volumes"),
        ((dwi, bvals, t / "bvecs4"), {}, r"must hold 3 rows \(or 3 columns\), got \[4, 5\]"),
        ((dwi, t / "words", bvecs), {}, "cannot read bvals"),
        ((dwi, bvals, t / "nope"), {}, "bvecs '.*nope' does not exist"),
        ((dwi, bvals, bvecs), {"mask": t / "mask4d.nii.gz"}, r"must be 3-D, got shape \[4, 3, 2, 2\]"),
        ((dwi, bvals, bvecs), {"mask": t / "mask_shape.nii.gz"}, r"mask shape \[4, 3, 3\] does not match"),
        ((dwi, bvals, bvecs), {"mask": t / "mask_grid.nii.gz"}, "not on the DWI's voxel grid"),
    ]
    for args, kw, msg in cases:
        with pytest.raises(io.InputError, match=msg):
            taloqen.load_dwi(*args, **kw)


def test_output_directory_is_all_or_nothing(tmp_path):
    dest = tmp_path / "out"
    with pytest.raises(RuntimeError):
        with io.OutputDir(dest) as out:
            (out / "a.txt").write_text("half")
            raise RuntimeError("failed midway")
    assert list(tmp_path.iterdir()) == []
    with io.OutputDir(dest) as out:
        (out / "a.txt").write_text("one")
    with pytest.raises(FileExistsError, match="use --force"):
        io.OutputDir(dest)
    with io.OutputDir(dest, force=True) as out:
        (out / "b.txt").write_text("two")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]
    assert sorted(p.name for p in dest.iterdir()) == ["b.txt"]
