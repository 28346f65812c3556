"""Fixel coherence of a tensor fit and the gradient-table check: tubes with known chains, a
curved bundle fitted with true and wrong gradient tables, and the canonical grid."""
import inspect
import math

import numpy as np
import pytest

import _taloqen as tq

KEYS = ["chain_length_mm", "chain_weight_over_20mm", "coherence", "connected_voxels", "evaluated_voxels",
        "fa_threshold", "gradient_table", "options", "threshold_elasticity", "warnings", "gradient_table_ratio"]
WARNING = ("gradient table: the axis permutation/flip {} gives {} times longer fiber chains than the table as used "
           "(labels are in the axes of the RAS+-reoriented grid); check the bvec orientation")


def unit(v):
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def rotation(axis, degrees):
    """Rodrigues rotation matrix about `axis`."""
    k = unit(np.asarray(axis, float))
    K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    t = math.radians(degrees)
    return np.eye(3) + math.sin(t) * K + (1 - math.cos(t)) * K @ K


def affine_of(linear):
    a = np.eye(4)
    a[:3, :3] = linear
    return a


def tube(axis=1):
    """3 × 20 × 3 voxels, all masked, equal FA, every direction along `axis`."""
    d = np.zeros((3, 20, 3, 3), np.float32)
    d[..., axis] = 1
    return d, np.full((3, 20, 3), 0.6, np.float32), np.ones((3, 20, 3), bool)


def test_signature_and_result_form():
    assert str(inspect.signature(tq.qc_fixel_coherence)) == (
        "(principal_dir, fa, mask, affine, *, world_directions=False, quantile=0.1, angle_degrees=15.0, "
        "check_gradient_table=True, gradient_table_quantile=0.9, n_threads=None)")
    r = tq.qc_fixel_coherence(*tube(), np.eye(4))
    assert list(r) == KEYS
    assert r["options"] == {"angle_degrees": 15.0, "check_gradient_table": True,
                            "gradient_table_quantile": float(np.float32(0.9)), "quantile": 0.10000000149011612}
    assert r["fa_threshold"] == float(np.float32(0.6))


@pytest.mark.parametrize("axis, chain, best, current, ratio", [
    (1, 19.0, "012", 19.0, 1.0),    # along the tube
    (0, 2.0, "102", 2.0, 9.5),      # x and y swapped: chains across the width; "201" ties and loses
])
def test_tube(axis, chain, best, current, ratio):
    r = tq.qc_fixel_coherence(*tube(axis), np.eye(4))
    assert r["coherence"] == 1.0 and r["evaluated_voxels"] == r["connected_voxels"] == 180
    assert r["chain_length_mm"] == chain and r["chain_weight_over_20mm"] == 0.0
    assert r["gradient_table"] == {"best": best, "current_is_best": best == "012",
                                   "current_chain_length_mm": current, "best_chain_length_mm": 19.0}
    assert r["gradient_table_ratio"] == ratio
    assert r["warnings"] == ([] if best == "012" else [WARNING.format(best, "9.50")])
    assert r["threshold_elasticity"] is None  # no voxel lies above 1.25 × the threshold

    off = tq.qc_fixel_coherence(*tube(axis), np.eye(4), check_gradient_table=False)
    assert off["gradient_table"] is None and off["gradient_table_ratio"] is None and off["warnings"] == []
    assert off["chain_length_mm"] == chain


def test_world_directions():
    # Voxel axes turned 40° about z: the tube runs along the grid's second axis, R·y in world.
    R = rotation([0, 0, 1], 40)
    d, fa, mask = tube(1)
    world = (d.astype(float) @ R.T).astype(np.float32)
    image_frame = tq.qc_fixel_coherence(d, fa, mask, affine_of(R))
    world_frame = tq.qc_fixel_coherence(world, fa, mask, affine_of(R), world_directions=True)
    assert image_frame == world_frame
    assert image_frame["chain_length_mm"] == pytest.approx(19.0)
    # Image-axis directions taken as world ones are 40° off the tube and cut across it.
    unrotated = tq.qc_fixel_coherence(d, fa, mask, affine_of(R), world_directions=True)
    assert unrotated["chain_length_mm"] < 5


