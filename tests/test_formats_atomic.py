"""All-or-nothing replacement by the foreign-format writers: a failure leaves the destination
byte-identical and no temporary sibling behind."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from dipy.io.peaks import load_pam

import kvf_testing as kt
from formats_common import dataset

WRITERS = [("fib", "out.fib.gz", {}), ("fib", "out.fz", {"fz": True}), ("mrtrix-sh", "sh.mif", {}),
           ("mrtrix-sh", "sh.nii.gz", {"container": "nii1"}), ("mrtrix-fixels", "fixels", {}),
           ("mrtrix-fixels", "fixels", {"container": "nii"}), ("pam5", "out.pam5", {})]


def write_under_file_size_limit(dest, kind, options, limit):
    """Runs the writer in a child whose files may not grow beyond `limit` bytes (a full disk):
    writes fail with EFBIG instead of the child being killed."""
    code = textwrap.dedent(f"""
        import resource, signal, sys
        sys.path[:0] = {[os.environ.get("TALOQEN_MODULE_DIR", ""), os.path.dirname(__file__)]!r}
        import kvf_testing as kt
        from formats_common import dataset
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
        try:
            kt.write_foreign({kind!r}, {str(dest)!r}, options={options!r}, **dataset(shape=(8, 8, 6)))
        except ValueError as e:
            print(e)
            sys.exit(3)
    """)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)


@pytest.mark.parametrize("kind, name, options", WRITERS, ids=[f"{k}-{n}-{o}" for k, n, o in WRITERS])
def test_a_full_disk_leaves_the_old_destination_untouched(tmp_path, kind, name, options):
    dest = tmp_path / name
    if kind == "mrtrix-fixels":
        dest.mkdir()
        (dest / "index.mif").write_bytes(b"old index")
        before = {p.name: p.read_bytes() for p in dest.iterdir()}
    else:
        dest.write_bytes(b"old content")
    r = write_under_file_size_limit(dest, kind, options, 2048)
    assert r.returncode == 3, r.stderr
    assert r.stdout.startswith(("I/O error: ", "HDF5 error: ")), r.stdout
    assert [p.name for p in tmp_path.iterdir()] == [name]
    if kind == "mrtrix-fixels":
        assert {p.name: p.read_bytes() for p in dest.iterdir()} == before
    else:
        assert dest.read_bytes() == b"old content"
    # Without the limit the same call replaces the destination.
    kt.write_foreign(kind, dest, options=options, **dataset(shape=(8, 8, 6)))
    assert [p.name for p in tmp_path.iterdir()] == [name]
    if kind == "mrtrix-fixels":
        ext = ".nii" if options else ".mif"
        assert not (dest / "index.mif").exists() or (dest / "index.mif").read_bytes() != b"old index"
        assert (dest / f"index{ext}").exists() and (dest / f"peak_amp{ext}").exists()
    else:
        assert dest.read_bytes() != b"old content"


def test_fixel_directory_replaces_a_regular_file_and_a_stale_directory(tmp_path):
    dest = tmp_path / "fixels"
    dest.write_bytes(b"a file")
    kt.write_foreign("mrtrix-fixels", dest, **dataset())
    assert dest.is_dir() and (dest / "index.mif").exists()
    (dest / "stale.mif").write_bytes(b"x")
    kt.write_foreign("mrtrix-fixels", dest, options={"container": "nii"}, **dataset())
    assert sorted(p.name for p in dest.iterdir())[:3] == ["directions.nii", "dispersion.nii", "gfa.nii"]
    assert not (dest / "stale.mif").exists() and [p.name for p in tmp_path.iterdir()] == ["fixels"]


@pytest.mark.parametrize("kind, name, options", WRITERS[:3] + WRITERS[-1:], ids=lambda v: str(v))
def test_a_missing_parent_directory_fails_cleanly(tmp_path, kind, name, options):
    with pytest.raises(ValueError, match="^I/O error: "):
        kt.write_foreign(kind, tmp_path / "missing" / name, options=options, **dataset())
    assert list(tmp_path.iterdir()) == []


def test_a_fixel_directory_is_created_with_its_parents(tmp_path):
    kt.write_foreign("mrtrix-fixels", tmp_path / "a" / "b" / "fixels", **dataset())
    assert [p.name for p in (tmp_path / "a" / "b").iterdir()] == ["fixels"]


def hostile_datasets():
    rng = np.random.default_rng(3)
    empty = dict(mask=np.zeros((3, 3, 3), np.uint8), affine=np.eye(4),
                 arrays=[("sh", "coefficients", np.zeros((0, 45), np.float32))], sh_order=8, sh_basis="tournier07")
    nan = dataset(shape=(3, 3, 2))
    nan["directions"][:] = np.nan
    nan["arrays"] = [(m, n, np.full_like(a, np.nan)) for m, n, a in nan["arrays"]]
    flat = dataset(shape=(3, 3, 2))
    flat["affine"] = np.diag([2.0, 0.0, 2.0, 1.0])  # a collapsed axis
    flat["affine"][:3, 3] = rng.normal(size=3)
    return {"empty-mask": empty, "nan-values": nan, "rank-deficient": flat}


@pytest.mark.parametrize("case", list(hostile_datasets()))
@pytest.mark.parametrize("kind, name, options", WRITERS, ids=[f"{k}-{n}-{o}" for k, n, o in WRITERS])
def test_degenerate_datasets_write_files_their_peers_open(tmp_path, case, kind, name, options):
    """An empty mask, NaN everywhere or a collapsed grid axis never crash a writer; the PAM5
    result still loads in dipy (with zero peak ranks for the empty mask)."""
    path = kt.write_foreign(kind, tmp_path / name, options=options, **hostile_datasets()[case])
    assert [p.name for p in tmp_path.iterdir()] == [os.path.basename(path)]
    if kind == "pam5":
        pam = load_pam(path)
        assert pam.peak_dirs.shape[3] == (0 if case == "empty-mask" else 3)
