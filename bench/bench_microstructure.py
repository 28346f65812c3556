"""shore_microstructure on a 100k-voxel coefficient volume (radial order 6) against one NumPy
pass reading the same coefficients (`coef.sum()`), measured in the same run. The timings
alternate, each the best of several, so that other work on the machine disturbs the pass and
the call alike."""
import time

import numpy as np

import _taloqen as tq
from common import multishell, n_cores, tensor_volume


def best_of(fns, clock, repeat=9):
    """Best time of each function, the calls interleaved round by round."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t = clock()
            fn()
            best[i] = min(best[i], clock() - t)
    return best


# Coefficients of 500 fitted voxels, tiled to 100k with a little jitter; fibre directions.
bvals, bvecs = multishell(per_shell=30)
data = tensor_volume(bvals, bvecs, 500, noise=0.02).reshape(5, 10, 10, -1)
seed = tq.shore_fit(data, bvals, bvecs, np.ones(data.shape[:3], bool), regularization="l2")["coefficients"]
seed = seed.reshape(-1, 72)
rng = np.random.default_rng(0)
coef = np.tile(seed, (200, 1))
coef = (coef * (1 + 0.01 * rng.normal(size=coef.shape))).astype(np.float32).reshape(100, 100, 10, 72)
mask = np.ones(coef.shape[:3], bool)
dirs = rng.normal(size=coef.shape[:3] + (3,)).astype(np.float32)

t_sum, t_ms, t_ms_dirs = best_of([lambda: coef.sum(), lambda: tq.shore_microstructure(coef, 6, 700.0, mask),
                                  lambda: tq.shore_microstructure(coef, 6, 700.0, mask, dirs)], time.perf_counter)
print(f"coef.sum() over (100,100,10,72)  : {1000 * t_sum:8.1f} ms")
print(f"shore_microstructure, 100k voxels: {1000 * t_ms:8.1f} ms ({t_ms / t_sum:.2f}x the pass; target <= 2x; "
      f"{n_cores()} threads)")
print(f"  with directions (RTAP, RTPP)   : {1000 * t_ms_dirs:8.1f} ms ({t_ms_dirs / t_sum:.2f}x)")
# Processor time of the process, single-threaded: the figure other work disturbs least.
c_sum, c_copy, c_ms, c_ms_dirs = best_of(
    [lambda: coef.sum(), lambda: coef.copy(), lambda: tq.shore_microstructure(coef, 6, 700.0, mask, n_threads=1),
     lambda: tq.shore_microstructure(coef, 6, 700.0, mask, dirs, n_threads=1)], time.process_time)
print(f"  processor time, 1 thread       : {1000 * c_ms:8.1f} ms vs {1000 * c_sum:.1f} ms for the pass "
      f"({c_ms / c_sum:.2f}x; coef.copy() alone: {c_copy / c_sum:.2f}x)")
print(f"  same, with directions          : {1000 * c_ms_dirs:8.1f} ms ({c_ms_dirs / c_sum:.2f}x)")
