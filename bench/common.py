"""Shared helpers of the benchmarks: phantoms and a best-of-n timer (the minimum is the
figure least disturbed by other work on the machine)."""
import os
import time

import numpy as np


def best_time(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def n_cores():
    return len(os.sched_getaffinity(0))


def multishell(seed=0, per_shell=32, shells=(1000.0, 2000.0, 3000.0), n_b0=6):
    rng = np.random.default_rng(seed)
    bvals = np.concatenate([np.zeros(n_b0)] + [np.full(per_shell, b) for b in shells])
    v = rng.normal(size=(len(bvals), 3))
    bvecs = v / np.linalg.norm(v, axis=1)[:, None]
    bvecs[:n_b0] = 0
    return bvals, bvecs


def tensor_volume(bvals, bvecs, n_vox, seed=1, noise=0.02):
    rng = np.random.default_rng(seed)
    data = np.empty((n_vox, len(bvals)), np.float32)
    for i in range(n_vox):
        ev = np.array([rng.uniform(1.2e-3, 2e-3), *([rng.uniform(2e-4, 6e-4)] * 2)])
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        D = q @ np.diag(ev) @ q.T
        s = 1000 * np.exp(-bvals * np.einsum("ni,ij,nj->n", bvecs, D, bvecs))
        data[i] = np.abs(s + 1000 * noise * rng.normal(size=s.shape))
    return data
