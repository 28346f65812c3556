"""tq-batch on a local Dask cluster: three subjects, one broken; finished subjects are skipped
on the second run and match single runs of the tool."""
import csv
import json

import numpy as np
import pytest

import pkg_files as pf
from test_package_cli import MS_BVALS, MS_BVECS

pytest.importorskip("distributed")


def test_batch_runs_skips_and_reports(tmp_path):
    subjects = []
    for k, name in enumerate(("sub-01", "sub-02", "sub-03")):
        data = pf.tensor_phantom((6, 5, 4), MS_BVALS, MS_BVECS, seed=k)
        pf.write_series(tmp_path / "in" / name, data, MS_BVALS, MS_BVECS, pf.oblique_affine(flip=k == 1))
        subjects.append(tmp_path / "in" / name)
    np.savetxt(subjects[1] / "bvals", MS_BVALS[None, :-2])  # broken on purpose
    out = tmp_path / "out"

    r = pf.run("tq-batch", "qc", *subjects, "-o", out, "--nthreads", "1")
    assert r.returncode == 1 and "Traceback" not in r.stdout
    assert "2 done, 0 skipped, 1 failed" in r.stdout
    assert "sub-02: bvals has 41 entries but the DWI has 43 volumes" in r.stdout
    rows = list(csv.DictReader(open(out / "summary.csv")))
    assert [(w["subject"], w["status"]) for w in rows] == [("sub-01", "done"), ("sub-02", "failed"), ("sub-03", "done")]
    assert float(rows[0]["ndc_masked"]) > 0.5 and rows[1]["error"].startswith("bvals has 41")
    assert sorted(p.name for p in out.iterdir()) == ["sub-01", "sub-03", "summary.csv"]

    single = tmp_path / "single"
    r1 = pf.run("tq-qc", *(subjects[0] / f for f in ("dwi.nii.gz", "bvals", "bvecs")), "-o", single, "--quiet")
    assert r1.returncode == 0, r1.stderr
    assert json.loads((single / "qc.json").read_text()) == json.loads((out / "sub-01" / "qc.json").read_text())
    np.testing.assert_array_equal(pf.load(single / "fa.nii.gz"), pf.load(out / "sub-01" / "fa.nii.gz"))

    stamp = (out / "sub-01" / "qc.json").stat().st_mtime_ns
    r = pf.run("tq-batch", "qc", *subjects, "-o", out)
    assert "0 done, 2 skipped, 1 failed" in r.stdout
    assert (out / "sub-01" / "qc.json").stat().st_mtime_ns == stamp
