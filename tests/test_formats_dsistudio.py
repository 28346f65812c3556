"""DSI Studio fibre files read back by scipy (MATLAB level-4 records in a gzip stream)."""
import gzip
import io

import numpy as np
import pytest
import scipy.io

import kvf_testing as kt
from formats_common import (array, dataset, masked_voxels, mat4_directory, oblique_affine,
                            tournier_amplitudes)


def write(tmp_path, ds, fz=False, name=None):
    path = tmp_path / (name or ("out.fz" if fz else "out.fib.gz"))
    kt.write_foreign("fib", path, options={"fz": fz}, **ds)
    return path, scipy.io.loadmat(io.BytesIO(gzip.open(path).read()))


def fortran(m, name, dims):
    return m[name].ravel(order="F").reshape(dims, order="F")


def export_positions(ds, m):
    """Export voxel of every masked input voxel, found through world coordinates:
    A'·export = A·input (the records' `trans` holds A' row 0 first, so MATLAB sees A'ᵀ)."""
    A, At = ds["affine"], m["trans"].T.astype(np.float64)
    ijk = masked_voxels(ds["mask"])
    world = A[:3, :3] @ ijk.T + A[:3, 3:4]
    e = np.linalg.solve(At[:3, :3], world - At[:3, 3:4]).T
    assert np.allclose(e, np.round(e), atol=1e-3)
    return np.round(e).astype(int)


def sorted_fixels(ds):
    off, amp = ds["offsets"], array(ds, "amplitude")
    return [off[i] + np.argsort(-amp[off[i]:off[i + 1]], kind="stable") for i in range(len(off) - 1)]


@pytest.mark.parametrize("affine", [np.diag([2.0, 2.0, 2.0, 1.0]), oblique_affine()], ids=["diagonal", "oblique"])
def test_fib_records_place_every_voxel_and_fixel_at_its_world_position(tmp_path, affine):
    """Every masked voxel keeps its world position on the LPS export grid; fa/index/dispersion
    ranks follow decreasing amplitude; index names the odf_vertices row nearest (−x, −y, z)."""
    ds = dataset(affine=affine)
    path, m = write(tmp_path, ds)
    names = [r[0] for r in mat4_directory(path)]
    assert names[:6] == ["dimension", "voxel_size", "trans", "odf_vertices", "odf_faces", "mask"]
    assert names[6:12] == ["fa0", "index0", "fa1", "index1", "fa2", "index2"]
    assert {"dispersion0", "dispersion2", "qa0", "z0", "odf0", "gfa", "md"} <= set(names)
    assert not any(n.startswith(("amplitude", "pam_peak_index", "rgb")) for n in names)
    types = {r[0]: r[1] for r in mat4_directory(path)}
    assert (types["dimension"], types["trans"], types["odf_faces"], types["mask"], types["index0"]) == (20, 10, 30, 50, 30)

    dims = tuple(m["dimension"].ravel())
    assert sorted(dims) == sorted(ds["mask"].shape)
    At = m["trans"].T
    # Export axes run towards L, P and S.
    assert At[0, 0] < 0 and At[1, 1] < 0 and At[2, 2] > 0
    assert np.allclose(np.linalg.norm(At[:3, :3], axis=0), m["voxel_size"].ravel(), atol=1e-5)
    pos = export_positions(ds, m)
    mask = fortran(m, "mask", dims)
    assert mask.sum() == len(pos) and mask[tuple(pos.T)].all()

    verts = m["odf_vertices"].T
    assert verts.shape == (642, 3) and m["odf_faces"].shape == (3, 1280)
    amp, disp, dirs = array(ds, "amplitude"), array(ds, "dispersion"), ds["directions"]
    for r in range(3):
        fa, idx, dp = (fortran(m, f"{k}{r}", dims)[tuple(pos.T)] for k in ("fa", "index", "dispersion"))
        for v, order in enumerate(sorted_fixels(ds)):
            if r < len(order):
                j = order[r]
                assert fa[v] == amp[j] and dp[v] == disp[j]
                assert idx[v] == np.argmax(verts @ (dirs[j] * [-1, -1, 1]))
            else:
                assert fa[v] == 0 and idx[v] == 0 and dp[v] == 0
    assert m["z0"].item() == pytest.approx(max(amp[o[0]] for o in sorted_fixels(ds) if len(o)))
    gfa = fortran(m, "gfa", dims)
    assert m["gfa"].shape == (dims[0] * dims[1], dims[2])
    assert np.array_equal(gfa[tuple(pos.T)], array(ds, "gfa")) and gfa.sum() == pytest.approx(array(ds, "gfa").sum())


def test_identity_grid_is_flipped_along_x_and_y(tmp_path):
    """Input voxel (0, 0, 0) of a positive-diagonal grid lands at export voxel (X − 1, Y − 1, 0)."""
    mask = np.zeros((4, 5, 3), np.uint8)
    mask[0, 0, 0] = 1
    ds = dict(mask=mask, affine=np.eye(4), offsets=[0, 1], directions=[[1, 0, 0]],
              arrays=[("dpf", "amplitude", np.array([0.8], np.float32))])
    _, m = write(tmp_path, ds)
    assert tuple(m["dimension"].ravel()) == (4, 5, 3)
    assert np.argwhere(fortran(m, "mask", (4, 5, 3))).tolist() == [[3, 4, 0]]
    assert np.allclose(m["trans"].T, [[-1, 0, 0, 3], [0, -1, 0, 4], [0, 0, 1, 0], [0, 0, 0, 1]])
    verts = m["odf_vertices"].T
    # Direction (1, 0, 0) names the stored vertex closest to (−1, 0, 0).
    assert np.allclose(verts[fortran(m, "index0", (4, 5, 3))[3, 4, 0]], [-1, 0, 0], atol=0.05)
    assert "odf0" not in m and "z0" in m


