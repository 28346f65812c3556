"""KVF datasets written by the library and read back with Python's own zipfile/json and the
layout-only reader."""
import datetime
import json
import os
import struct
import zipfile

import numpy as np
import pytest

import kvf_reader
from kvf_testing import save_dataset

AFFINE = np.array([[-2.0, 0, 0, 90], [0, 2.0, 0, -126], [0, 0, 2.0, -72], [0, 0, 0, 1]])


@pytest.fixture
def private_tmpdir(tmp_path, monkeypatch):
    """The library's scratch directories go here, so a test can see that none is left."""
    d = tmp_path / "scratch"
    d.mkdir()
    monkeypatch.setenv("TMPDIR", str(d))
    return d


def rich_dataset():
    rng = np.random.default_rng(7)
    mask = np.zeros((3, 4, 5), bool)
    mask[1, 1:3, 2:5] = True
    mask[2, 0, 0] = True
    n = int(mask.sum())
    counts = rng.integers(0, 3, n)
    offsets = np.r_[0, np.cumsum(counts)].astype(np.uint32)
    p = int(offsets[-1])
    dirs = rng.normal(size=(p, 3)).astype(np.float32)
    dirs /= np.linalg.norm(dirs, axis=1, keepdims=True)
    arrays = [
        ("odf", "amplitudes", rng.random((n, 321), dtype=np.float32)),
        ("sh", "coefficients", rng.normal(size=(n, 45)).astype(np.float32)),
        ("sh", "gm", rng.normal(size=(n, 1)).astype(np.float32)),
        ("dpv", "qa", rng.random(n, dtype=np.float32)),
        ("dpv", "count", rng.integers(0, 9, n).astype(np.uint16)),
        ("dpv", "ids", rng.integers(-2**40, 2**40, n).astype(np.int64)),
        ("dpv", "half", rng.random((n, 2)).astype(np.float16)),
        ("dpf", "afd", rng.random(p, dtype=np.float32)),
        ("dpf", "index", rng.integers(0, 321, (p, 2)).astype(np.uint32)),
        ("groups", "labels", np.arange(6, dtype=np.int8)),
        ("dpg/bundle", "weight", np.array([0.25, 0.75])),
        ("vertices", "vertices", np.eye(3, dtype=np.float32)),
        ("faces", "faces", np.array([[0, 1, 2]], np.uint32)),
    ]
    header = dict(sh_order=8, sh_basis="tournier07", sphere_id="dsistudio_odf8", odf_sample_domain="hemisphere",
                  pam={"ang_thr": 25.0}, extra={"model": "shore", "zeta": 700.0})
    return mask, offsets, dirs, arrays, header


def check_round_trip(got, mask, offsets, dirs, arrays):
    np.testing.assert_array_equal(got["mask"], mask)
    np.testing.assert_array_equal(got["offsets"], offsets)
    np.testing.assert_array_equal(got["directions"], dirs)
    for m, name, arr in arrays:
        if m in ("vertices", "faces"):
            stored = got["sphere"][name]
        elif m.startswith("dpg/"):
            stored = got["dpg"][m[4:]][name]
        else:
            stored = got[m][name]
        want = arr[:, 0] if arr.ndim == 2 and arr.shape[1] == 1 else arr
        assert stored.dtype == want.dtype.newbyteorder("<"), (m, name)
        np.testing.assert_array_equal(stored, want, err_msg=f"{m}/{name}")


