"""tq-ss3t-full on files against the same pipeline on arrays already in memory: what loading
the NIfTI/FSL files and writing the outputs add to the engine's time. The phantom is
96×96×60 with 70 volumes by default (TQ_BENCH_CLI_SHAPE=X,Y,Z for a smaller one)."""
import os
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np

import taloqen
from bench_multitissue import phantom


def main():
    shape = tuple(int(v) for v in os.environ.get("TQ_BENCH_CLI_SHAPE", "96,96,60").split(","))
    data, bvals, bvecs, _ = phantom(shape, n_dir=64)
    with tempfile.TemporaryDirectory() as tmp:
        affine = np.diag([2.0, 2.0, 2.0, 1.0])  # det > 0: FSL's first axis is flipped back on load
        nib.Nifti1Image(data, affine).to_filename(os.path.join(tmp, "dwi.nii.gz"))
        np.savetxt(os.path.join(tmp, "bvals"), bvals[None], fmt="%g")
        flipped = bvecs * [-1, 1, 1]
        np.savetxt(os.path.join(tmp, "bvecs"), flipped.T, fmt="%.8f")

        dwi = taloqen.Dwi(data, affine, bvals, bvecs, None, (2.0, 2.0, 2.0))
        t = time.perf_counter()
        taloqen.ss3t_pipeline(dwi)
        engine = time.perf_counter() - t

        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        t = time.perf_counter()
        r = subprocess.run([sys.executable, "-m", "taloqen", "tq-ss3t-full", "dwi.nii.gz", "bvals", "bvecs",
                            "-o", "out", "--no-figure", "--quiet"], cwd=tmp, env=env, capture_output=True, text=True)
        cli = time.perf_counter() - t
        if r.returncode:
            raise SystemExit(r.stderr)
        times = r.stdout.split("time", 1)[1].splitlines()[0]
    print(f"phantom {list(data.shape)}: pipeline on arrays {engine:.2f} s; tq-ss3t-full {cli:.2f} s "
          f"(ratio {cli / engine:.2f})")
    print(f"  tool's own account:{times}")


if __name__ == "__main__":
    main()
