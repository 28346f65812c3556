"""Canonical RAS+ orientation against nibabel's io_orientation / apply_orientation /
inv_ornt_aff on random affines of every kind."""
import numpy as np
import pytest
from nibabel.orientations import apply_orientation, inv_ornt_aff, io_orientation

import kvf_testing as kt


def random_affines(n, seed):
    """Permutations with flips, anisotropic zooms, obliques up to ~40°, small shears."""
    rng = np.random.default_rng(seed)
    for i in range(n):
        perm = np.eye(3)[rng.permutation(3)] * rng.choice([-1.0, 1.0], 3)
        zooms = np.diag(rng.uniform(0.3, 4.0, 3))
        if i % 4 == 0:
            rot = np.eye(3)
        else:
            axis = rng.normal(size=3)
            axis /= np.linalg.norm(axis)
            angle = rng.uniform(-0.7, 0.7)
            K = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
            rot = np.eye(3) + np.sin(angle) * K + (1 - np.cos(angle)) * K @ K
        shear = np.eye(3) + (np.triu(rng.normal(scale=0.15, size=(3, 3)), 1) if i % 3 == 0 else 0)
        A = np.eye(4)
        A[:3, :3] = rot @ perm @ zooms @ shear
        A[:3, 3] = rng.uniform(-100, 100, 3)
        yield A


def test_orientation_equals_nibabel_on_random_affines():
    count = 0
    for A in random_affines(400, 11):
        want = io_orientation(A)
        np.testing.assert_array_equal(kt.io_orientation(A), want, err_msg=str(A))
        count += 1
    assert count == 400


@pytest.mark.parametrize("channels", [(), (1,), (45,), (2, 3)])
def test_reoriented_data_and_affine_equal_nibabels(channels):
    rng = np.random.default_rng(5)
    shape = (4, 6, 5) + channels
    data = rng.normal(size=shape).astype(np.float32)
    for A in random_affines(40, 17):
        ornt = io_orientation(A)
        got, aff = kt.canon_apply(data, A)
        np.testing.assert_array_equal(got, apply_orientation(data, ornt))
        np.testing.assert_allclose(aff, A @ inv_ornt_aff(ornt, shape[:3]), rtol=0, atol=1e-12)
        # Every voxel keeps its world position.
        ijk = np.array([1, 2, 3, 1.0])
        out_ijk = np.linalg.solve(aff, A @ ijk)
        idx = tuple(np.rint(out_ijk[:3]).astype(int))
        np.testing.assert_array_equal(got[idx], data[1, 2, 3])


def test_masks_and_volumes_reorient_alike():
    rng = np.random.default_rng(9)
    mask = rng.random((3, 5, 7)) > 0.5
    vol = rng.normal(size=(3, 5, 7, 2)).astype(np.float32)
    A = np.array([[0, 0, -1.5, 10], [2.0, 0, 0, -3], [0, -1.0, 0, 7], [0, 0, 0, 1]])
    m2, aff_m = kt.canon_apply(mask, A)
    v2, aff_v = kt.canon_apply(vol, A)
    assert m2.dtype == bool and m2.shape == v2.shape[:3] == (7, 3, 5)
    np.testing.assert_array_equal(aff_m, aff_v)
    np.testing.assert_array_equal(m2, apply_orientation(mask, io_orientation(A)))
