"""shore_export of a 100k-masked-voxel radial-order-6 coefficient volume to a KVF archive and to a
DSI Studio .fib.gz: seconds
of projection, peaks and writing, each phase the difference of two exports that differ by it
alone; projection and peaks on one thread and on every core; the archive's compression against
zlib's own time to deflate the same files at the same level (libzip's default, 6). Writing is
measured on the SH-only dataset (archive minus directory export), whose 11 MB of SH rows are
most of any export's bytes, so that the seconds of the peak stage do not drown it."""
import os
import tempfile
import time
import zlib

import numpy as np

from common import best_time, n_cores

import _taloqen as tq

RADIAL_ORDER, ZETA = 6, 700.0
K = 72
shape = (50, 50, 40)  # 100 000 voxels, all masked
rng = np.random.default_rng(0)
coeffs = np.zeros(shape + (K,), np.float32)
# Smooth, positive-leaning coefficients: every voxel has an anisotropic ODF with a few peaks.
coeffs[..., 0] = 1.0
coeffs[..., 1:] = (rng.normal(size=shape + (K - 1,)) * np.exp(-0.15 * np.arange(1, K))).astype(np.float32)
mask = np.ones(shape, bool)
base = dict(microstructure=False, overwrite=True)
tmp = tempfile.mkdtemp(prefix="bench-export-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)


def export(fmt, threads, **kw):
    path = os.path.join(tmp, "out.kvf" if fmt == "kvf-archive" else "out_dir")
    return lambda: tq.shore_export(path, coeffs, np.eye(4), RADIAL_ORDER, ZETA, mask, format=fmt,
                                   n_threads=threads, **base, **kw)


def phases(threads):
    """(projection, peaks) seconds: a bare directory export, then the added peak stage."""
    bare = best_time(export("kvf-directory", threads, peaks=False, global_normalize=False,
                            anisotropic_power=False), repeat=3)
    full = best_time(export("kvf-directory", threads), repeat=3)
    return bare, full - bare


cores = n_cores()
p1, k1 = phases(1)
pn, kn = phases(cores)
print(f"voxels: {int(mask.sum())}, radial order {RADIAL_ORDER}, lmax 6 (28 SH)")
print(f"projection (+ a raw directory write): {p1:7.3f} s on 1 thread, {pn:7.3f} s on {cores} "
      f"(speed-up {p1 / pn:.2f}x)")
print(f"QA normalisation + peaks + GFA/AP:    {k1:7.3f} s on 1 thread, {kn:7.3f} s on {cores} "
      f"(speed-up {k1 / kn:.2f}x)")

bare = dict(peaks=False, global_normalize=False, anisotropic_power=False)
directory = best_time(export("kvf-directory", None, **bare), repeat=5)
archive = best_time(export("kvf-archive", None, **bare), repeat=5)
writing = archive - directory

# zlib on the very files the archive holds, one raw deflate stream each, as ZIP entries are.
files = []
for root, _, names in os.walk(os.path.join(tmp, "out_dir")):
    for n in names:
        with open(os.path.join(root, n), "rb") as f:
            files.append(f.read())


def deflate_all():
    for data in files:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        c.compress(data)
        c.flush()


z = best_time(deflate_all, repeat=3)
total = sum(len(f) for f in files)
print(f"writing the archive: {writing:7.3f} s (archive {archive:.3f} s − directory {directory:.3f} s) "
      f"for {total / 1e6:.1f} MB")
print(f"zlib level 6 on the same bytes: {z:7.3f} s  -> writing / zlib = {writing / z:.2f} (goal ≤ 1.5)")

# DSI Studio: one gzip stream at level 6 over the MATLAB records (ODFs included).
fib_path = os.path.join(tmp, "out.fib.gz")
fib = best_time(lambda: tq.shore_export(fib_path, coeffs, np.eye(4), RADIAL_ORDER, ZETA, mask, **base, **bare),
                repeat=3)
import gzip  # noqa: E402
with gzip.open(fib_path) as f:
    mat = f.read()
zf = best_time(lambda: zlib.compress(mat, 6), repeat=3)
fib_writing = fib - directory
print(f"writing the .fib.gz: {fib_writing:7.3f} s (export {fib:.3f} s − directory {directory:.3f} s) "
      f"for {len(mat) / 1e6:.1f} MB of records")
print(f"zlib level 6 on the same bytes: {zf:7.3f} s  -> writing / zlib = {fib_writing / zf:.2f} (goal ≤ 1.5)")

for root, dirs, names in os.walk(tmp, topdown=False):
    for n in names:
        os.remove(os.path.join(root, n))
    for d in dirs:
        os.rmdir(os.path.join(root, d))
os.rmdir(tmp)
