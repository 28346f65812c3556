"""Runs every bench/bench_*.py in turn; each prints its own figures and peer ratios."""
import glob
import os
import runpy
import sys

# Peers run single-threaded: their BLAS would otherwise use every core behind our back.
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
only = sys.argv[1:]
for path in sorted(glob.glob(os.path.join(here, "bench_*.py"))):
    name = os.path.basename(path)[6:-3]
    if only and name not in only:
        continue
    print(f"== {name}")
    runpy.run_path(path, run_name="__main__")
    print()
