"""SS3T export to KVF: white-matter FODs with known fibres (Tournier SH fitted by dipy's basis),
GM/CSF maps and responses on an oblique, flipped grid, read back by the independent reader;
the shape, channel, SH-count and validation failures leave nothing behind."""
import json
import zipfile

import numpy as np
import pytest

import _taloqen as tq
import kvf_reader

nib = pytest.importorskip("nibabel")
from dipy.reconst.shm import real_sh_tournier  # noqa: E402

LMAX = 8
FIBRES = [None, [(1, 0, 0)], [(1, 0, 0), (0, 1, 0)], [(0.6, 0.0, 0.8), (0.0, 0.6, -0.8)]]
RESP = {
    "wm": (np.array([[1000.0, 0, 0, 0, 0], [400.0, -200.0, 50.0, -5.0, 0.5]]), 8),
    "gm": (np.array([[900.0], [300.0]]), 0),
    "csf": (np.array([[3000.0], [50.0]]), 0),
}


def fod_sh(fibres):
    """Tournier (lmax 8) coefficients of Σ (u·f)¹⁶ lobes: sharp FOD-like lobes along `fibres`."""
    n = 3000
    z = 1 - (np.arange(n) + 0.5) * 2 / n
    phi = np.arange(n) * np.pi * (3 - np.sqrt(5))
    r = np.sqrt(1 - z * z)
    d = np.stack([r * np.cos(phi), r * np.sin(phi), z], 1)
    B, _, _ = real_sh_tournier(LMAX, np.arccos(z), phi % (2 * np.pi), legacy=False)
    f = sum((d @ np.asarray(u) / np.linalg.norm(u)) ** 16 for u in fibres)
    return np.linalg.pinv(B) @ f


def affine():
    a = np.zeros((4, 4))
    a[:3, :3] = np.array([[0, 0, -2.0], [1.5, 0, 0], [0, 2.5, 0]]) @ np.array(
        [[1, 0, 0], [0, np.cos(0.2), -np.sin(0.2)], [0, np.sin(0.2), np.cos(0.2)]])
    a[:, 3] = [5, -3, 2, 1]
    return a


@pytest.fixture(scope="module")
def volumes():
    shape = (2, 3, 2)
    wm = np.zeros(shape + (45,), np.float32)
    gm = np.arange(12, dtype=np.float32).reshape(shape) / 12
    csf = 1 - gm
    ident = {}
    for n, (v, fib) in enumerate(zip([(0, 0, 0), (1, 2, 1), (0, 1, 1), (1, 0, 0)], FIBRES)):
        if fib:
            wm[v] = fod_sh(fib)
        ident[v] = n
    mask = np.ones(shape, bool)
    mask[1, 1, 1] = False
    return wm, gm, csf, mask, ident


def export(path, wm, gm, csf, mask, lmax=LMAX, aff=None, **kw):
    tq.ss3t_export(str(path), np.eye(4) if aff is None else aff, mask, wm, gm, csf, lmax, RESP["wm"], RESP["gm"],
                   RESP["csf"], **kw)


