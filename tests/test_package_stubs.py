"""The engine's type stubs agree with the built module's signatures (mypy.stubtest)."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

import pkg_files as pf

pytest.importorskip("mypy")

STUBS = Path(__file__).resolve().parent.parent / "python"


def stubtest(stub_dir, work):
    """Functions the stubs describe that this engine build does not register yet are allowed."""
    import _taloqen

    stubbed = re.findall(r"^def (\w+)\(", (stub_dir / "_taloqen.pyi").read_text(), re.M)
    allow = work / "allowlist.txt"
    allow.write_text("".join(f"_taloqen.{n}\n" for n in stubbed if not hasattr(_taloqen, n)))
    env = pf.env()
    env["MYPYPATH"] = str(stub_dir)
    env["MYPY_CACHE_DIR"] = str(work / "mypy-cache")  # never inside the source tree
    return subprocess.run([sys.executable, "-m", "mypy.stubtest", "_taloqen", "--allowlist", str(allow)],
                          capture_output=True, text=True, env=env, cwd=work, timeout=600)


def test_stubs_match_the_module(tmp_path):
    r = stubtest(STUBS, tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