def test_nothing_usable():
    d, fa, mask = tube()
    for bad in [np.zeros_like(fa), np.full_like(fa, np.nan), np.full_like(fa, -1), np.full_like(fa, np.inf)]:
        r = tq.qc_fixel_coherence(d, bad, mask, np.eye(4))
        assert r["evaluated_voxels"] == r["connected_voxels"] == 0
        assert [r[k] for k in ["coherence", "threshold_elasticity", "fa_threshold", "chain_length_mm",
                               "chain_weight_over_20mm", "gradient_table_ratio"]] == [None] * 6
        assert r["gradient_table"] == {"best": "012", "current_is_best": True, "current_chain_length_mm": None,
                                       "best_chain_length_mm": None}
    # Zero and non-finite directions get no fixel either, so only the other voxels count.
    d[0] = 0
    d[1, :, :, 0] = np.inf
    r = tq.qc_fixel_coherence(d, fa, mask, np.eye(4))
    assert r["evaluated_voxels"] == 60 and r["chain_length_mm"] == 19.0


@pytest.mark.parametrize("kwargs, message", [
    ({"angle_degrees": 95}, "fixel coherence: invalid argument: angle_degrees must be finite and within [0, 90], "
                            "found 95"),
    ({"angle_degrees": math.nan}, "fixel coherence: invalid argument: angle_degrees must be finite and within "
                                  "[0, 90], found "),
    ({"quantile": 1.0}, "fixel coherence: invalid argument: threshold quantile must be within [0, 1), found 1"),
    ({"gradient_table_quantile": -0.5}, "fixel coherence: invalid argument: threshold quantile must be within "
                                        "[0, 1), found -0.5"),
])
def test_option_messages(kwargs, message):
    with pytest.raises(ValueError) as e:
        tq.qc_fixel_coherence(*tube(), np.eye(4), **kwargs)
    assert str(e.value).startswith(message)


def test_grid_messages():
    d, fa, mask = tube()
    with pytest.raises(ValueError, match=r"^dimension mismatch: principal_dir \[3, 20, 3, 3\], fa \[3, 20, 2\] and "
                                         r"mask \[3, 20, 3\] must share a grid \(principal_dir with 3 channels\)$"):
        tq.qc_fixel_coherence(d, fa[:, :, :2], mask, np.eye(4))
    with pytest.raises(ValueError, match=r"^dimension mismatch: principal_dir \[3, 20, 3, 2\]"):
        tq.qc_fixel_coherence(d[..., :2], fa, mask, np.eye(4))
    with pytest.raises(ValueError, match="^fixel coherence: format error: VOXEL_TO_RASMM has a singular linear part$"):
        tq.qc_fixel_coherence(d, fa, mask, np.diag([1.0, 1.0, 0.0, 1.0]))


# ---- a curved bundle fitted with the true and with wrong gradient tables --------------------

def arc_phantom(shape=(18, 18, 18), radius=6.0, width=2.2, arc_deg=270.0):
    """A bundle along a 270° arc in the plane with normal (1, 2, 3), tilted against every axis
    (a bundle in an axis plane cannot reveal a flip of the axis normal to it). FA falls off
    from the bundle's core. Returns mask and the unit tangent per voxel (voxel axes)."""
    n = unit(np.array([1.0, 2.0, 3.0]))
    u = unit(np.cross(n, [1.0, 0, 0]))
    v = np.cross(n, u)
    q = np.stack(np.meshgrid(*[np.arange(s) for s in shape], indexing="ij"), -1) - (np.array(shape) - 1) / 2
    h = q @ n
    r = q - h[..., None] * n
    theta = np.mod(np.arctan2(r @ v, r @ u), 2 * np.pi)
    dist = np.hypot(h, np.linalg.norm(r, axis=-1) - radius)
    mask = (dist < width) & (theta < np.deg2rad(arc_deg))
    tangent = -np.sin(theta)[..., None] * u + np.cos(theta)[..., None] * v
    return mask, tangent, dist


