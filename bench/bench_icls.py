"""Non-negative SHORE (constrained least squares) against the L2 fit of the same data."""
import os
import sys
import time

import numpy as np

# The module of a build tree when TALOQEN_MODULE_DIR names one, else the installed module.
sys.path.insert(0, os.environ.get("TALOQEN_MODULE_DIR", ""))
import _taloqen as tq  # noqa: E402
from common import best_time, multishell, n_cores, tensor_volume  # noqa: E402


def best_cpu_time(fn, repeat=3):
    """Processor time of the process (all its threads): on a shared machine the figure that
    other work disturbs least, for single-threaded runs."""
    best = float("inf")
    for _ in range(repeat):
        t = time.process_time()
        fn()
        best = min(best, time.process_time() - t)
    return best


# --- non-negative fit vs L2 -------------------------------------------------------------------
bvals, bvecs = multishell(per_shell=30)
n_vox = 2000
flat = tensor_volume(bvals, bvecs, n_vox, noise=0.02)
data = flat.reshape(20, 10, 10, -1)
mask = np.ones(data.shape[:3], bool)

t_l2 = best_time(lambda: tq.shore_fit(data, bvals, bvecs, mask, regularization="l2", n_threads=1), repeat=5)
t_nn = best_time(lambda: tq.shore_fit(data, bvals, bvecs, mask, regularization="nonneg", n_threads=1), repeat=3)
t_nn_all = best_time(lambda: tq.shore_fit(data, bvals, bvecs, mask, regularization="nonneg", n_threads=n_cores()),
                     repeat=3)
fit = tq.shore_fit(data, bvals, bvecs, mask, regularization="nonneg", diagnostics=True)
print(f"L2, 1 thread                     : {n_vox / t_l2:10.0f} voxels/s ({1e6 * t_l2 / n_vox:6.1f} us/voxel)")
print(f"nonneg, 1 thread                 : {n_vox / t_nn:10.0f} voxels/s ({1e6 * t_nn / n_vox:6.1f} us/voxel)")
print(f"nonneg, {n_cores()} threads                : {n_vox / t_nn_all:10.0f} voxels/s "
      f"({n_vox / t_nn_all / n_cores():.0f} per thread)")
print(f"  constraint additions per voxel : {fit['iterations'][mask].mean():10.1f} (max {fit['iterations'].max()})")
print(f"  per-voxel cost nonneg / L2     : {t_nn / t_l2:10.1f}x  (target <= 10x)")
c_l2 = best_cpu_time(lambda: tq.shore_fit(data, bvals, bvecs, mask, regularization="l2", n_threads=1), repeat=5)
c_nn = best_cpu_time(lambda: tq.shore_fit(data, bvals, bvecs, mask, regularization="nonneg", n_threads=1))
print(f"  same in processor time         : {1e6 * c_nn / n_vox:6.1f} vs {1e6 * c_l2 / n_vox:.1f} us/voxel, "
      f"{c_nn / c_l2:.1f}x")
