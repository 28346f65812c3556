"""Demo pipeline: a synthetic phantom with known ground truth through the engine.

Run with `make demo`; writes the phantom and the maps to the output folder as .npy files and
prints a short summary against the truth.
"""
import os
import sys
import time

import numpy as np

import _taloqen as tq


def unit(v):
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def acquisition(seed=0):
    rng = np.random.default_rng(seed)
    shells = [(0.0, 6), (1000.0, 32), (2000.0, 32), (3000.0, 32)]
    bvals = np.concatenate([np.full(n, b) for b, n in shells])
    bvecs = unit(rng.normal(size=(len(bvals), 3)))
    bvecs[bvals == 0] = 0
    return bvals, bvecs


def tensor_phantom(bvals, bvecs, shape=(12, 12, 6), seed=1):
    """Each voxel gets a random prolate tensor; signals carry 1% Rician-like noise."""
    rng = np.random.default_rng(seed)
    X, Y, Z = shape
    truth_fa = np.zeros(shape)
    truth_md = np.zeros(shape)
    data = np.zeros(shape + (len(bvals),), np.float32)
    mask = np.zeros(shape, bool)
    mask[1:-1, 1:-1, :] = True
    for idx in zip(*np.nonzero(mask)):
        l1 = rng.uniform(1.2e-3, 2.0e-3)
        l23 = rng.uniform(2e-4, 6e-4)
        ev = np.array([l1, l23, l23])
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        D = q @ np.diag(ev) @ q.T
        s = 1000 * np.exp(-bvals * np.einsum("ni,ij,nj->n", bvecs, D, bvecs))
        noisy = np.abs(s + 5.0 * (rng.normal(size=s.shape) + 1j * rng.normal(size=s.shape)))
        data[idx] = noisy
        md = ev.mean()
        truth_md[idx] = md
        truth_fa[idx] = np.sqrt(1.5 * ((ev - md) ** 2).sum() / (ev ** 2).sum())
    data[~mask] = rng.uniform(0, 2, size=(np.count_nonzero(~mask), len(bvals)))
    return data, mask, truth_fa, truth_md


def main(out):
    os.makedirs(out, exist_ok=True)
    print(f"_taloqen {tq.version()}")
    bvals, bvecs = acquisition()
    data, truth_mask, truth_fa, truth_md = tensor_phantom(bvals, bvecs)
    np.save(os.path.join(out, "dwi.npy"), data)
    np.savetxt(os.path.join(out, "bvals.txt"), bvals)
    np.savetxt(os.path.join(out, "bvecs.txt"), bvecs)

    mask = tq.b0_mask(data, bvals)
    agree = np.mean(mask == truth_mask)
    print(f"b0_mask: {mask.sum()} voxels, {100 * agree:.1f}% agreement with the phantom mask")

    t = time.perf_counter()
    dti = tq.dti_fit_restore(data, bvals, bvecs, mask)
    dt = time.perf_counter() - t
    for key, value in dti.items():
        np.save(os.path.join(out, f"dti_{key}.npy"), value)
    m = truth_mask & mask
    fa_err = np.abs(dti["fa"][m] - truth_fa[m])
    md_err = np.abs(dti["md"][m] - truth_md[m]) / truth_md[m]
    print(f"dti_fit_restore: {m.sum()} voxels in {dt * 1000:.1f} ms")
    print(f"  FA  |error| median {np.median(fa_err):.4f}, 95th percentile {np.percentile(fa_err, 95):.4f}")
    print(f"  MD  relative error median {np.median(md_err):.4f}, 95th percentile {np.percentile(md_err, 95):.4f}")
    print(f"outputs in {out}/")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "demo-out")
