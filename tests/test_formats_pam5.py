"""dipy PAM5 files read back by dipy's own loader (and the HDF5 layout by the C library)."""
import numpy as np
import pytest
from dipy.core.sphere import Sphere
from dipy.io.peaks import load_pam
from dipy.reconst.shm import sh_to_sf

import kvf_testing as kt
from formats_common import array, dataset, oblique_affine, tournier_amplitudes


def unit_columns(A):
    return A[:3, :3] / np.linalg.norm(A[:3, :3], axis=0)


def write(tmp_path, ds, **options):
    path = tmp_path / "out.pam5"
    kt.write_foreign("pam5", path, options=options, **ds)
    return path, load_pam(str(path))


@pytest.mark.parametrize("affine", [np.eye(4), oblique_affine()], ids=["identity", "oblique-flipped"])
@pytest.mark.parametrize("legacy", [True, False])
def test_sh_in_the_voxel_frame_reproduce_the_world_odf(tmp_path, affine, legacy):
    """shm_coeff evaluated by dipy's sh_to_sf ("descoteaux07", legacy or not) at voxel-axis
    directions u equal our Tournier amplitudes at the world directions R·u, to 1e-4 relative."""
    ds = dataset(affine=affine)
    _, pam = write(tmp_path, ds, non_legacy_sh=not legacy)
    assert np.allclose(pam.affine, affine)
    rng = np.random.default_rng(7)
    u = rng.normal(size=(200, 3))
    u /= np.linalg.norm(u, axis=1)[:, None]
    world = u @ unit_columns(affine).T
    want = tournier_amplitudes(array(ds, "coefficients"), world)
    coeffs = pam.shm_coeff[ds["mask"].astype(bool)]
    got = sh_to_sf(coeffs, Sphere(xyz=u), sh_order_max=8, basis_type="descoteaux07", legacy=legacy)
    assert np.allclose(got, want, rtol=1e-4, atol=1e-4 * np.abs(want).max())
    assert not pam.shm_coeff[~ds["mask"].astype(bool)].any()


def test_peaks_snap_to_the_builtin_sphere_with_rank_padding(tmp_path):
    """Without a named sphere: the built-in 362-vertex table; peak_indices name its rows,
    peak_dirs are the signed table vertices nearest (in |cos|) to Rᵀ·d; ranks past a voxel's
    fixel count hold index −1, value 0 and the zero vector; qa and other fixel maps follow."""
    A = oblique_affine()
    ds = dataset(affine=A, max_fixels=3)
    path, pam = write(tmp_path, ds)
    sphere = kt.pam_builtin_sphere()
    assert np.allclose(pam.sphere.vertices, sphere, atol=1e-6)  # dipy re-normalises
    off, amp, qa, dirs = ds["offsets"], array(ds, "amplitude"), array(ds, "qa"), ds["directions"]
    vox = np.argwhere(ds["mask"])
    assert pam.peak_dirs.shape == ds["mask"].shape + (3, 3)
    local = dirs @ unit_columns(A)
    for i, v in enumerate(map(tuple, vox)):
        n = off[i + 1] - off[i]
        for r in range(3):
            if r < n:
                j = off[i] + r
                k = pam.peak_indices[v][r]
                assert k == np.argmax(np.abs(sphere @ local[j]))
                assert np.allclose(pam.peak_dirs[v][r], np.sign(sphere[k] @ local[j]) * sphere[k])
                assert pam.peak_values[v][r] == amp[j] and pam.qa[v][r] == qa[j]
            else:
                assert pam.peak_indices[v][r] == -1 and pam.peak_values[v][r] == 0 and not pam.peak_dirs[v][r].any()
    assert np.allclose(np.linalg.norm(pam.peak_dirs[pam.peak_indices >= 0], axis=-1), 1, atol=1e-6)
    assert (pam.peak_indices[~ds["mask"].astype(bool)] == -1).all()
    assert pam.total_weight == 0.5 and pam.ang_thr == 60
    version, objects = kt.hdf5_listing(path)
    assert version == "0.0.1"
    assert objects["pam/peak_indices"] == ("i", ds["mask"].shape + (3,))
    assert objects["pam/dispersion"] == ("f", ds["mask"].shape + (3,))
    assert objects["pam/md"] == ("f", ds["mask"].shape) and objects["pam/affine"] == ("d", (4, 4))
    assert "pam/rgb" not in objects and "pam/amplitude" not in objects and "pam/odf" not in objects