def test_directory_and_archive_hold_the_same_files_and_round_trip(tmp_path, private_tmpdir):
    mask, offsets, dirs, arrays, header = rich_dataset()
    save_dataset(tmp_path / "ds", "dir", mask, AFFINE, offsets, dirs, arrays, **header)
    save_dataset(tmp_path / "ds.kvf", "zip", mask, AFFINE, offsets, dirs, arrays, **header)

    on_disk = {os.path.relpath(os.path.join(r, f), tmp_path / "ds").replace(os.sep, "/")
               for r, _, fs in os.walk(tmp_path / "ds") for f in fs}
    assert {"header.json", "mask.uint8", "offsets.uint32", "directions.3.float32",
            "odf/amplitudes.321.float32", "sh/gm.float32", "dpv/half.2.float16",
            "sphere/vertices.3.float32", "sphere/faces.3.uint32", "dpg/bundle/weight.float64",
            "groups/labels.int8"} <= on_disk
    with zipfile.ZipFile(tmp_path / "ds.kvf") as z:
        infos = z.infolist()
        assert sorted(i.filename for i in infos) == sorted(on_disk)
        for i in infos:
            assert i.date_time == (1980, 1, 1, 0, 0, 0), i.filename
            assert i.compress_type == zipfile.ZIP_DEFLATED, i.filename
            assert not i.filename.endswith("/")
            assert i.extra == b"", i.filename  # no ZIP64 (or any other) extra field
            assert z.read(i.filename) == (tmp_path / "ds" / i.filename).read_bytes()
    raw = (tmp_path / "ds.kvf").read_bytes()
    assert b"PK\x06\x06" not in raw and b"PK\x06\x07" not in raw  # no ZIP64 end records
    eocd = raw[raw.rindex(b"PK\x05\x06"):]
    assert struct.unpack("<H", eocd[10:12])[0] == len(infos)

    for path in (tmp_path / "ds", tmp_path / "ds.kvf"):
        got = kvf_reader.load(path)
        check_round_trip(got, mask, offsets, dirs, arrays)
        h = got["header"]
        assert list(h)[:4] == ["VOXEL_TO_RASMM", "DIMENSIONS", "NB_VOXELS", "NB_PEAKS"]
        np.testing.assert_array_equal(h["VOXEL_TO_RASMM"], AFFINE)
        assert h["DIMENSIONS"] == [3, 4, 5]
        assert h["NB_VOXELS"] == mask.sum() and h["NB_PEAKS"] == offsets[-1]
        assert h["NB_SPHERE_VERTICES"] == 3 and h["NB_SPHERE_FACES"] == 1
        assert h["CANONICAL_DENSE_REPRESENTATION"] == "sh"
        assert h["PAM_METADATA"] == {"ang_thr": 25.0}
        assert h["model"] == "shore" and h["zeta"] == 700.0
        assert "ARRAY_QUANTIZATION" not in h
    assert list(private_tmpdir.iterdir()) == []
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


def test_quantised_archive_decodes_within_one_step(tmp_path, private_tmpdir):
    rng = np.random.default_rng(3)
    mask = np.ones((2, 2, 4), bool)
    odf = (rng.random((16, 321)) * 3).astype(np.float32)
    afd = rng.random(16).astype(np.float32)
    dirs = np.tile(np.float32([0, 0, 1]), (16, 1))
    save_dataset(tmp_path / "q.kvf", "zip", mask, np.eye(4), np.arange(17), dirs,
                 [("odf", "amplitudes", odf), ("dpf", "afd", afd)], quantize=True, min_elements=4096,
                 sphere_id="dsistudio_odf8")
    with zipfile.ZipFile(tmp_path / "q.kvf") as z:
        names = set(z.namelist())
        header = json.loads(z.read("header.json"))
    assert "odf/amplitudes.321.uint8" in names and "dpf/afd.float32" in names
    spec = header["ARRAY_QUANTIZATION"]["odf/amplitudes"]
    assert spec["stored_dtype"] == "uint8" and np.float32(spec["intercept"]) == odf.min()
    assert np.float32(spec["slope"]) == np.float32((odf.max() - odf.min()) / np.float32(255.99))
    got = kvf_reader.load(tmp_path / "q.kvf")
    np.testing.assert_allclose(got["odf"]["amplitudes"], odf, atol=spec["slope"] * 1.001)
    np.testing.assert_array_equal(got["dpf"]["afd"], afd)


def test_stored_method_and_replacing_an_existing_archive(tmp_path, private_tmpdir):
    mask = np.ones((1, 1, 2), bool)
    target = tmp_path / "x.kvf"
    target.write_bytes(b"old content")
    save_dataset(target, "zip-stored", mask, np.eye(4), arrays=[("dpv", "v", np.float32([1, 2]))])
    with zipfile.ZipFile(target) as z:
        assert {i.compress_type for i in z.infolist()} == {zipfile.ZIP_STORED}
        assert z.testzip() is None
    umask = os.umask(0)
    os.umask(umask)
    assert target.stat().st_mode & 0o777 == 0o666 & ~umask
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scratch", "x.kvf"]


@pytest.mark.parametrize("case", ["validation", "missing parent", "target is a directory"])
def test_failures_leave_nothing_behind(tmp_path, private_tmpdir, case):
    mask = np.ones((1, 1, 2), bool)
    target = tmp_path / "out.kvf"
    kwargs = {}
    if case == "validation":
        kwargs["offsets"] = [0, 1]  # two masked voxels, one offset row
    elif case == "missing parent":
        target = tmp_path / "no" / "such" / "out.kvf"
    else:
        target.mkdir()
        (target / "keep").write_text("x")
    with pytest.raises(ValueError) as e:
        save_dataset(target, "zip", mask, np.eye(4), **kwargs)
    if case == "validation":
        assert str(e.value) == "format error: offset rows 1 do not match mask voxel count 2"
    assert list(private_tmpdir.iterdir()) == []
    leftovers = sorted(p.name for p in tmp_path.iterdir())
    assert leftovers == (["out.kvf", "scratch"] if case == "target is a directory" else ["scratch"])
    if case == "target is a directory":
        assert (target / "keep").read_text() == "x"