def test_dataset_contents_and_fibres(volumes, tmp_path):
    wm, gm, csf, mask, ident = volumes
    path = tmp_path / "mt.kvf"
    a = affine()
    export(path, wm, gm, csf, mask, aff=a)
    d = kvf_reader.load(str(path))
    h = d["header"]
    can = nib.as_closest_canonical(nib.Nifti1Image(mask.astype(np.uint8), a))
    np.testing.assert_allclose(np.array(h["VOXEL_TO_RASMM"]), can.affine, atol=1e-12)
    cmask = np.asarray(can.dataobj).astype(bool)
    np.testing.assert_array_equal(d["mask"], cmask)
    assert (h["SH_ORDER"], h["SH_BASIS"], h["CANONICAL_DENSE_REPRESENTATION"]) == (8, "tournier07", "sh")
    assert not {"SH_FULL_BASIS", "SH_LEGACY", "SPHERE_ID", "ODF_SAMPLE_DOMAIN"} & set(h)
    reorient = lambda v: np.asarray(nib.as_closest_canonical(nib.Nifti1Image(v, a)).dataobj)  # noqa: E731
    np.testing.assert_array_equal(d["sh"]["coefficients"], reorient(wm)[cmask])
    np.testing.assert_array_equal(d["dpv"]["gm"], reorient(gm)[cmask])
    np.testing.assert_array_equal(d["dpv"]["csf"], reorient(csf)[cmask])
    assert set(d["dpf"]) == {"amplitude", "dispersion"}

    # Each voxel's fixels are its fibres (world directions: the grid's rotation does not move them).
    ids = np.full(mask.shape, -1)
    for v, n in ident.items():
        ids[v] = n
    cids = reorient(ids.astype(np.int16))[cmask]
    off, dirs = d["offsets"], d["directions"]
    for row, n in enumerate(cids):
        found = dirs[off[row]:off[row + 1]]
        fib = FIBRES[n] if n >= 0 else None
        if not fib:
            assert len(found) == 0  # an all-zero FOD has no fixels, its GM and CSF are still stored
            continue
        assert len(found) == len(fib)
        for f in fib:
            cos = np.max(np.abs(found @ (np.asarray(f) / np.linalg.norm(f))))
            assert np.degrees(np.arccos(min(cos, 1.0))) < 5.0
    assert np.all(d["dpf"]["amplitude"] > 0) and np.all(d["dpf"]["dispersion"] > 0)


def test_responses_member_lists_tissues_and_shells_in_order(volumes, tmp_path):
    wm, gm, csf, mask, _ = volumes
    path = tmp_path / "mt.kvf"
    export(path, wm, gm, csf, mask)
    text = zipfile.ZipFile(path).read("header.json").decode()
    r = json.loads(text)["ss3t_responses"]
    assert list(r) == ["csf", "gm", "wm"] and text.index('"csf"') < text.index('"gm"') < text.index('"wm"')
    for t in ("wm", "gm", "csf"):
        assert list(r[t]) == ["coeffs", "lmax"]
        np.testing.assert_array_equal(np.array(r[t]["coeffs"]), RESP[t][0])
        assert r[t]["lmax"] == RESP[t][1]


@pytest.mark.parametrize("change, message", [
    (dict(gm=np.zeros((2, 3, 3), np.float32)),
     "tissue volumes do not share spatial shape [2, 3, 2]: wm=[2, 3, 2, 45] gm=[2, 3, 3, 1] csf=[2, 3, 2, 1]"),
    (dict(lmax=6), "KVF validation failed: format error: SH array 'coefficients' has 45 columns, expected 28 for "
                   "order 6 (full_basis=false)"),
    (dict(wm=np.zeros((2, 3, 2, 44), np.float32)), "sphere sampling plan: "),
    (dict(format="kvf"), "unknown output format \"kvf\""),
    (dict(fixel_container="MIF"), "fixel_container must be 'nifti' or 'mif', got \"MIF\""),
])
def test_failures_leave_nothing(volumes, tmp_path, change, message):
    wm, gm, csf, mask, _ = volumes
    args = dict(wm=wm, gm=gm, csf=csf, mask=mask)
    args.update(change)
    with pytest.raises(ValueError) as e:
        export(tmp_path / "mt.kvf", **args)
    assert str(e.value).startswith(message), str(e.value)
    assert list(tmp_path.iterdir()) == []


def test_response_arguments_are_pairs(volumes, tmp_path):
    wm, gm, csf, mask, _ = volumes
    with pytest.raises(TypeError, match="wm_response"):
        tq.ss3t_export(str(tmp_path / "x.kvf"), np.eye(4), mask, wm, gm, csf, LMAX, [1.0], RESP["gm"], RESP["csf"])
    with pytest.raises(ValueError, match="affine must be 4x4"):
        tq.ss3t_export(str(tmp_path / "x.kvf"), np.eye(3), mask, wm, gm, csf, LMAX, *RESP.values())
    assert list(tmp_path.iterdir()) == []