@pytest.fixture(scope="module")
def arc_fits():
    rng = np.random.default_rng(7)
    bvals = np.r_[np.zeros(2), np.full(30, 1000.0)]
    bvecs = np.vstack([np.zeros((2, 3)), unit(rng.normal(size=(30, 3)))])
    mask, tangent, dist = arc_phantom()
    l1, l2 = 1.7e-3 - 0.3e-3 * dist, 0.3e-3 + 0.1e-3 * dist
    adc = l2[..., None] + (l1 - l2)[..., None] * (tangent @ bvecs.T) ** 2
    data = np.where(mask[..., None], 1000.0 * np.exp(-bvals * adc), 0).astype(np.float32)
    tables = {"012": bvecs, "012fx": bvecs * [-1, 1, 1], "021": bvecs[:, [0, 2, 1]], "012fz": bvecs * [1, 1, -1]}
    # Keyed by the candidate that undoes the table's error in the voxel axes.
    return mask, {k: tq.dti_fit_restore(data, bvals, b, mask) for k, b in tables.items()}


# Oblique (20° about (1, 1, 1)), x flipped, 2 mm voxels: the canonical grid reverses x only.
OBLIQUE = affine_of(rotation([1, 1, 1], 20) @ np.diag([-2.0, 2.0, 2.0]))
# Voxel axes i and j running along world y and x: the labels name the canonical (world-aligned)
# axes, so the candidate undoing a flip of voxel axis i is a y flip, a j/k swap an x/z swap.
PERMUTED = affine_of(rotation([1, 1, 1], 10) @ np.array([[0, 1.5, 0], [1.5, 0, 0], [0, 0, 1.5]]))
IN_WORLD_AXES = {"012": "012", "012fx": "012fy", "021": "210", "012fz": "012fz"}


def test_gradient_table_check_on_a_curved_bundle(arc_fits):
    mask, fits = arc_fits
    true_best = None
    for undo, fit in fits.items():  # the true table first
        r = tq.qc_fixel_coherence(fit["principal_dir"], fit["fa"], mask, np.eye(4))
        check = r["gradient_table"]
        assert check["best"] == undo, undo
        # Undoing a wrong table restores the true directions, so the best chains are the true ones.
        true_best = true_best or check["best_chain_length_mm"]
        assert check["best_chain_length_mm"] == pytest.approx(true_best, rel=1e-6)
        if undo == "012":
            assert check["current_is_best"] and r["gradient_table_ratio"] == 1.0 and r["warnings"] == []
        else:
            assert not check["current_is_best"] and r["gradient_table_ratio"] > 2
            assert r["warnings"] == [WARNING.format(undo, f"{r['gradient_table_ratio']:.2f}")]

        # The same anatomy on an oblique, flipped grid of 2 mm voxels: the same verdicts and
        # chains twice as long in mm.
        o = tq.qc_fixel_coherence(fit["principal_dir"], fit["fa"], mask, OBLIQUE)
        assert o["gradient_table"]["best"] == undo
        assert o["gradient_table"]["current_is_best"] == check["current_is_best"]
        assert o["gradient_table_ratio"] == pytest.approx(r["gradient_table_ratio"], rel=1e-6)
        assert o["chain_length_mm"] == pytest.approx(2 * r["chain_length_mm"], rel=1e-6)
        assert o["coherence"] == pytest.approx(r["coherence"], rel=1e-6)

        p = tq.qc_fixel_coherence(fit["principal_dir"], fit["fa"], mask, PERMUTED)
        assert p["gradient_table"]["best"] == IN_WORLD_AXES[undo]
        assert p["gradient_table_ratio"] == pytest.approx(r["gradient_table_ratio"], rel=1e-6)
        assert p["chain_length_mm"] == pytest.approx(1.5 * r["chain_length_mm"], rel=1e-6)


def test_thread_count_does_not_change_the_report(arc_fits):
    mask, fits = arc_fits
    fit = fits["021"]
    runs = [tq.qc_fixel_coherence(fit["principal_dir"], fit["fa"], mask, OBLIQUE, n_threads=n) for n in (1, 2, 5)]
    assert runs[0] == runs[1] == runs[2]
