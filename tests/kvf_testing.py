"""NumPy-side wrappers of the test-only `_kvf_testing` extension."""
import json

import numpy as np

import _kvf_testing as ext

DTYPE_NAMES = {np.dtype(k).name: k for k in
               ("float16", "float32", "float64", "int8", "int16", "int32", "int64",
                "uint8", "uint16", "uint32", "uint64")}


def save_dataset(path, form, mask, affine, offsets=None, directions=None, arrays=(), quantize=False,
                 min_elements=4096, **header):
    """Builds a dataset with the library's builder and writes it as "dir", "zip" or "zip-stored".
    `arrays` holds (map, name, ndarray) with map odf/sh/dpv/dpf/groups/"dpg/<group>" or
    vertices/faces; 1-D arrays are one column."""
    items, spec = _dataset_args(mask, affine, offsets, directions, arrays, header)
    ext.save_dataset(str(path), form, bool(quantize), int(min_elements), json.dumps(spec), items)


def write_foreign(kind, path, mask, affine, offsets=None, directions=None, arrays=(), options=None, **header):
    """Builds a dataset like `save_dataset` and writes it with a foreign-format writer: "fib",
    "mrtrix-sh", "mrtrix-fixels" or "pam5"; returns the path written."""
    return write_foreign_timed(kind, path, mask, affine, offsets, directions, arrays, options, **header)[0]


def write_foreign_timed(kind, path, mask, affine, offsets=None, directions=None, arrays=(), options=None, **header):
    """`write_foreign`, returning (path, seconds spent in the writer alone)."""
    items, spec = _dataset_args(mask, affine, offsets, directions, arrays, header)
    return ext.write_foreign(kind, str(path), json.dumps(options or {}), json.dumps(spec), items)


def hdf5_listing(path):
    """(root "version" attribute, {object path: (kind, dims)}) with kind "g" group, "f"/"d" 32/64-bit
    float, "i" integer."""
    version, items = ext.hdf5_listing(str(path))
    return version, {name: (kind, dims) for name, kind, dims in items}


def pam_builtin_sphere():
    return np.frombuffer(ext.pam_builtin_sphere(), np.float32).reshape(-1, 3)


def _dataset_args(mask, affine, offsets, directions, arrays, header):
    mask = np.ascontiguousarray(mask, dtype=np.uint8)
    n = int(mask.sum())
    offsets = np.zeros(n + 1, np.uint32) if offsets is None else np.asarray(offsets, np.uint32)
    directions = np.zeros((0, 3), np.float32) if directions is None else np.asarray(directions, np.float32)
    items = [("mask", "mask", 1, "uint8", mask.tobytes()),
             ("offsets", "offsets", 1, "uint32", offsets.tobytes()),
             ("directions", "directions", 3, "float32", directions.tobytes())]
    for m, name, arr in arrays:
        arr = np.ascontiguousarray(arr)
        ncols = 1 if arr.ndim == 1 else arr.shape[1]
        items.append((m, name, ncols, arr.dtype.name, arr.tobytes()))
    spec = {"affine": [float(v) for v in np.asarray(affine, float).ravel()], "dims": list(mask.shape)}
    spec.update(header)
    return items, spec


def io_orientation(affine):
    o = ext.io_orientation(np.ascontiguousarray(affine, np.float64).tobytes())
    return np.array(o, float).reshape(3, 2)


def canon_apply(data, affine):
    """(reoriented data, new affine) of the canonical transform of `affine`."""
    data = np.ascontiguousarray(data)
    raw, shape, aff = ext.canon_apply(data.tobytes(), data.shape, data.itemsize,
                                      np.ascontiguousarray(affine, np.float64).tobytes())
    return np.frombuffer(raw, data.dtype).reshape(shape), np.frombuffer(aff, np.float64).reshape(4, 4)


def b_matrix(dirs, lmax, basis, full=False):
    dirs = np.ascontiguousarray(dirs, np.float32)
    raw = ext.b_matrix(dirs.tobytes(), lmax, basis, full)
    return np.frombuffer(raw, np.float32).reshape(len(dirs), -1)


def sh_reorient(lmax, source, target, full=False, R=np.eye(3)):
    raw = ext.sh_reorient(lmax, source, target, full, np.ascontiguousarray(R, np.float64).tobytes())
    n = int(round(np.sqrt(len(raw) // 8)))
    return np.frombuffer(raw, np.float64).reshape(n, n)


def peaks_and_lobes(coeffs, lmax=8, detail=True):
    """Per row of Tournier coefficients: (peaks (k, 4) [amp, x, y, z], lobes (m, 5)
    [integral, peak, x, y, z]); with detail=False only the totals."""
    coeffs = np.ascontiguousarray(np.atleast_2d(coeffs), np.float32)
    out = ext.peaks_and_lobes(coeffs.tobytes(), len(coeffs), lmax, detail)
    if not detail:
        return out
    return [(np.array(p, float).reshape(-1, 4), np.array(lo, float).reshape(-1, 5)) for p, lo in out]


def odf8_vertices():
    """The 642 ODF8 vertices (float32, RAS); the first 321 are the hemisphere ODFs are sampled on."""
    return np.frombuffer(ext.odf8_vertices(), np.float32).reshape(642, 3)