def test_odf_is_the_clamped_sh_on_the_hemisphere_in_export_order(tmp_path):
    """odf0 column k is the k-th masked voxel in export Fortran order, sampled at the RAS
    hemisphere (stored vertices with x and y negated back), negative values clamped."""
    ds = dataset(affine=oblique_affine())
    _, m = write(tmp_path, ds)
    dims = tuple(m["dimension"].ravel())
    pos = export_positions(ds, m)
    order = np.argsort(np.ravel_multi_index(tuple(pos.T), dims, order="F"))
    hemi = m["odf_vertices"].T[:321] * [-1, -1, 1]
    want = np.maximum(tournier_amplitudes(array(ds, "coefficients"), hemi), 0)[order]
    assert m["odf0"].shape == (321, len(pos))
    assert np.allclose(m["odf0"].T, want, rtol=1e-4, atol=1e-5)


def test_fz_quantises_maps_and_odfs_over_masked_voxels(tmp_path):
    """".fz": 1 × M maps over masked voxels in export order, uint8 with .slope/.inter that
    de-quantise within one step of the ".fib.gz" floats; no z0."""
    ds = dataset(affine=oblique_affine())
    _, fib = write(tmp_path, ds)
    path, fz = write(tmp_path, ds, fz=True)
    dims = tuple(fib["dimension"].ravel())
    names = [r[0] for r in mat4_directory(path)]
    assert "z0" not in names and names[names.index("odf0") + 1:names.index("odf0") + 3] == ["odf0.slope", "odf0.inter"]
    mask = fortran(fib, "mask", dims).ravel(order="F").astype(bool)
    M = mask.sum()
    assert fz["fa0"].shape == (1, M) and fz["fa0"].dtype == np.float32
    assert np.array_equal(fz["fa0"].ravel(), fib["fa0"].ravel()[mask])
    for name, dense in (("gfa", fib["gfa"].ravel(order="F")[mask]), ("odf0", fib["odf0"])):
        q = fz[name]
        assert q.dtype == np.uint8 and q.shape == (dense.shape if name == "odf0" else (1, M))
        slope, inter = fz[f"{name}.slope"].item(), fz[f"{name}.inter"].item()
        assert inter == pytest.approx(dense.min())
        assert np.all(np.abs(q.ravel() * slope + inter - dense.ravel()) <= slope * 1.0001)


def test_constant_map_quantises_to_zeros_with_tiny_slope(tmp_path):
    ds = dataset()
    ds["arrays"] = [a if a[1] != "gfa" else ("dpv", "gfa", np.full_like(a[2], 0.25)) for a in ds["arrays"]]
    _, fz = write(tmp_path, ds, fz=True)
    assert not fz["gfa"].any()
    assert fz["gfa.slope"].item() == pytest.approx(1e-12) and fz["gfa.inter"].item() == 0.25


def test_odf_blocks_split_at_20000_voxels(tmp_path):
    """45000 masked voxels give odf0 and odf1 of 20000 columns and odf2 of 5000."""
    ds = dataset(shape=(50, 30, 30), fill=1.1, max_fixels=1, lmax=2)
    path, m = write(tmp_path, ds)
    assert [(m[f"odf{b}"].shape) for b in range(3)] == [(321, 20000), (321, 20000), (321, 5000)]
    assert "odf3" not in m
    names = [r[0] for r in mat4_directory(path)]
    assert names.index("odf0") < names.index("odf1") < names.index("odf2") < names.index("gfa")


def test_peaks_without_fixels_come_from_the_sh(tmp_path):
    """A dataset with SH but no fixels gets its peaks from the hemisphere ODF: a single-fibre
    SH along x gives fa0 in every voxel and index0 on the stored vertex nearest (−1, 0, 0)."""
    mask = np.ones((2, 2, 1), np.uint8)
    axis = np.array([[1.0, 0.0, 0.0]])
    from dipy.reconst.shm import real_sh_tournier
    dirs = np.random.default_rng(1).normal(size=(400, 3))
    dirs /= np.linalg.norm(dirs, axis=1)[:, None]
    odf = np.exp(-((dirs @ axis.T).ravel() ** 2 - 1) ** 2 / 0.02)
    B, _, _ = real_sh_tournier(8, np.arccos(dirs[:, 2]), np.arctan2(dirs[:, 1], dirs[:, 0]), legacy=False)
    sh = np.linalg.lstsq(B, odf, rcond=None)[0].astype(np.float32)
    ds = dict(mask=mask, affine=np.eye(4), arrays=[("sh", "coefficients", np.tile(sh, (4, 1)))],
              sh_order=8, sh_basis="tournier07")
    _, m = write(tmp_path, ds)
    assert (m["fa0"] > 0).sum() == 4
    verts = m["odf_vertices"].T
    assert np.all(np.abs(verts[m["index0"].ravel()] @ [-1, 0, 0]) > 0.98)


def test_nothing_to_derive_peaks_from_fails_and_writes_nothing(tmp_path):
    ds = dict(mask=np.ones((2, 2, 2), np.uint8), affine=np.eye(4))
    with pytest.raises(ValueError, match="^invalid argument: cannot export DSI Studio peaks: the input has no "
                                         "fixels and no SH coefficients to derive them from$"):
        kt.write_foreign("fib", tmp_path / "x.fib.gz", **ds)
    assert list(tmp_path.iterdir()) == []
