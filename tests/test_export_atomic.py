"""All-or-nothing export: an existing destination is refused without `overwrite`, replaced in
one step with it, and left byte-identical (with no temporary sibling) by any failure: a
validation error, an unwritable location or a file-size limit hit while writing."""
import hashlib
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _taloqen as tq
import kvf_reader

K6 = 72


def coefficients(shape=(3, 3, 2), seed=0):
    rng = np.random.default_rng(seed)
    c = np.zeros(shape + (K6,), np.float32)
    c[..., :29] = rng.normal(size=shape + (29,)).astype(np.float32)
    return c


def export(path, coeffs=None, **kwargs):
    coeffs = coefficients() if coeffs is None else coeffs
    tq.shore_export(path, coeffs, np.eye(4), 6, 700.0, microstructure=False, **kwargs)


def tree_digest(path):
    """A digest of a file or of every file (names and bytes) below a directory."""
    h = hashlib.sha256()
    if os.path.isfile(path):
        h.update(open(path, "rb").read())
        return h.hexdigest()
    for root, dirs, files in sorted(os.walk(path)):
        dirs.sort()
        for f in sorted(files):
            full = os.path.join(root, f)
            h.update(os.path.relpath(full, path).encode())
            h.update(open(full, "rb").read())
    return h.hexdigest()


def temporaries(directory):
    return [n for n in os.listdir(directory) if ".tmp." in n]


@pytest.mark.parametrize("fmt, name", [("kvf-archive", "out.kvf"), ("kvf-directory", "out_dir")])
def test_existing_destination_is_refused_then_replaced(tmp_path, fmt, name):
    dest = tmp_path / name
    export(dest, format=fmt)
    before = tree_digest(dest)
    with pytest.raises(ValueError, match=r"^refusing to overwrite existing .* — pass --overwrite to replace$"):
        export(dest, coefficients(seed=1), format=fmt)
    assert tree_digest(dest) == before
    export(dest, coefficients(seed=1), format=fmt, overwrite=True)
    assert tree_digest(dest) != before
    assert kvf_reader.load(str(dest))["header"]["NB_VOXELS"] == 18
    assert temporaries(tmp_path) == []


def test_directory_format_replaces_a_regular_file_and_creates_parents(tmp_path):
    dest = tmp_path / "was_a_file"
    dest.write_bytes(b"old")
    export(dest, format="kvf-directory", overwrite=True)
    assert dest.is_dir() and kvf_reader.load(str(dest))["header"]["NB_VOXELS"] == 18
    nested = tmp_path / "a" / "b" / "out.KVF"  # the extension matches whatever its case
    export(nested)
    assert nested.is_file() and kvf_reader.load(str(nested))["header"]["NB_VOXELS"] == 18
    # an explicit format wins over the extension
    export(tmp_path / "dir.kvf", format="kvf-directory")
    assert (tmp_path / "dir.kvf").is_dir()


def test_failures_before_writing_leave_the_destination(tmp_path):
    dest = tmp_path / "out.kvf"
    export(dest)
    before = tree_digest(dest)
    failing = [
        dict(coeffs=coefficients(shape=(3, 3, 3))[..., :29]),  # wrong channel count
        dict(dpvs={"m": np.zeros((1, 1, 1), np.float32)}),
        dict(lmax=5),
    ]
    for kw in failing:
        with pytest.raises(ValueError):
            export(dest, overwrite=True, **kw)
        assert tree_digest(dest) == before
    # a parent that is a regular file cannot be created
    blocker = tmp_path / "blocker"
    blocker.write_bytes(b"x")
    with pytest.raises(ValueError, match="^I/O error: "):
        export(blocker / "out.kvf")
    assert blocker.read_bytes() == b"x"
    assert temporaries(tmp_path) == []


