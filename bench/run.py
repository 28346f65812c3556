"""Runs every bench/bench_*.py in turn; each prints its own figures and peer ratios."""
import glob
import os
import runpy
import sys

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
