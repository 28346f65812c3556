"""qc_fixel_coherence with the gradient-table check on a 96×96×60 FA/direction map (about 150k
masked voxels), against a NumPy pass of the plain neighbour-alignment test over the same map."""
import time

import numpy as np

import _taloqen as tq
from common import best_time, n_cores

shape = (96, 96, 60)
rng = np.random.default_rng(0)
x, y, z = np.meshgrid(*[np.arange(s, dtype=np.float64) - (s - 1) / 2 for s in shape], indexing="ij")
mask = (x / 38.5) ** 2 + (y / 38.5) ** 2 + (z / 24.0) ** 2 < 1
# Bundles circling a slightly tilted axis, FA highest along rings of radius ~10 and ~25 voxels.
axis = np.array([0.1, 0.2, 1.0]) / np.linalg.norm([0.1, 0.2, 1.0])
p = np.stack([x, y, z], axis=-1)
tangent = np.cross(axis, p)
tangent += 0.15 * rng.normal(size=tangent.shape) * np.linalg.norm(tangent, axis=-1, keepdims=True).clip(1e-3)
principal_dir = (tangent / np.linalg.norm(tangent, axis=-1, keepdims=True).clip(1e-9)).astype(np.float32)
rho = np.linalg.norm(p - (p @ axis)[..., None] * axis, axis=-1)
fa = (0.15 + 0.6 * np.exp(-((rho % 15 - 10) / 3) ** 2) + 0.05 * rng.random(shape)).astype(np.float32)
affine = np.diag([2.0, 2.0, 2.0, 1.0])


def numpy_alignment():
    """The peer yardstick: one vectorised pass comparing each direction with its x neighbour."""
    d = principal_dir.astype(np.float64)
    ok = np.abs(np.einsum("...i,...i->...", d[1:], d[:-1])) >= np.cos(np.deg2rad(15))
    return np.sum(fa[1:][ok & mask[1:]]) / np.sum(fa[1:][mask[1:]])


def run(n, check=True):
    return tq.qc_fixel_coherence(principal_dir, fa, mask, affine, check_gradient_table=check, n_threads=n)


def best_cpu(fn, repeat=3):
    """Process CPU time: on a shared, busy machine it is steadier than the wall clock."""
    best = float("inf")
    for _ in range(repeat):
        t = time.process_time()
        fn()
        best = min(best, time.process_time() - t)
    return best


rep = run(n_cores())
t_np = best_time(numpy_alignment, repeat=3)
t_plain = best_time(lambda: run(1, check=False), repeat=3)
t1 = best_time(lambda: run(1), repeat=3)
tn = best_time(lambda: run(n_cores()), repeat=3)
c1 = best_cpu(lambda: run(1))
cn = best_cpu(lambda: run(n_cores()))
print(f"map {shape}, {mask.sum()} masked voxels; best {rep['gradient_table']['best']}, "
      f"ratio {rep['gradient_table_ratio']:.2f}, chains {rep['chain_length_mm']:.1f} mm, coherence {rep['coherence']:.3f}")
print(f"NumPy neighbour-alignment pass : {t_np * 1000:8.1f} ms")
print(f"without the check, 1 thread    : {t_plain * 1000:8.1f} ms  ({t_plain / t_np:.1f}x the NumPy pass)")
print(f"with the check, 1 thread       : {t1 * 1000:8.1f} ms  ({t1 / t_np:.1f}x the NumPy pass, target <= 5 s)")
print(f"with the check, {n_cores()} threads      : {tn * 1000:8.1f} ms  (scaling {t1 / tn:.2f}x of ideal {n_cores()}x)")
print(f"CPU time with the check        : {c1 * 1000:8.1f} ms on 1 thread, {cn * 1000:.1f} ms on {n_cores()} "
      f"(parallel overhead {cn / c1:.2f}x)")
