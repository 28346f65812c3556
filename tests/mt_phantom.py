"""A single-shell three-tissue phantom with known truth for the multi-tissue tests.

Slabs along x: single-fibre WM (y below the middle) and 60° crossings (above), a WM/GM
partial-volume band, pure GM and pure CSF; S0 and the isotropic diffusivities jitter by a few
per cent per voxel so that the response selection has something to rank.
"""
import numpy as np

B = 3000.0
LAMBDA_PAR, LAMBDA_PERP = 1.7e-3, 0.3e-3
GM_S0, GM_D, CSF_S0, CSF_D, WM_S0 = 1200.0, 0.8e-3, 3000.0, 3.0e-3, 1000.0
WM, CROSS, BAND, GM, CSF = 1, 2, 3, 4, 5


def hemisphere(n):
    """n well spread unit directions (Fibonacci lattice on the upper hemisphere)."""
    i = np.arange(n) + 0.5
    z = 1 - i / n
    r = np.sqrt(1 - z * z)
    phi = np.pi * (3 - np.sqrt(5)) * i
    return np.c_[r * np.cos(phi), r * np.sin(phi), z]


def table(n_b0=6, n_dir=60, b=B):
    bvals = np.r_[np.zeros(n_b0), np.full(n_dir, b)]
    bvecs = np.r_[np.zeros((n_b0, 3)), hemisphere(n_dir)]
    return bvals, bvecs


def fibre(bvals, bvecs, u, s0=WM_S0):
    c = bvecs @ u
    return s0 * np.exp(-bvals * (LAMBDA_PERP + (LAMBDA_PAR - LAMBDA_PERP) * c * c))


def fibre_zonal(l, b=B, s0=WM_S0):
    """Zonal SH coefficient R_l of the fibre profile: 2π·√((2l+1)/4π)·∫S(c)P_l(c)dc."""
    from numpy.polynomial.legendre import leggauss, legval

    c, w = leggauss(200)
    s = s0 * np.exp(-b * (LAMBDA_PERP + (LAMBDA_PAR - LAMBDA_PERP) * c * c))
    pl = legval(c, np.eye(l + 1)[l])
    return 2 * np.pi * np.sqrt((2 * l + 1) / (4 * np.pi)) * np.sum(w * s * pl)


def unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v)


def phantom(shape=(24, 24, 9), snr=None, seed=0):
    """Returns (data float32, bvals, bvecs, mask, truth) with truth a dict of `label`,
    `dirs` (X, Y, Z, 2, 3; the second fibre zero when there is one) and `frac` (X, Y, Z, 3)
    signal fractions WM, GM, CSF."""
    rng = np.random.default_rng(seed)
    bvals, bvecs = table()
    X, Y, Z = shape
    data = np.zeros(shape + (len(bvals),))
    label = np.zeros(shape, np.uint8)
    dirs = np.zeros(shape + (2, 3))
    frac = np.zeros(shape + (3,))
    x_wm, x_band, x_gm = round(0.42 * X), round(0.5 * X), round(0.75 * X)
    for x in range(X):
        for y in range(Y):
            for z in range(Z):
                j1, j2 = rng.uniform(-0.05, 0.05, 2)
                a = 0.3 * y + 0.2 * z
                u = unit([np.cos(a), np.sin(a), 0.3 * np.sin(0.5 * x)])
                gm = GM_S0 * (1 + j1) * np.exp(-bvals * GM_D * (1 + j2))
                if x < x_wm and y < Y // 2:
                    label[x, y, z], dirs[x, y, z, 0], frac[x, y, z] = WM, u, (1, 0, 0)
                    s = fibre(bvals, bvecs, u, WM_S0 * (1 + j1))
                elif x < x_wm:
                    p = unit(np.cross(u, [0.2, 0.3, 1.0]))
                    v = 0.5 * u + np.sqrt(0.75) * p  # 60° from u
                    label[x, y, z], dirs[x, y, z] = CROSS, (u, v)
                    frac[x, y, z] = (1, 0, 0)
                    s = 0.5 * (fibre(bvals, bvecs, u) + fibre(bvals, bvecs, v)) * (1 + j1)
                elif x < x_band:
                    label[x, y, z], dirs[x, y, z, 0] = BAND, u
                    s = 0.5 * fibre(bvals, bvecs, u) + 0.5 * gm
                    w0, g0 = 0.5 * WM_S0, 0.5 * GM_S0 * (1 + j1)
                    frac[x, y, z] = (w0 / (w0 + g0), g0 / (w0 + g0), 0)
                elif x < x_gm:
                    label[x, y, z], frac[x, y, z] = GM, (0, 1, 0)
                    s = gm
                else:
                    # A 25th of the jitter: CSF is picked by its highest decay, and at b=3000 a
                    # few per cent of diffusivity change its DWI signal by a third.
                    label[x, y, z], frac[x, y, z] = CSF, (0, 0, 1)
                    s = CSF_S0 * (1 + j1) * np.exp(-bvals * CSF_D * (1 + 0.04 * j2))
                data[x, y, z] = s
    if snr:
        sigma = WM_S0 / snr
        data = np.hypot(data + rng.normal(0, sigma, data.shape), rng.normal(0, sigma, data.shape))
    mask = np.ones(shape, bool)
    return data.astype(np.float32), bvals, bvecs, mask, {"label": label, "dirs": dirs, "frac": frac}
