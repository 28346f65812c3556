"""SH-refined peaks + FMLS lobes of lmax-8 ODFs (sampling is one 321×45 product per voxel, the
rest graph work on the 321 ODF8 vertices), one thread, against dipy's peak_directions on the
same ODFs sampled on its default sphere."""
import time

import numpy as np

from common import best_time

try:
    import _kvf_testing as ext
except ImportError:
    print("_kvf_testing not built (configure with tests enabled): skipped")
    raise SystemExit(0)

from dipy.reconst.shm import real_sh_tournier  # noqa: E402

rng = np.random.default_rng(0)
n_vox = 20000


def fibre_sh(axes, weights):
    """Tournier coefficients of Σ w·(u·p)⁸ lobes: crossing FOD-like ODFs of degree 8."""
    n = 4000
    z = 1 - (np.arange(n) + 0.5) * 2 / n
    r = np.sqrt(1 - z * z)
    phi = np.arange(n) * np.pi * (3 - np.sqrt(5))
    d = np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=1)
    B, _, _ = real_sh_tournier(8, np.arccos(z), phi % (2 * np.pi), legacy=False)
    pinv = np.linalg.pinv(B)
    out = np.empty((len(axes), 45), np.float32)
    for i, (a, w) in enumerate(zip(axes, weights)):
        out[i] = pinv @ ((d @ a.T) ** 8 @ w)
    return out


k = 200  # distinct ODFs, tiled to n_vox voxels
axes = rng.normal(size=(k, 2, 3))
axes /= np.linalg.norm(axes, axis=2, keepdims=True)
weights = np.c_[np.ones(k), rng.uniform(0.3, 1.0, k)]
coeffs = np.tile(fibre_sh(axes, weights), (n_vox // k, 1))
raw = coeffs.tobytes()



def best_cpu_time(fn, repeat):
    """CPU time of this thread: the per-thread figure even when other work shares the cores."""
    best = float("inf")
    for _ in range(repeat):
        t = time.thread_time()
        fn()
        best = min(best, time.thread_time() - t)
    return best


t = best_time(lambda: ext.peaks_and_lobes(raw, n_vox, 8, False), repeat=5)
tc = best_cpu_time(lambda: ext.peaks_and_lobes(raw, n_vox, 8, False), repeat=5)
peaks, lobes = ext.peaks_and_lobes(raw, n_vox, 8, False)
ours = n_vox / t
print(f"taloqen peaks+SH refinement+FMLS, 1 thread: {ours:10.0f} voxels/s wall, {n_vox / tc:.0f} voxels/s of CPU "
      f"time (target >= 20000; {peaks / n_vox:.2f} peaks, {lobes / n_vox:.2f} lobes per voxel)")

try:
    from dipy.data import default_sphere
    from dipy.direction.peaks import peak_directions
except ImportError:
    print("dipy not installed: no peer ratio")
else:
    v = default_sphere.vertices
    Bd, _, _ = real_sh_tournier(8, np.arccos(np.clip(v[:, 2], -1, 1)), np.arctan2(v[:, 1], v[:, 0]), legacy=False)
    odfs = coeffs[:1000].astype(np.float64) @ Bd.T
    td = best_time(lambda: [peak_directions(o, default_sphere, relative_peak_threshold=0.5, min_separation_angle=25) for o in odfs], repeat=3)
    dipy_rate = len(odfs) / td
    print(f"dipy peak_directions (no refinement, no lobes), 1 thread: {dipy_rate:10.0f} voxels/s")
    print(f"ratio, 1 thread: {ours / dipy_rate:10.1f}x")
