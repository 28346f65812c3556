"""shore_fit: L2 against dipy's ShoreModel.fit; the default L1 fit's rate, iterations and
arithmetic rate of the FISTA loop against the core's double-precision peak."""
import numpy as np

import _taloqen as tq
from common import best_time, multishell, n_cores, tensor_volume


def peak_gflops_per_core():
    flags, mhz = set(), 0.0
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags") and not flags:
                flags = set(line.split(":")[1].split())
            if line.startswith("cpu MHz") and not mhz:
                mhz = float(line.split(":")[1])
    # Double-precision flops per cycle: two FMA pipes of the widest vector unit.
    per_cycle = 32 if "avx512f" in flags else 16 if {"avx2", "fma"} <= flags else 4
    return per_cycle * mhz / 1000.0, per_cycle, mhz


bvals, bvecs = multishell(per_shell=30)
n_vox = 2000
flat = tensor_volume(bvals, bvecs, n_vox, noise=0.02)
data = flat.reshape(20, 10, 10, -1)
mask = np.ones(data.shape[:3], bool)
N = len(bvals)

# --- L2 against dipy ----------------------------------------------------------------------
t_l2 = best_time(lambda: tq.shore_fit(data, bvals, bvecs, mask, regularization="l2", n_threads=1))
l2_rate = n_vox / t_l2
print(f"L2, 1 thread              : {l2_rate:12.0f} voxels/s")
try:
    from dipy.core.gradients import gradient_table
    from dipy.reconst.shore import ShoreModel
except ImportError:
    print("dipy not installed: no peer ratio")
else:
    tau = tq.shore_fit(data[:1, :1, :1], bvals, bvecs, mask[:1, :1, :1], regularization="l2")["sidecar"]["tau_seconds"]
    model = ShoreModel(gradient_table(bvals, bvecs=bvecs, b0_threshold=50), radial_order=6, zeta=700,
                       lambdaN=1e-8, lambdaL=1e-8, tau=tau)
    sub = flat[:100].astype(np.float64)
    td = best_time(lambda: [model.fit(v) for v in sub], repeat=1)
    dipy_rate = len(sub) / td
    print(f"dipy ShoreModel.fit       : {dipy_rate:12.0f} voxels/s")
    print(f"ratio, 1 thread           : {l2_rate / dipy_rate:12.0f}x  (target >= 100x)")

# --- default L1 ---------------------------------------------------------------------------
t1 = best_time(lambda: tq.shore_fit(data, bvals, bvecs, mask, n_threads=1), repeat=2)
tn = best_time(lambda: tq.shore_fit(data, bvals, bvecs, mask, n_threads=n_cores()), repeat=2)
print(f"L1 l2-anchored (20 weights), 1 thread : {n_vox / t1:8.0f} voxels/s")
print(f"L1 l2-anchored, {n_cores()} threads          : {n_vox / tn:8.0f} voxels/s "
      f"({n_vox / tn / n_cores():.0f} per thread)")
fit = tq.shore_fit(data, bvals, bvecs, mask, diagnostics=True, n_threads=1)
print(f"  iterations of the chosen fit, mean  : {fit['iterations'][mask].mean():8.1f}")

# The FISTA loop in isolation: a fixed weight at the default fit's median, so each voxel's
# iteration count is known exactly; each iteration is one K×K product (2K² flops) plus O(K).
K = 72
alpha = fit["alpha_distribution"][0]
fixed = lambda: tq.shore_fit(data, bvals, bvecs, mask, alpha_mode="fixed", alpha=alpha, n_threads=1,
                             diagnostics=True)
t_fixed = best_time(fixed, repeat=2)
iters = fixed()["iterations"][mask].astype(np.float64).sum()
gflops = iters * (2 * K * K + 10 * K) / t_fixed / 1e9
peak, per_cycle, mhz = peak_gflops_per_core()
print(f"  fixed alpha={alpha:.3g}: {iters / n_vox:.0f} iterations/voxel, {gflops:.1f} GFLOP/s on one core")
print(f"  core peak {peak:.1f} GFLOP/s ({per_cycle} flops/cycle at {mhz:.0f} MHz): {100 * gflops / peak:.0f}% "
      f"(target >= 25%)")
