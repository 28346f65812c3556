"""tq-batch: one pipeline over many subjects on Dask (dask.distributed).

A subject is a directory holding one DWI (`*.nii`/`*.nii.gz`, the mask excluded), its FSL
`*bval*` and `*bvec*` files and optionally a `*mask*.nii[.gz]`. Each subject is one task; the
engine's own threads work inside it. A subject whose output directory exists is finished
(outputs are renamed into place only after success) and is skipped on a re-run."""
from __future__ import annotations

import argparse
import csv
import sys
import time
from pathlib import Path

from .cli import TOOLS, fail, run_tool
from .io import InputError

PIPELINES = {"shore": "tq-shore", "response": "tq-response", "ss3t": "tq-ss3t-full", "qc": "tq-qc"}


def find_inputs(subject):
    d = Path(subject)
    if not d.is_dir():
        raise InputError(f"subject '{d}' is not a directory")
    files = sorted(p for p in d.iterdir() if p.is_file())
    images = [p for p in files if p.name.endswith((".nii", ".nii.gz"))]
    masks = [p for p in images if "mask" in p.name.lower()]
    dwis = [p for p in images if p not in masks]
    bvals = [p for p in files if "bval" in p.name.lower()]
    bvecs = [p for p in files if "bvec" in p.name.lower()]
    for what, found in (("DWI", dwis), ("bvals", bvals), ("bvecs", bvecs)):
        if len(found) != 1:
            raise InputError(f"subject '{d.name}': expected one {what} file, found {len(found)}")
    if len(masks) > 1:
        raise InputError(f"subject '{d.name}': expected at most one mask, found {len(masks)}")
    return dwis[0], bvals[0], bvecs[0], (masks[0] if masks else None)


def run_subject(pipeline, subject, output, n_threads=None, opts=None):
    """One subject's task: returns a summary row (never raises, so one subject cannot stop the rest)."""
    name = Path(subject).name
    t0 = time.perf_counter()
    row = {"subject": name, "status": "done", "seconds": 0.0, "error": ""}
    try:
        dwi, bvals, bvecs, mask = find_inputs(subject)
        cls = TOOLS[PIPELINES[pipeline]]
        res, lines, _ = run_tool(cls, dwi, bvals, bvecs, output, mask=mask, opts=opts, n_threads=n_threads)
        row.update({k: v for k, v in lines if k not in ("input", "output")})
        for key in ("ndc", "ndc_masked", "dwi_contrast_ratio", "dwi_contrast_ratio_masked"):
            if "qc" in res and key in res["qc"]:
                row[key] = res["qc"][key]
    except Exception as e:  # reported in the table, the batch carries on
        row.update(status="failed", error=(str(e).splitlines() or [type(e).__name__])[0])
    row["seconds"] = round(time.perf_counter() - t0, 3)
    return row


def default_options(pipeline):
    """The tool's defaults, as its command line would give them."""
    from .cli import common_parser

    cls = TOOLS[PIPELINES[pipeline]]
    p = common_parser(cls.name, "")
    cls.add_arguments(p)
    return cls.options(p.parse_args(["d", "b", "v", "-o", "o"]))


def write_csv(path, rows):
    keys = ["subject", "status", "seconds"]
    for r in rows:
        keys += [k for k in r if k not in keys and k != "error"]
    keys.append("error")
    path = Path(path)
    tmp = path.with_name(f".{path.name}.tmp")
    with open(tmp, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys, restval="")
        w.writeheader()
        w.writerows(rows)
    tmp.replace(path)


def parser():
    p = argparse.ArgumentParser(prog="tq-batch", description="Run one pipeline per subject directory on Dask.")
    p.add_argument("pipeline", metavar="PIPELINE", choices=sorted(PIPELINES), help=", ".join(sorted(PIPELINES)))
    p.add_argument("subjects", metavar="SUBJECT_DIRS", nargs="+", help="one directory per subject")
    p.add_argument("-o", "--output", required=True, metavar="OUT", help="output directory, one folder per subject")
    p.add_argument("--scheduler", metavar="ADDRESS", help="existing Dask scheduler (default: a local cluster)")
    p.add_argument("--workers", type=int, default=1, help="local-cluster workers (default 1; each uses --nthreads)")
    p.add_argument("--nthreads", type=int, metavar="N", help="engine threads per subject (default: all)")
    p.add_argument("--summary", metavar="CSV", help="summary table (default OUT/summary.csv)")
    p.add_argument("--quiet", action="store_true", help="no progress lines")
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        from dask.distributed import Client, LocalCluster, as_completed
    except ImportError:
        return fail("tq-batch", "dask.distributed is not installed (pip install 'dask[distributed]')", 2)
    out = Path(args.output)
    names = [Path(s).name for s in args.subjects]
    if len(set(names)) != len(names):
        return fail("tq-batch", "subject directories must have distinct names", 2)
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        return fail("tq-batch", f"cannot create '{out}': {e.strerror}", 1)
    opts = default_options(args.pipeline)
    rows, todo = [], []
    for s in args.subjects:
        if (out / Path(s).name).is_dir():
            rows.append({"subject": Path(s).name, "status": "skipped", "seconds": 0.0, "error": ""})
        else:
            todo.append(s)
    if todo:
        cluster = None
        if args.scheduler:
            client = Client(args.scheduler)
        else:
            cluster = LocalCluster(n_workers=max(args.workers, 1), threads_per_worker=1, processes=True,
                                   dashboard_address=None)
            client = Client(cluster)
        try:
            futs = [client.submit(run_subject, args.pipeline, s, out / Path(s).name, args.nthreads, opts,
                                  key=f"tq-{args.pipeline}-{Path(s).name}-{time.time_ns()}", pure=False) for s in todo]
            for k, f in enumerate(as_completed(futs), 1):
                row = f.result()
                rows.append(row)
                if not args.quiet:
                    print(f"tq-batch: [{k}/{len(todo)}] {row['subject']} {row['status']} ({row['seconds']:.1f} s)"
                          + (f": {row['error']}" if row["error"] else ""), file=sys.stderr, flush=True)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    order = {n: i for i, n in enumerate(names)}
    rows.sort(key=lambda r: order[r["subject"]])
    summary = Path(args.summary) if args.summary else out / "summary.csv"
    write_csv(summary, rows)
    counts = {s: sum(r["status"] == s for r in rows) for s in ("done", "skipped", "failed")}
    print(f"tq-batch summary: {counts['done']} done, {counts['skipped']} skipped, {counts['failed']} failed; {summary}")
    for r in rows:
        if r["status"] == "failed":
            print(f"  {r['subject']}: {r['error']}")
    return 1 if counts["failed"] else 0


def console_main():
    sys.exit(main())
