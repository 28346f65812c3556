"""Files in and out: NIfTI series, FSL bvals/bvecs and MRtrix gradient tables, masks.

Gradient directions leave this module in world RAS coordinates, the frame in which exported
peaks and fixels must point: FSL bvecs are given along the image axes with the first axis
flipped when the affine's determinant is positive (FSL's radiological voxel convention), so
they are unflipped and rotated by the affine's rotation, as MRtrix3 does with `-fslgrad`.
MRtrix tables are already in world coordinates.
"""
from __future__ import annotations

import os
import shutil
import uuid
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import _taloqen


class InputError(ValueError):
    """Input files that cannot be used as given (missing, unreadable, inconsistent)."""


@dataclass
class Dwi:
    data: np.ndarray  # float32 (X, Y, Z, N), C order
    affine: np.ndarray  # float64 (4, 4) voxel-to-world
    bvals: np.ndarray  # float64 (N,)
    bvecs: np.ndarray  # float64 (N, 3), unit rows (zero for b=0) in world RAS
    mask: np.ndarray | None  # bool (X, Y, Z) or None
    zooms: tuple

    @property
    def shape(self):
        return self.data.shape


def _load_image(path, what):
    import nibabel as nib

    path = os.fspath(path)
    if not os.path.isfile(path):
        raise InputError(f"{what} '{path}' does not exist")
    try:
        return nib.load(path)
    except Exception as e:  # nibabel raises several types for files it cannot parse
        raise InputError(f"cannot read {what} '{path}': {e}") from None


def _load_table(path, what):
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise InputError(f"{what} '{path}' does not exist")
    try:
        rows = [ln.split("#", 1)[0].replace(",", " ").split() for ln in Path(path).read_text().splitlines()]
        rows = [r for r in rows if r]
        widths = {len(r) for r in rows}
        if len(widths) != 1:
            raise ValueError("rows of different lengths" if rows else "the file is empty")
        table = np.array(rows, dtype=np.float64)
    except (ValueError, UnicodeDecodeError, OSError) as e:
        raise InputError(f"cannot read {what} '{path}': {e}") from None
    if not np.all(np.isfinite(table)):
        raise InputError(f"{what} '{path}' holds a non-finite value")
    return table


def _unit_rows(v):
    n = np.linalg.norm(v, axis=1)
    out = np.zeros_like(v)
    nz = n > 0
    out[nz] = v[nz] / n[nz, None]
    return out


def read_bvals(path):
    t = _load_table(path, "bvals")
    if min(t.shape) != 1:
        raise InputError(f"bvals '{os.fspath(path)}' must hold one row or one column, got {list(t.shape)}")
    return t.ravel()


def read_bvecs(path):
    """FSL bvecs as given: (N, 3), along the image axes in FSL's voxel convention."""
    t = _load_table(path, "bvecs")
    if t.shape[0] == 3:
        return t.T.copy()
    if t.shape[1] == 3:
        return t
    raise InputError(f"bvecs '{os.fspath(path)}' must hold 3 rows (or 3 columns), got {list(t.shape)}")


def read_mrtrix_grad(path):
    """An MRtrix `-grad` table (rows x y z b in world coordinates) → (bvals, unit bvecs)."""
    t = _load_table(path, "gradient table")
    if t.shape[1] != 4:
        raise InputError(f"gradient table '{os.fspath(path)}' must have 4 columns, got {t.shape[1]}")
    return t[:, 3].copy(), _unit_rows(t[:, :3])


def fsl_to_world(bvecs, affine):
    """FSL image-axis bvecs (N, 3) → unit world-RAS directions (N, 3)."""
    affine = np.asarray(affine, dtype=np.float64)
    v = np.array(bvecs, dtype=np.float64)
    if np.linalg.det(affine[:3, :3]) > 0:
        v[:, 0] = -v[:, 0]
    rot = _taloqen.affine_rotation(affine)
    return _unit_rows(v @ rot.T)


def write_mrtrix_grad(path, bvals, bvecs):
    with open(path, "w") as f:
        for g, b in zip(bvecs, bvals):
            f.write(f"{g[0]:.10g} {g[1]:.10g} {g[2]:.10g} {b:.10g}\n")


