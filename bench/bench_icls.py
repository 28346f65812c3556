"""Non-negative SHORE (constrained least squares) against the L2 fit of the same data, and
shore_microstructure on a 100k-voxel coefficient volume against one NumPy pass over it."""
import time

import numpy as np

import _taloqen as tq
from common import best_time, multishell, n_cores, tensor_volume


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

# --- microstructure on 100k voxels ------------------------------------------------------------
# Coefficients of 500 fitted voxels, tiled to 100k with a little jitter; fibre directions.
seed = tq.shore_fit(data[:5], bvals, bvecs, mask[:5], regularization="l2")["coefficients"].reshape(-1, 72)
rng = np.random.default_rng(0)
coef = np.tile(seed, (200, 1))
coef = (coef * (1 + 0.01 * rng.normal(size=coef.shape))).astype(np.float32).reshape(100, 100, 10, 72)
big_mask = np.ones(coef.shape[:3], bool)
dirs = rng.normal(size=coef.shape[:3] + (3,)).astype(np.float32)

t_sum = best_time(lambda: coef.sum(), repeat=5)
t_ms = best_time(lambda: tq.shore_microstructure(coef, 6, 700.0, big_mask), repeat=5)
t_ms_dirs = best_time(lambda: tq.shore_microstructure(coef, 6, 700.0, big_mask, dirs), repeat=5)
print(f"coef.sum() over (100,100,10,72)  : {1000 * t_sum:8.1f} ms")
print(f"shore_microstructure, 100k voxels: {1000 * t_ms:8.1f} ms ({t_ms / t_sum:.2f}x the pass; target <= 2x)")
print(f"  with directions (RTAP, RTPP)   : {1000 * t_ms_dirs:8.1f} ms ({t_ms_dirs / t_sum:.2f}x)")
c_sum = best_cpu_time(lambda: coef.sum(), repeat=5)
c_copy = best_cpu_time(lambda: coef.copy(), repeat=5)
c_ms = best_cpu_time(lambda: tq.shore_microstructure(coef, 6, 700.0, big_mask, n_threads=1), repeat=5)
print(f"  processor time, 1 thread       : {1000 * c_ms:8.1f} ms vs {1000 * c_sum:.1f} ms for the pass "
      f"({c_ms / c_sum:.2f}x; the one input copy alone, as coef.copy(): {c_copy / c_sum:.2f}x)")
