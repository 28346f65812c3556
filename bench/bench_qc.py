"""qc_assess on a 96×96×60×100 series against one streaming pass over it (data.sum())."""
import os
import sys
import time

import numpy as np

# The module of a build tree when TALOQEN_MODULE_DIR names one, else the installed module.
sys.path.insert(0, os.environ.get("TALOQEN_MODULE_DIR", ""))
import _taloqen as tq  # noqa: E402
from common import best_time, multishell, n_cores  # noqa: E402

bvals, bvecs = multishell(per_shell=32, n_b0=4)  # 100 volumes
shape = (96, 96, 60)
rng = np.random.default_rng(0)
# Smooth anatomy scaled per volume, plus noise: every metric has real work to do.
x, y, z = np.meshgrid(*[np.linspace(-1, 1, s, dtype=np.float32) for s in shape], indexing="ij")
anatomy = (1.5 + np.cos(3 * x) * np.cos(2 * y) * np.cos(2 * z)).astype(np.float32)
data = np.empty(shape + (len(bvals),), np.float32)
for v in range(len(bvals)):
    data[..., v] = anatomy * np.float32(1000 * np.exp(-bvals[v] * 7e-4)) + rng.normal(0, 20, shape).astype(np.float32)
mask = anatomy > 1.0

t_sum = best_time(lambda: data.sum(), repeat=7)
t1 = best_time(lambda: tq.qc_assess(data, bvals, bvecs, mask, n_threads=1), repeat=3)
tn = best_time(lambda: tq.qc_assess(data, bvals, bvecs, mask, n_threads=n_cores()), repeat=3)

def best_cpu(fn, repeat=3):
    """Process CPU time: on a shared, busy machine it is steadier than the wall clock."""
    best = float("inf")
    for _ in range(repeat):
        t = time.process_time()
        fn()
        best = min(best, time.process_time() - t)
    return best


c_sum = best_cpu(lambda: data.sum(), repeat=7)
c1 = best_cpu(lambda: tq.qc_assess(data, bvals, bvecs, mask, n_threads=1))
print(f"series {shape + (len(bvals),)} float32, {data.nbytes / 2**20:.0f} MiB, mask {mask.sum()} voxels")
print(f"data.sum() pass           : {t_sum * 1000:8.1f} ms")
print(f"qc_assess, 1 thread       : {t1 * 1000:8.1f} ms  ({t1 / t_sum:.1f}x the pass, target <= 40x)")
print(f"qc_assess, {n_cores()} threads      : {tn * 1000:8.1f} ms  ({tn / t_sum:.1f}x the pass, "
      f"scaling {t1 / tn:.2f}x of ideal {n_cores()}x)")
print(f"CPU time, 1 thread        : {c1 * 1000:8.1f} ms  ({c1 / c_sum:.1f}x the pass's {c_sum * 1000:.1f} ms)")