def load_mask(path, shape, affine=None):
    img = _load_image(path, "mask")
    if len(img.shape) != 3:
        raise InputError(f"mask '{os.fspath(path)}' must be 3-D, got shape {list(img.shape)}")
    if tuple(img.shape) != tuple(shape):
        raise InputError(f"mask shape {list(img.shape)} does not match the DWI's {list(shape)}")
    if affine is not None and not np.allclose(img.affine, affine, atol=1e-4):
        raise InputError(f"mask '{os.fspath(path)}' is not on the DWI's voxel grid (affines differ)")
    m = np.asarray(img.dataobj)
    return np.ascontiguousarray(np.nan_to_num(m) != 0)


def load_dwi(dwi, bvals=None, bvecs=None, *, grad=None, mask=None):
    """Load a DWI series with FSL `bvals`/`bvecs` (or an MRtrix `grad` table) and an optional mask.

    Returns a `Dwi` with float32 C-order data and world-RAS unit gradient directions."""
    img = _load_image(dwi, "DWI")
    if len(img.shape) != 4:
        raise InputError(f"DWI '{os.fspath(dwi)}' must be 4-D, got shape {list(img.shape)}")
    affine = np.asarray(img.affine, dtype=np.float64)
    n = img.shape[3]
    if grad is not None:
        if bvals is not None or bvecs is not None:
            raise InputError("give either bvals/bvecs or a gradient table, not both")
        b, g = read_mrtrix_grad(grad)
        if len(b) != n:
            raise InputError(f"gradient table has {len(b)} rows but the DWI has {n} volumes")
    else:
        if bvals is None or bvecs is None:
            raise InputError("bvals and bvecs are both required")
        b, raw = read_bvals(bvals), read_bvecs(bvecs)
        if len(b) != n:
            raise InputError(f"bvals has {len(b)} entries but the DWI has {n} volumes")
        if len(raw) != n:
            raise InputError(f"bvecs has {len(raw)} directions but the DWI has {n} volumes")
        g = fsl_to_world(raw, affine)
    m = load_mask(mask, img.shape[:3], affine) if mask is not None else None
    try:
        data = np.ascontiguousarray(img.get_fdata(dtype=np.float32))
    except Exception as e:
        raise InputError(f"cannot read DWI '{os.fspath(dwi)}': {e}") from None
    return Dwi(data, affine, b, g, m, tuple(float(z) for z in img.header.get_zooms()[:3]))


def _nifti_suffix(name):
    return ".nii.gz" if name.endswith(".nii.gz") else Path(name).suffix


def save_nifti(path, array, affine):
    """Write a NIfTI-1 image through a temporary sibling renamed into place on success."""
    import nibabel as nib

    path = Path(path)
    tmp = path.with_name(f".{path.name}.{uuid.uuid4().hex[:8]}.tmp{_nifti_suffix(path.name)}")
    img = nib.Nifti1Image(np.asarray(array), np.asarray(affine, dtype=np.float64))
    img.set_qform(img.affine, code=1)
    img.set_sform(img.affine, code=1)
    try:
        img.to_filename(tmp)
        os.replace(tmp, path)
    finally:
        if tmp.exists():
            tmp.unlink()


class OutputDir:
    """An output directory written all-or-nothing: files go into a temporary sibling that
    replaces the destination only when `commit()` runs; `discard()` leaves no trace."""

    def __init__(self, path, force=False):
        self.path = Path(path)
        if self.path.exists() and not force:
            raise FileExistsError(f"output '{self.path}' exists (use --force to overwrite)")
        parent = self.path.parent
        if not parent.is_dir():
            raise InputError(f"output folder '{parent}' does not exist")
        self.tmp = parent / f".{self.path.name}.{uuid.uuid4().hex[:8]}.tmp"
        try:
            self.tmp.mkdir()
        except OSError as e:
            raise InputError(f"cannot write into '{parent}': {e.strerror}") from None

    def __truediv__(self, name):
        return self.tmp / name

    def commit(self):
        old = None
        if self.path.exists() or self.path.is_symlink():
            old = self.path.parent / f".{self.path.name}.{uuid.uuid4().hex[:8]}.old"
            os.replace(self.path, old)
        os.replace(self.tmp, self.path)
        if old is not None:
            shutil.rmtree(old) if old.is_dir() and not old.is_symlink() else old.unlink()

    def discard(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.commit()
        else:
            self.discard()
        return False
