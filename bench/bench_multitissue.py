"""Multi-tissue modelling against MRtrix3 on the same single-shell phantom and thread count:
estimate_responses (with its tensor fit) vs `dwi2response dhollander`, mtnormalise vs
`mtnormalise`, and ss3t_fit per voxel and thread vs `dwi2fod msmt_csd` with WM and CSF."""
import os
import shutil
import subprocess
import tempfile
import time

import numpy as np

import _taloqen as tq
from common import best_time, n_cores

B = 3000.0


def hemisphere(n):
    i = np.arange(n) + 0.5
    z = 1 - i / n
    r = np.sqrt(1 - z * z)
    phi = np.pi * (3 - np.sqrt(5)) * i
    return np.c_[r * np.cos(phi), r * np.sin(phi), z]


def phantom(shape=(48, 48, 16), snr=30, seed=0, n_dir=60):
    """Slabs along x of single-fibre WM, 60° crossings, GM and CSF, Rician noise."""
    rng = np.random.default_rng(seed)
    bvals = np.r_[np.zeros(6), np.full(n_dir, B)]
    bvecs = np.r_[np.zeros((6, 3)), hemisphere(n_dir)]
    X, Y, Z = shape
    x, y, z = np.meshgrid(np.arange(X), np.arange(Y), np.arange(Z), indexing="ij")
    a = 0.3 * y + 0.2 * z
    u = np.stack([np.cos(a), np.sin(a), 0.3 * np.sin(0.5 * x)], -1)
    u /= np.linalg.norm(u, axis=-1, keepdims=True)
    p = np.cross(u, [0.2, 0.3, 1.0])
    p /= np.linalg.norm(p, axis=-1, keepdims=True)
    v = 0.5 * u + np.sqrt(0.75) * p

    def fibre(d):
        c = d @ bvecs.T
        return 1000.0 * np.exp(-bvals * (0.3e-3 + 1.4e-3 * c * c))

    j = 1 + rng.uniform(-0.05, 0.05, shape + (2,))
    gm = 1200 * j[..., :1] * np.exp(-bvals * 0.8e-3 * j[..., 1:])
    csf = 3000 * j[..., :1] * np.exp(-bvals * 3e-3 * (1 + 0.04 * (j[..., 1:] - 1)))
    wm_region = (x < 0.42 * X)[..., None]
    cross = (y >= Y // 2)[..., None]
    data = np.where(wm_region, np.where(cross, 0.5 * (fibre(u) + fibre(v)), fibre(u)) * j[..., :1],
                    np.where((x < 0.5 * X)[..., None], 0.5 * fibre(u) + 0.5 * gm, np.where((x < 0.75 * X)[..., None], gm, csf)))
    sigma = 1000.0 / snr
    data = np.hypot(data + rng.normal(0, sigma, data.shape), rng.normal(0, sigma, data.shape))
    return data.astype(np.float32), bvals, bvecs, np.ones(shape, bool)


def run(cmd, cwd):
    subprocess.run(cmd, check=True, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def best_run(cmd, cwd, repeat=3):
    """Best wall time of `repeat` runs of a peer command: the same best-of rule as our side."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        run(cmd, cwd)
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    data, bvals, bvecs, mask = phantom()
    threads = n_cores()
    n_vox = int(mask.sum())
    print(f"phantom {data.shape}, {n_vox} voxels, b=0 x6 + b={B:g} x60, {threads} threads")


    def responses():
        dti = tq.dti_fit_restore(data, bvals, bvecs, mask, n_threads=threads)
        return tq.estimate_responses(data, bvals, bvecs, mask, dti, n_threads=threads)


    t_resp = best_time(responses, repeat=3)
    r = responses()
    print(f"taloqen dti_fit_restore + estimate_responses : {t_resp:8.3f} s")

    # SS3T: one slab of voxels, single thread, one order and three candidate orders.
    sub = np.zeros_like(mask)
    sub[:, :, 8] = True
    n_sub = int(sub.sum())
    t_one = best_time(lambda: tq.ss3t_fit(data, bvals, bvecs, sub, r["wm"], r["gm"], r["csf"], n_threads=1), repeat=1)
    t_three = best_time(lambda: tq.ss3t_fit(data, bvals, bvecs, sub, r["wm"], r["gm"], r["csf"], n_threads=1,
                                            lmax_candidates=[4, 6, 8]), repeat=1)
    print(f"taloqen ss3t_fit lmax 8, 1 thread          : {n_sub / t_one:8.0f} voxels/s")
    print(f"taloqen ss3t_fit lmax 4/6/8 by BIC, 1 thread: {n_sub / t_three:8.0f} voxels/s")

    full = tq.ss3t_fit(data, bvals, bvecs, mask, r["wm"], r["gm"], r["csf"], n_threads=threads)
    t_norm = best_time(lambda: tq.mtnormalise(full["wm"], full["gm"], full["csf"], mask), repeat=3)
    print(f"taloqen mtnormalise                         : {t_norm:8.3f} s")

    if shutil.which("dwi2response") is None:
        print("MRtrix3 not installed: no peer ratios")
    else:
        import nibabel as nib

        with tempfile.TemporaryDirectory() as d:
            aff = np.diag([2.0, 2.0, 2.0, 1.0])
            nib.save(nib.Nifti1Image(data, aff), os.path.join(d, "dwi.nii"))
            nib.save(nib.Nifti1Image(mask.astype(np.uint8), aff), os.path.join(d, "mask.nii"))
            nib.save(nib.Nifti1Image(sub.astype(np.uint8), aff), os.path.join(d, "sub.nii"))
            np.savetxt(os.path.join(d, "bvals"), bvals[None], fmt="%g")
            np.savetxt(os.path.join(d, "bvecs"), bvecs.T, fmt="%.9f")
            grad = ["-fslgrad", "bvecs", "bvals"]
            nt = ["-nthreads", str(threads), "-force", "-quiet"]

            t_mr_resp = best_run(["dwi2response", "dhollander", "dwi.nii", "wm.txt", "gm.txt", "csf.txt", *grad, "-mask",
                                  "mask.nii", *nt], d)
            print(f"MRtrix3 dwi2response dhollander             : {t_mr_resp:8.3f} s   ratio {t_mr_resp / t_resp:6.1f}x "
                  f"(target >= 10x)")

            t0 = time.perf_counter()
            run(["dwi2fod", "msmt_csd", "dwi.nii", "wm.txt", "wmfod.mif", "csf.txt", "csf.mif", *grad, "-mask", "sub.nii",
                 "-nthreads", "1", "-force", "-quiet"], d)
            t_mr_fod = time.perf_counter() - t0
            mr_rate = n_sub / t_mr_fod
            print(f"MRtrix3 dwi2fod msmt_csd WM+CSF, 1 thread   : {mr_rate:8.0f} voxels/s (start-up included)   "
                  f"ratio {n_sub / t_one / mr_rate:5.1f}x with one order (target >= 3x), "
                  f"{n_sub / t_three / mr_rate:5.1f}x with three")

            for name, arr in (("wm", full["wm"]), ("gm", full["gm"]), ("csf", full["csf"])):
                nib.save(nib.Nifti1Image(arr, aff), os.path.join(d, f"t_{name}.nii"))
            t_mr_norm = best_run(["mtnormalise", "t_wm.nii", "n_wm.nii", "t_gm.nii", "n_gm.nii", "t_csf.nii", "n_csf.nii",
                                  "-mask", "mask.nii", *nt], d)
            print(f"MRtrix3 mtnormalise                         : {t_mr_norm:8.3f} s   ratio {t_mr_norm / t_norm:6.1f}x "
                  f"(target >= 3x)")


if __name__ == "__main__":
    main()
