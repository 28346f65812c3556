"""dti_fit_restore against dipy's TensorModel(fit_method="RESTORE") on the same voxels."""
import numpy as np

import _taloqen as tq
from common import best_time, multishell, n_cores, tensor_volume

bvals, bvecs = multishell()
n_vox = 4000
flat = tensor_volume(bvals, bvecs, n_vox)
data = flat.reshape(40, 10, 10, -1)
mask = np.ones(data.shape[:3], bool)

t1 = best_time(lambda: tq.dti_fit_restore(data, bvals, bvecs, mask, n_threads=1), repeat=7)
tn = best_time(lambda: tq.dti_fit_restore(data, bvals, bvecs, mask, n_threads=n_cores()), repeat=7)
ours1 = n_vox / t1
oursn = n_vox / tn
print(f"taloqen RESTORE, 1 thread : {ours1:10.0f} voxels/s")
print(f"taloqen RESTORE, {n_cores()} threads: {oursn:10.0f} voxels/s ({oursn / n_cores():.0f} per thread, "
      f"scaling {oursn / ours1:.2f}x of ideal {n_cores()}x)")

try:
    from dipy.core.gradients import gradient_table
    from dipy.reconst.dti import TensorModel
except ImportError:
    print("dipy not installed: no peer ratio")
else:
    gtab = gradient_table(bvals, bvecs=bvecs, b0_threshold=50)
    sub = flat[:600].astype(np.float64)
    sigma = 20.0  # the phantom's noise level, so dipy rejects outliers as designed
    model = TensorModel(gtab, fit_method="RESTORE", sigma=sigma)
    td = best_time(lambda: model.fit(sub), repeat=3)
    dipy_rate = len(sub) / td
    print(f"dipy RESTORE (1 thread)   : {dipy_rate:10.0f} voxels/s")
    print(f"ratio, 1 thread           : {ours1 / dipy_rate:10.1f}x  (target >= 20x)")

    # The data RESTORE exists for: a signal dropout in one volume of 30% of the voxels.
    rng = np.random.default_rng(5)
    bad = flat.copy()
    for i in np.nonzero(rng.random(n_vox) < 0.3)[0]:
        bad[i, rng.integers(6, len(bvals))] *= rng.uniform(0.2, 0.5)
    t_bad = best_time(lambda: tq.dti_fit_restore(bad.reshape(data.shape), bvals, bvecs, mask, n_threads=1), repeat=7)
    td_bad = best_time(lambda: model.fit(bad[:600].astype(np.float64)), repeat=3)
    print(f"with dropouts: taloqen {n_vox / t_bad:8.0f}, dipy {600 / td_bad:6.0f} voxels/s, "
          f"ratio {(n_vox / t_bad) / (600 / td_bad):.1f}x")