def test_builtin_sphere_is_a_hemisphere_without_antipodal_pairs():
    v = kt.pam_builtin_sphere().astype(np.float64)
    assert v.shape == (362, 3) and (v[:, 2] >= 0).all()
    assert np.allclose(np.linalg.norm(v, axis=1), 1, atol=1e-6)
    assert np.allclose(v[:3], [[-0.0914682, 0.9956908, 0.0152766], [-0.0319876, -0.9984813, 0.0448539],
                               [0.0065791, 0.9943521, 0.1059276]])
    assert np.allclose(v[-1], [-0.7156926, 0.0094363, 0.6983516])
    cos = v @ v.T
    np.fill_diagonal(cos, 0)
    assert cos.min() > -0.9999 and cos.max() < 0.9999


def test_odf8_sphere_carries_the_odf_and_stored_indices(tmp_path):
    """SPHERE_ID "dsistudio_odf8" exports the 321-vertex hemisphere and a 321-column ODF; with
    explicit vertices and a per-fixel pam_peak_index the stored indices and the exact
    voxel-frame directions are kept."""
    ds = dataset(shape=(3, 3, 2), max_fixels=2, with_sh=False)
    n = int(ds["mask"].sum())
    odf = np.random.default_rng(2).random((n, 321)).astype(np.float32)
    ds["arrays"].append(("odf", "amplitudes", odf))
    _, pam = write(tmp_path, dict(ds, sphere_id="dsistudio_odf8", pam={"total_weight": 0.25, "ang_thr": 45.0}))
    assert pam.sphere.vertices.shape == (321, 3) and (pam.sphere.vertices[:, 2] > -1e-6).all()
    assert np.array_equal(pam.odf[ds["mask"].astype(bool)], odf)
    assert pam.total_weight == 0.25 and pam.ang_thr == 45

    verts = pam.sphere.vertices.astype(np.float32)
    p = len(ds["directions"])
    stored = np.arange(p, dtype=np.int32) * 7 % 321
    ds2 = dict(ds, arrays=ds["arrays"][:-1] + [("vertices", "vertices", verts),
                                               ("dpf", "pam_peak_index", stored)])
    ds2["extra"] = {"_KVF_PAM_ANG_THR": 30.0}
    path, pam2 = write(tmp_path, ds2)
    got = pam2.peak_indices[pam2.peak_indices >= 0]
    assert sorted(got) == sorted(stored)
    assert np.allclose(np.sort(pam2.peak_dirs[pam2.peak_indices >= 0], axis=0), np.sort(ds["directions"], axis=0),
                       atol=1e-6)
    assert pam2.ang_thr == 30 and pam2.total_weight == 0.5
    assert "pam/pam_peak_index" not in kt.hdf5_listing(path)[1]


def test_odf_with_another_column_count_is_left_out(tmp_path):
    ds = dataset(shape=(2, 2, 2), with_sh=False)
    n = int(ds["mask"].sum())
    ds["arrays"].append(("odf", "amplitudes", np.ones((n, 321), np.float32)))
    path, pam = write(tmp_path, dict(ds, sphere_id="other"))
    assert pam.sphere.vertices.shape == (362, 3)
    assert "pam/odf" not in kt.hdf5_listing(path)[1] and "pam/shm_coeff" not in kt.hdf5_listing(path)[1]
