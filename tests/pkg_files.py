"""Phantom files for the package tests: NIfTI series with an oblique affine and anisotropic
voxels, FSL bvals/bvecs along the image axes (FSL convention), and a runner for the tools."""
import os
import subprocess
import sys
from pathlib import Path

import nibabel as nib
import numpy as np

import _taloqen
import taloqen


def oblique_affine(flip=False):
    """Rotation by 20°, −15°, 30° about x, y, z with voxels 1.5 × 2 × 2.5 mm; `flip` mirrors
    the first axis (negative determinant)."""
    def rot(axis, deg):
        c, s = np.cos(np.radians(deg)), np.sin(np.radians(deg))
        i, j = [k for k in range(3) if k != axis]
        r = np.eye(3)
        r[i, i], r[i, j], r[j, i], r[j, j] = c, -s, s, c
        return r

    a = np.eye(4)
    a[:3, :3] = rot(2, 30) @ rot(1, -15) @ rot(0, 20) @ np.diag([1.5, 2.0, 2.5])
    a[:3, 3] = [-10.0, 5.0, 3.0]
    if flip:
        a[:3, 0] *= -1
    return a


def write_series(folder, data, bvals, bvecs_image, affine, name="dwi.nii.gz"):
    """Writes the series and its FSL files; returns (dwi, bvals, bvecs) paths."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    img = nib.Nifti1Image(np.asarray(data, np.float32), affine)
    img.set_qform(affine, code=1)
    img.set_sform(affine, code=1)
    img.to_filename(folder / name)
    np.savetxt(folder / "bvals", np.asarray(bvals)[None], fmt="%g")
    np.savetxt(folder / "bvecs", np.asarray(bvecs_image).T, fmt="%.10f")
    return folder / name, folder / "bvals", folder / "bvecs"


def tensor_phantom(shape, bvals, bvecs, seed=0, s0=1000.0):
    """Prolate tensors whose axis turns across the grid, a few per cent of Rician-like noise."""
    rng = np.random.default_rng(seed)
    X, Y, Z = shape
    data = np.empty(shape + (len(bvals),))
    for idx in np.ndindex(shape):
        a = 0.4 * idx[0] + 0.3 * idx[1] + 0.2 * idx[2]
        u = np.array([np.cos(a), np.sin(a), 0.3])
        u /= np.linalg.norm(u)
        D = 0.3e-3 * np.eye(3) + 1.4e-3 * np.outer(u, u)
        data[idx] = s0 * np.exp(-bvals * np.einsum("ni,ij,nj->n", bvecs, D, bvecs))
    data += rng.normal(0, 0.01 * s0, data.shape)
    return np.abs(data).astype(np.float32)


def env():
    """The subprocess environment that imports the same engine and package as this process."""
    e = dict(os.environ)
    paths = [os.path.dirname(_taloqen.__file__), os.path.dirname(os.path.dirname(taloqen.__file__))]
    e["PYTHONPATH"] = os.pathsep.join(paths + ([e["PYTHONPATH"]] if e.get("PYTHONPATH") else []))
    return e


def run(tool, *args, cwd=None):
    return subprocess.run([sys.executable, "-m", "taloqen", tool, *map(str, args)], capture_output=True,
                          text=True, env=env(), cwd=cwd, timeout=600)


def load(path):
    return np.asarray(nib.load(path).dataobj)
