"""Peaks and lobes of ODFs synthesised by dipy with known fibre directions."""
import numpy as np
import pytest
from dipy.reconst.shm import real_sh_tournier
from dipy.sims.voxel import multi_tensor_odf

import kvf_testing as kt

EVALS = np.array([1.7e-3, 0.2e-3, 0.2e-3])
# Sharp, FOD-like lobes: the shape lobe segmentation is meant for (the mean of a broad tensor
# ODF lobe cut at the saddle is pulled several degrees by its neighbour).
SHARP = np.array([1.7e-3, 0.05e-3, 0.05e-3])


_PINV = {}


def tournier_fit(odf, dirs):
    """Least-squares Tournier (lmax 8) coefficients of samples on `dirs`, by dipy's basis."""
    key = id(dirs)
    if key not in _PINV:
        theta = np.arccos(np.clip(dirs[:, 2], -1, 1))
        phi = np.arctan2(dirs[:, 1], dirs[:, 0])
        B, _, _ = real_sh_tournier(8, theta, phi, legacy=False)
        _PINV[key] = np.linalg.pinv(B)
    return _PINV[key] @ odf


def fibre(theta_deg, phi_deg):
    t, p = np.deg2rad(theta_deg), np.deg2rad(phi_deg)
    return np.array([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)])


def axial_angle(a, b):
    return np.degrees(np.arccos(min(1.0, abs(a @ b) / np.linalg.norm(a) / np.linalg.norm(b))))


@pytest.fixture(scope="module")
def sphere_dirs():
    """A dense golden-angle spiral: quasi-uniform, so the least-squares SH fit of an axially
    symmetric ODF stays symmetric about its axis."""
    n = 8000
    z = 1 - (np.arange(n) + 0.5) * 2 / n
    r = np.sqrt(1 - z * z)
    phi = np.arange(n) * np.pi * (3 - np.sqrt(5))
    return np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=1)


def test_single_fibre_peak_is_refined_onto_the_axis(sphere_dirs):
    rng = np.random.default_rng(4)
    for _ in range(12):
        angles = [(np.degrees(np.arccos(rng.uniform(-1, 1))), rng.uniform(0, 360))]
        odf = multi_tensor_odf(sphere_dirs, np.array([EVALS]), angles, [100])
        c = tournier_fit(odf, sphere_dirs)
        (peaks, lobes), = kt.peaks_and_lobes(c)
        axis = fibre(*angles[0])
        assert len(peaks) == 1
        assert axial_angle(peaks[0, 1:], axis) < 0.1
        assert len(lobes) >= 1 and axial_angle(lobes[0, 2:], axis) < 5


@pytest.mark.parametrize("separation", [60, 75, 90])
def test_crossing_fibres_give_two_peaks_and_two_lobes(sphere_dirs, separation):
    rng = np.random.default_rng(separation)
    for _ in range(6):
        t0, p0 = np.degrees(np.arccos(rng.uniform(-1, 1))), rng.uniform(0, 360)
        a1 = fibre(t0, p0)
        # the second fibre: `separation` degrees from the first, in a random plane
        perp = np.cross(a1, rng.normal(size=3))
        perp /= np.linalg.norm(perp)
        s = np.deg2rad(separation)
        a2 = np.cos(s) * a1 + np.sin(s) * perp
        to_angles = lambda v: (np.degrees(np.arccos(np.clip(v[2], -1, 1))), np.degrees(np.arctan2(v[1], v[0])))  # noqa
        odf = multi_tensor_odf(sphere_dirs, np.array([SHARP, SHARP]), [to_angles(a1), to_angles(a2)], [50, 50])
        (peaks, lobes), = kt.peaks_and_lobes(tournier_fit(odf, sphere_dirs))
        assert len(peaks) == 2
        assert len(lobes) >= 2
        # peaks: only the lmax-8 truncation bias of close crossings (~1° at 60°)
        for found, tol in ((peaks[:, 1:], 2), (lobes[:2, 2:], 5)):
            err = min(max(axial_angle(found[0], a1), axial_angle(found[1], a2)),
                      max(axial_angle(found[0], a2), axial_angle(found[1], a1)))
            assert err < tol, (separation, err)
        # lobes beyond the two fibres are small ripples of the degree-8 truncation
        assert (lobes[2:, 0] < 0.2 * lobes[1, 0]).all()


def test_rows_are_independent_of_their_neighbours(sphere_dirs):
    rng = np.random.default_rng(8)
    c = np.stack([tournier_fit(multi_tensor_odf(sphere_dirs, np.array([EVALS]), [(rng.uniform(0, 90), rng.uniform(0, 360))],
                                                [100]), sphere_dirs) for _ in range(5)])
    together = kt.peaks_and_lobes(c)
    for i in range(5):
        (p, lo), = kt.peaks_and_lobes(c[i])
        np.testing.assert_array_equal(p, together[i][0])
        np.testing.assert_array_equal(lo, together[i][1])
    assert all(len(p) == 0 and len(lo) == 0 for p, lo in kt.peaks_and_lobes(np.zeros((3, 45))))
