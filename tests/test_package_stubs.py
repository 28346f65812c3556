"""The engine's type stubs agree with the built module's signatures (mypy.stubtest)."""
import subprocess
import sys
from pathlib import Path

import pytest

import pkg_files as pf

pytest.importorskip("mypy")

STUBS = Path(__file__).resolve().parent.parent / "python"


def stubtest(stub_dir, work):
    env = pf.env()
    env["MYPYPATH"] = str(stub_dir)
    env["MYPY_CACHE_DIR"] = str(work / "mypy-cache")  # never inside the source tree
    return subprocess.run([sys.executable, "-m", "mypy.stubtest", "_taloqen"], capture_output=True, text=True,
                          env=env, cwd=work, timeout=600)


def test_stubs_match_the_module(tmp_path):
    r = stubtest(STUBS, tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    # The check has teeth: a renamed parameter is caught.
    text = (STUBS / "_taloqen.pyi").read_text()
    (tmp_path / "bad").mkdir()
    (tmp_path / "bad" / "_taloqen.pyi").write_text(text.replace("def b0_mask(data: _F32, bvals:", "def b0_mask(data: _F32, b:"))
    r = stubtest(tmp_path / "bad", tmp_path)
    assert r.returncode == 1 and "b0_mask" in r.stdout