def test_a_file_over_a_directory_is_an_io_error_that_keeps_the_directory(tmp_path):
    dest = tmp_path / "d.kvf"
    export(dest, format="kvf-directory")
    before = tree_digest(dest)
    with pytest.raises(ValueError, match="^I/O error: "):
        export(dest, overwrite=True)  # inferred archive onto the directory
    assert tree_digest(dest) == before and temporaries(tmp_path) == []


SIZE_LIMITED = textwrap.dedent("""
    import resource, sys
    import numpy as np
    sys.path[:0] = sys.argv[3:]
    import _taloqen as tq
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.RLIM_INFINITY))
    c = np.zeros((20, 20, 10, 72), np.float32)
    c[..., :29] = np.random.default_rng(3).normal(size=(20, 20, 10, 29))
    try:
        tq.shore_export(sys.argv[1], c, np.eye(4), 6, 700.0, microstructure=False, overwrite=True,
                        format=sys.argv[4])
    except ValueError as e:
        print("ValueError:", e)
        sys.exit(3)
""")


@pytest.mark.parametrize("fmt, name", [("kvf-archive", "big.kvf"), ("kvf-directory", "big_dir")])
def test_a_file_size_limit_hit_while_writing_changes_nothing(tmp_path, fmt, name):
    """The limit (64 KiB) lets the small old dataset exist but not the new, larger one."""
    dest = tmp_path / name
    export(dest, format=fmt)
    before = tree_digest(dest)
    paths = [p for p in sys.path if p]
    script = SIZE_LIMITED.replace("sys.path[:0] = sys.argv[3:]", f"sys.path[:0] = {paths!r}")
    r = subprocess.run([sys.executable, "-c", script, str(dest), str(64 * 1024), "-", fmt],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 3, r.stdout + r.stderr
    assert "I/O error" in r.stdout or "File too large" in r.stdout, r.stdout
    assert tree_digest(dest) == before
    assert temporaries(tmp_path) == []


def test_paths_naming_no_entry_are_refused(tmp_path):
    (tmp_path / "keep").mkdir()
    (tmp_path / "keep" / "f").write_bytes(b"1")
    for p in (os.path.join(tmp_path, "keep", "."), os.path.join(tmp_path, "keep", "sub", "..")):
        with pytest.raises(ValueError, match="does not end in a file or directory name"):
            export(p, format="kvf-directory", overwrite=True)
    assert (tmp_path / "keep" / "f").read_bytes() == b"1"
    export(str(tmp_path / "slash_dir") + "/", format="kvf-directory")  # a trailing separator is fine
    assert (tmp_path / "slash_dir" / "header.json").is_file()


KILLED = textwrap.dedent("""
    import sys
    import numpy as np
    sys.path[:0] = PATHS
    import _taloqen as tq
    c = np.zeros((40, 40, 24, 72), np.float32)
    c[..., :29] = np.random.default_rng(5).normal(size=(40, 40, 24, 29))
    print("go", flush=True)
    tq.shore_export(sys.argv[1], c, np.eye(4), 6, 700.0, overwrite=True, format=sys.argv[2])
""")


@pytest.mark.parametrize("fmt, name", [("kvf-archive", "k.kvf"), ("kvf-directory", "k_dir")])
def test_a_killed_export_never_leaves_a_partial_destination(tmp_path, fmt, name):
    """Killed at several moments: the destination is the old dataset or the whole new one."""
    import signal
    import time
    dest = tmp_path / name
    export(dest, format=fmt)
    old = tree_digest(dest)
    script = KILLED.replace("PATHS", repr([p for p in sys.path if p]))
    for delay in (0.05, 0.4, 0.9, 1.6):
        proc = subprocess.Popen([sys.executable, "-c", script, str(dest), fmt], stdout=subprocess.PIPE, text=True)
        assert proc.stdout.readline().strip() == "go"
        time.sleep(delay)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        if tree_digest(dest) != old:
            assert kvf_reader.load(str(dest))["header"]["NB_VOXELS"] == 40 * 40 * 24
            export(dest, format=fmt, overwrite=True)
            old = tree_digest(dest)
