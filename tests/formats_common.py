"""Small datasets for the foreign-format writers, and the peers' readers of their files."""
import gzip
import struct

import numpy as np
from dipy.reconst.shm import real_sh_tournier


def rotation(deg_z, deg_x):
    cz, sz = np.cos(np.radians(deg_z)), np.sin(np.radians(deg_z))
    cx, sx = np.cos(np.radians(deg_x)), np.sin(np.radians(deg_x))
    return np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]]) @ np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])


def oblique_affine():
    """Rotated 20° about z and 10° about x, zooms (2, 2.5, 3), first voxel axis running to −R."""
    A = np.eye(4)
    A[:3, :3] = rotation(20, 10) @ np.diag([-2.0, 2.5, 3.0])
    A[:3, 3] = [30.0, -12.0, 7.5]
    return A


def canonical_oblique_affine():
    """Rotated 20° about z and 10° about x with positive zooms: already the closest RAS+ grid,
    as every dataset the model builders produce."""
    A = oblique_affine()
    A[:3, 0] *= -1
    return A


def dataset(shape=(4, 5, 3), affine=None, seed=0, max_fixels=3, lmax=8, with_sh=True, fill=0.7):
    """Mask, fixels (unit world directions, amplitude/qa/dispersion per fixel), gfa/md and a
    3-column rgb per voxel, Tournier SH (world frame). Returns keyword arguments of
    `kvf_testing.write_foreign` plus the header values."""
    rng = np.random.default_rng(seed)
    mask = (rng.random(shape) < fill).astype(np.uint8)
    mask.flat[0] = 1
    n = int(mask.sum())
    counts = rng.integers(0, max_fixels + 1, n)
    counts[0] = max_fixels
    offsets = np.r_[0, np.cumsum(counts)].astype(np.uint32)
    p = int(offsets[-1])
    dirs = rng.normal(size=(p, 3))
    dirs /= np.linalg.norm(dirs, axis=1)[:, None]
    # Amplitudes on a coarse grid so that voxels hold ties (their order must stay stable).
    arrays = [("dpf", "amplitude", rng.uniform(0.1, 1.0, p).round(1).astype(np.float32)),
              ("dpf", "qa", rng.uniform(0, 1, p).astype(np.float32)),
              ("dpf", "dispersion", rng.uniform(0, 0.5, p).astype(np.float32)),
              ("dpv", "gfa", rng.uniform(0, 1, n).astype(np.float32)),
              ("dpv", "md", rng.uniform(5e-4, 1e-3, n).astype(np.float32)),
              ("dpv", "rgb", rng.uniform(0, 1, (n, 3)).astype(np.float32))]
    header = {}
    if with_sh:
        k = (lmax + 1) * (lmax + 2) // 2
        sh = (rng.normal(size=(n, k)) * 0.1).astype(np.float32)
        sh[:, 0] = 1.0
        arrays.append(("sh", "coefficients", sh))
        header = {"sh_order": lmax, "sh_basis": "tournier07"}
    return dict(mask=mask, affine=np.eye(4) if affine is None else affine, offsets=offsets,
                directions=dirs.astype(np.float32), arrays=arrays, **header)


def array(ds, name):
    return next(a for _, n, a in ds["arrays"] if n == name)


def masked_voxels(mask):
    """Masked voxel indices (n, 3) in C order, the row order of per-voxel arrays."""
    return np.argwhere(mask)


def tournier_amplitudes(sh, dirs, lmax=8):
    """SH rows evaluated by dipy in the MRtrix3 basis at unit directions."""
    theta = np.arccos(np.clip(dirs[:, 2], -1, 1))
    phi = np.arctan2(dirs[:, 1], dirs[:, 0])
    B, _, _ = real_sh_tournier(lmax, theta, phi, legacy=False)
    return sh.astype(np.float64) @ B.T


def mat4_directory(path):
    """(name, type code, rows, cols) of every level-4 record of a gzip-compressed file, in order."""
    raw = gzip.open(path).read()
    size = {0: 8, 10: 4, 20: 4, 30: 2, 40: 2, 50: 1}
    out, pos = [], 0
    while pos < len(raw):
        t, m, n, imag, nl = struct.unpack_from("<5i", raw, pos)
        pos += 20
        out.append((raw[pos:pos + nl - 1].decode(), t, m, n))
        pos += nl + m * n * size[t]
    return out
