"""The dipy SH bases against dipy's own evaluation, and basis conversion checked on
amplitudes evaluated by dipy."""
import numpy as np
import pytest
from dipy.reconst.shm import real_sh_descoteaux, real_sh_tournier

import kvf_testing as kt
from conftest import unit_directions


def angles(d):
    d = d.astype(np.float64)
    d = d / np.linalg.norm(d, axis=1, keepdims=True)
    return np.arccos(np.clip(d[:, 2], -1, 1)), np.arctan2(d[:, 1], d[:, 0])


@pytest.mark.parametrize("lmax,full,legacy", [(8, False, False), (8, False, True), (6, True, False),
                                              (5, True, True), (12, False, False), (0, False, True)])
def test_descoteaux_equals_dipy(lmax, full, legacy):
    d = unit_directions(300, lmax + 10 * full + 100 * legacy).astype(np.float32)
    d[0] = [0, 0, 1]
    d[1] = [0, 0, -1]
    theta, phi = angles(d)
    want, _, _ = real_sh_descoteaux(lmax, theta, phi, full_basis=full, legacy=legacy)
    name = "descoteaux07_legacy" if legacy else "descoteaux07"
    got = kt.b_matrix(d, lmax, name, full)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=0, atol=2e-6 * max(1.0, np.abs(want).max()))


def test_tournier_name_is_mrtrix_basis_of_dipy():
    d = unit_directions(200, 4).astype(np.float32)
    theta, phi = angles(d)
    want, _, _ = real_sh_tournier(8, theta, phi, legacy=False)
    for name in ("tournier07", "MRtrix3", "mrtrix"):
        np.testing.assert_allclose(kt.b_matrix(d, 8, name), want, rtol=0, atol=2e-6)


def test_conversion_to_dipy_bases_keeps_amplitudes():
    """Coefficients converted tournier07 → descoteaux07[_legacy] give, in dipy's basis, the
    amplitudes the original coefficients give in dipy's Tournier basis."""
    rng = np.random.default_rng(2)
    c = rng.normal(size=(5, 45))
    d = unit_directions(250, 8)
    theta, phi = angles(d)
    src, _, _ = real_sh_tournier(8, theta, phi, legacy=False)
    for target, legacy in (("descoteaux07", False), ("descoteaux07_legacy", True)):
        T = kt.sh_reorient(8, "tournier07", target)
        assert T.shape == (45, 45)
        B, _, _ = real_sh_descoteaux(8, theta, phi, legacy=legacy)
        np.testing.assert_allclose((c @ T.T) @ B.T, c @ src.T, atol=1e-4)


def test_rotation_moves_a_single_fibre_back():
    """With R a rotation, T maps a fibre along R·u to the same fibre along u. The fibres are
    band-limited zonal functions (addition theorem: c_lm = w_l·Y_lm(axis))."""
    u = np.array([0.3, -0.5, 0.8])
    u /= np.linalg.norm(u)
    a = 0.6
    R = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]]) @ \
        np.array([[1, 0, 0], [0, np.cos(0.4), -np.sin(0.4)], [0, np.sin(0.4), np.cos(0.4)]])
    d = unit_directions(400, 9)
    theta, phi = angles(d)
    B, _, _ = real_sh_descoteaux(8, theta, phi, legacy=False)
    _, _, l_of = real_sh_descoteaux(8, np.zeros(1), np.zeros(1), legacy=False)
    w = np.exp(-0.05 * l_of * (l_of + 1))

    def fibre(axis):
        t, p = angles(axis[None, :])
        return w * real_sh_descoteaux(8, t, p, legacy=False)[0][0]

    c_rot, c_ref = fibre(R @ u), fibre(u)
    assert np.abs(B @ c_ref - B @ c_rot).max() > 0.1  # the rotation matters
    T = kt.sh_reorient(8, "descoteaux07", "descoteaux07", R=R)
    np.testing.assert_allclose(B @ (T @ c_rot), B @ c_ref, atol=1e-4 * np.abs(B @ c_ref).max())


@pytest.mark.parametrize("args,message", [
    ((8, "tournier07_legacy", "descoteaux07"),
     "format error: unknown SH basis 'tournier07_legacy': expected 'tournier07' or 'descoteaux07[_legacy]'"),
    ((8, "tournier07", "descoteaux07", True), "format error: tournier07 is symmetric only; full_basis=true is not supported"),
    ((7, "descoteaux07", "descoteaux07"), "format error: SH order 7 must be even for a symmetric basis"),
])
def test_basis_errors(args, message):
    with pytest.raises(ValueError) as e:
        kt.sh_reorient(*args)
    assert str(e.value) == message


def test_singular_frame_is_refused():
    with pytest.raises(ValueError, match="^format error: SH reorientation matrix is singular$"):
        kt.sh_reorient(4, "descoteaux07", "descoteaux07", R=np.zeros((3, 3)))
