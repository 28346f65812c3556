"""Foreign-format writers on 100k masked voxels (Tournier SH of degree 8, two fixels each):
seconds in each writer, and for the gzip-compressed formats the ratio to zlib's own time to
compress the same uncompressed stream at the same level, measured in the same run."""
import gzip
import os
import sys
import tempfile
import zlib

import numpy as np

from common import best_time

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.environ.get("TALOQEN_MODULE_DIR", ""), os.path.join(here, "..", "tests")]
import kvf_testing as kt  # noqa: E402


def phantom(n_vox=100_000, seed=0):
    rng = np.random.default_rng(seed)
    shape = (60, 60, 40)
    mask = np.zeros(shape, np.uint8)
    mask.flat[rng.choice(mask.size, n_vox, replace=False)] = 1
    sh = (rng.normal(size=(n_vox, 45)) * 0.05).astype(np.float32)
    sh[:, 0] = 1.0
    dirs = rng.normal(size=(2 * n_vox, 3))
    dirs /= np.linalg.norm(dirs, axis=1)[:, None]
    arrays = [("sh", "coefficients", sh), ("dpf", "amplitude", rng.uniform(0.1, 1, 2 * n_vox).astype(np.float32)),
              ("dpf", "qa", rng.uniform(0, 1, 2 * n_vox).astype(np.float32)),
              ("dpv", "gfa", rng.uniform(0, 1, n_vox).astype(np.float32))]
    return dict(mask=mask, affine=np.diag([2.0, 2.0, 2.0, 1.0]), offsets=np.arange(0, 2 * n_vox + 1, 2),
                directions=dirs.astype(np.float32), arrays=arrays, sh_order=8, sh_basis="tournier07")


def main():
    ds = phantom()
    with tempfile.TemporaryDirectory() as tmp:
        cases = [("fib", "out.fib.gz", {}, 6), ("fib", "out.fz", {"fz": True}, 6),
                 ("mrtrix-sh", "sh.mif.gz", {}, 1), ("mrtrix-sh", "sh.mif", {}, None),
                 ("mrtrix-fixels", "fixels", {}, None), ("pam5", "out.pam5", {}, None)]
        for kind, name, options, level in cases:
            path = os.path.join(tmp, name)
            secs = min(kt.write_foreign_timed(kind, path, options=options, **ds)[1] for _ in range(3))
            line = f"{kind:14s} {name:10s} writer {secs:7.3f} s"
            if level is not None:
                raw = gzip.open(path).read()
                ref = best_time(lambda: zlib.compress(raw, level))
                line += f"   zlib level {level} on the same {len(raw) / 1e6:6.1f} MB {ref:7.3f} s   ratio {secs / ref:5.2f}"
            print(line)


if __name__ == "__main__":
    main()
