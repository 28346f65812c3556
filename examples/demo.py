"""Demo pipeline: a synthetic phantom with known ground truth through the engine.

Run with `make demo`; writes the phantom and the maps to the output folder as .npy files and
prints a short summary against the truth.
"""
import os
import sys
import time

import numpy as np

import _taloqen as tq


def unit(v):
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def acquisition(seed=0):
    rng = np.random.default_rng(seed)
    shells = [(0.0, 6), (1000.0, 32), (2000.0, 32), (3000.0, 32)]
    bvals = np.concatenate([np.full(n, b) for b, n in shells])
    bvecs = unit(rng.normal(size=(len(bvals), 3)))
    bvecs[bvals == 0] = 0
    return bvals, bvecs


def tensor_phantom(bvals, bvecs, shape=(12, 12, 6), seed=1):
    """Each voxel gets a random prolate tensor; signals carry 1% Rician-like noise."""
    rng = np.random.default_rng(seed)
    X, Y, Z = shape
    truth_fa = np.zeros(shape)
    truth_md = np.zeros(shape)
    data = np.zeros(shape + (len(bvals),), np.float32)
    mask = np.zeros(shape, bool)
    mask[1:-1, 1:-1, :] = True
    for idx in zip(*np.nonzero(mask)):
        l1 = rng.uniform(1.2e-3, 2.0e-3)
        l23 = rng.uniform(2e-4, 6e-4)
        ev = np.array([l1, l23, l23])
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        D = q @ np.diag(ev) @ q.T
        s = 1000 * np.exp(-bvals * np.einsum("ni,ij,nj->n", bvecs, D, bvecs))
        noisy = np.abs(s + 5.0 * (rng.normal(size=s.shape) + 1j * rng.normal(size=s.shape)))
        data[idx] = noisy
        md = ev.mean()
        truth_md[idx] = md
        truth_fa[idx] = np.sqrt(1.5 * ((ev - md) ** 2).sum() / (ev ** 2).sum())
    data[~mask] = rng.uniform(0, 2, size=(np.count_nonzero(~mask), len(bvals)))
    return data, mask, truth_fa, truth_md


def crossing_phantom(bvals, bvecs, angle_deg=90.0, shape=(4, 4, 2), seed=2):
    """Two equal stick-like tensors crossing at `angle_deg` in a tilted plane, 2% noise."""
    rng = np.random.default_rng(seed)
    a, phi, tilt = np.radians(angle_deg), np.radians(17.0), np.radians(12.0)
    fibres = np.array([[np.cos(phi), np.sin(phi), 0.0], [np.cos(phi + a), np.sin(phi + a), 0.0]])
    tilt_x = np.array([[1, 0, 0], [0, np.cos(tilt), -np.sin(tilt)], [0, np.sin(tilt), np.cos(tilt)]])
    fibres = fibres @ tilt_x.T  # off the sphere's symmetry axes
    signal = np.zeros(len(bvals))
    for f in fibres:
        D = 3e-4 * np.eye(3) + (1.7e-3 - 3e-4) * np.outer(f, f)
        signal += 0.5 * 100.0 * np.exp(-bvals * np.einsum("ni,ij,nj->n", bvecs, D, bvecs))
    data = np.tile(signal, shape + (1,))
    data = data * (1 + 0.02 * rng.normal(size=data.shape))
    return data.astype(np.float32), np.ones(shape, bool), fibres


def odf8_sphere():
    """The engine's embedded ODF8 sphere, read from the library's table source."""
    src = open(os.path.join(os.path.dirname(__file__), "..", "kvf", "sphere", "odf8_tables.inc")).read()

    def block(name):
        start = src.index(name)
        body = src[src.index('R"odf8(', start) + 7: src.index(')odf8"', start)]
        return np.array([row.split() for row in body.strip().splitlines()], float)

    return block("kOdf8VertexText"), block("kOdf8FaceText").astype(int)


def odf_maxima(values, vertices, faces, count=2):
    """Hemisphere vertices that are local maxima over their mesh neighbours, largest first."""
    neighbours = [set() for _ in vertices]
    for a, b, c in faces:
        neighbours[a] |= {b, c}
        neighbours[b] |= {a, c}
        neighbours[c] |= {a, b}
    half = len(vertices) // 2
    peaks = [i for i in range(half) if all(values[i] >= values[j] for j in neighbours[i])]
    peaks.sort(key=lambda i: -values[i])
    return vertices[peaks[:count]]


def shore_section(out, bvals, bvecs):
    from dipy.reconst.shm import real_sh_tournier  # only to draw the ODF on the sphere

    data, mask, fibres = crossing_phantom(bvals, bvecs)
    t = time.perf_counter()
    fit = tq.shore_fit(data, bvals, bvecs, mask, diagnostics=True)
    dt = time.perf_counter() - t
    np.save(os.path.join(out, "shore_coefficients.npy"), fit["coefficients"])
    sh = tq.shore_odf_sh(fit["coefficients"], 6, 700.0, 6, mask)
    np.save(os.path.join(out, "shore_odf_sh.npy"), sh)
    vertices, faces = odf8_sphere()
    r = np.linalg.norm(vertices, axis=1)
    B, _, _ = real_sh_tournier(6, np.arccos(np.clip(vertices[:, 2] / r, -1, 1)),
                               np.arctan2(vertices[:, 1], vertices[:, 0]), legacy=False)
    errors = []
    for idx in zip(*np.nonzero(mask)):
        peaks = odf_maxima(B @ sh[idx].astype(np.float64), vertices, faces)
        cos = np.abs(peaks @ fibres.T).clip(0, 1)
        errors.extend(np.degrees(np.arccos(cos.max(axis=0))))
    lo, med, hi = fit["alpha_distribution"][1], fit["alpha_distribution"][0], fit["alpha_distribution"][2]
    print(f"shore_fit (L1, l2-anchored): {mask.sum()} voxels in {dt * 1000:.1f} ms, "
          f"median r2 {np.median(fit['r2'][mask]):.4f}, alpha p10/median/p90 {lo:.2e}/{med:.2e}/{hi:.2e}")
    print(f"  ODF maxima on the ODF8 hemisphere vs the 90 degree crossing: mean error {np.mean(errors):.2f} deg, "
          f"max {np.max(errors):.2f} deg (vertex spacing ~ 5 deg)")


def head_phantom(bvals, bvecs, ring=False):
    """A head-like phantom: smooth S0, white matter whose fibres turn across the head, 2% noise.
    With `ring`, the white matter is instead a bundle along a ring in a slightly tilted plane,
    its fibres running along it as real bundles do."""
    shape = (24, 24, 12)
    x, y, z = np.meshgrid(*[np.linspace(-1, 1, n) for n in shape], indexing="ij")
    mask = x ** 2 + y ** 2 + z ** 2 < 0.9
    s0 = 1000 * (1.0 + 0.9 * np.cos(2.5 * x) * np.cos(2.0 * y))
    wm = 0.25 * (1 + np.sin(3 * x + 2 * y))  # white-matter fraction; the rest is isotropic
    angle = 1.2 * x + 0.6 * y  # fibre direction turns smoothly in the plane
    fibre = np.stack([np.cos(angle), np.sin(angle), 0.3 * z], axis=-1)
    if ring:
        n = np.array([0.2, -0.3, 1.0]) / np.linalg.norm([0.2, -0.3, 1.0])
        p = np.stack([x, y, z], axis=-1)
        h = p @ n
        r = p - h[..., None] * n
        rho = np.linalg.norm(r, axis=-1)
        wm = 0.8 * np.exp(-(np.hypot(h, rho - 0.55) / 0.18) ** 2)
        fibre = np.cross(n, r)
    fibre /= np.linalg.norm(fibre, axis=-1, keepdims=True)
    cos2 = np.einsum("...i,ni->...n", fibre, bvecs) ** 2
    adc = (1 - wm[..., None]) * 0.7e-3 + wm[..., None] * (0.3e-3 + 1.4e-3 * cos2)
    rng = np.random.default_rng(7)
    clean = s0[..., None] * np.exp(-bvals * adc)
    clean = np.abs(clean + 20 * rng.normal(size=clean.shape)).astype(np.float32)
    clean[~mask] = rng.uniform(0, 20, size=(np.count_nonzero(~mask), len(bvals)))
    return clean, mask, rng


def qc_section(out, bvals, bvecs):
    """QC of the head phantom as acquired and after two injected faults: one slice of one
    volume zeroed (signal dropout) and one whole volume replaced by noise."""
    import json

    clean, mask, rng = head_phantom(bvals, bvecs)
    shape = mask.shape
    dropout, noisy = (40, 6), 70
    corrupted = clean.copy()
    corrupted[:, :, dropout[1], dropout[0]] = 0
    corrupted[..., noisy] = rng.uniform(0, clean.max(), shape)
    for label, series in (("clean", clean), ("corrupted", corrupted)):
        t = time.perf_counter()
        rep = tq.qc_assess(series, bvals, bvecs, mask)
        dt = time.perf_counter() - t
        np.save(os.path.join(out, f"qc_{label}_outlier_ratio.npy"), rep["outlier_ratio"])
        with open(os.path.join(out, f"qc_{label}.json"), "w") as f:
            json.dump({k: v for k, v in rep.items() if not isinstance(v, np.ndarray)}, f, indent=1)
        flagged = [tuple(p) for p in rep["outlier_slices"]["flagged"]]
        print(f"qc_assess ({label}) in {dt * 1000:.1f} ms: NDC {rep['ndc_masked']:.3f} (all voxels {rep['ndc']:.3f}), "
              f"contrast ratio {rep['dwi_contrast_ratio_masked']:.3f}, flagged (volume, slice) {flagged}")
        for w in rep["warnings"]:
            print(f"  warning: {w}")
    print(f"  injected: dropout at (volume, slice) {dropout}, noise volume {noisy}")


def coherence_section(out, bvals, bvecs):
    """Fixel coherence of the ring phantom's tensor fit and the gradient-table check, once with
    the table as acquired and once with the x and y components of the bvecs swapped."""
    import json

    data, mask, _ = head_phantom(bvals, bvecs, ring=True)
    affine = np.diag([2.0, 2.0, 2.0, 1.0])
    for label, table in (("correct bvecs", bvecs), ("bvecs with x and y swapped", bvecs[:, [1, 0, 2]])):
        fit = tq.dti_fit_restore(data, bvals, table, mask)
        t = time.perf_counter()
        rep = tq.qc_fixel_coherence(fit["principal_dir"], fit["fa"], mask, affine)
        dt = time.perf_counter() - t
        name = "correct" if table is bvecs else "swapped"
        with open(os.path.join(out, f"fixel_coherence_{name}.json"), "w") as f:
            json.dump(rep, f, indent=1)
        check = rep["gradient_table"]
        verdict = "the table as used is the best" if check["current_is_best"] else f"best is {check['best']}"
        print(f"qc_fixel_coherence ({label}) in {dt * 1000:.1f} ms: coherence {rep['coherence']:.3f}, "
              f"chains {rep['chain_length_mm']:.1f} mm; gradient table: {verdict} "
              f"(ratio {rep['gradient_table_ratio']:.2f})")
        for w in rep["warnings"]:
            print(f"  warning: {w}")


def gaussian_phantom(bvals, bvecs, shape=(8, 8, 4), snr=30.0, seed=3):
    """Single prolate tensors with their eigenvalues kept: a Gaussian propagator per voxel."""
    rng = np.random.default_rng(seed)
    data = np.zeros(shape + (len(bvals),), np.float32)
    tensors = np.zeros(shape + (3, 3))
    for idx in np.ndindex(shape):
        ev = np.array([rng.uniform(1.2e-3, 1.8e-3), *([rng.uniform(3e-4, 6e-4)] * 2)])
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        D = q @ np.diag(ev) @ q.T
        s = 1000 * np.exp(-bvals * np.einsum("ni,ij,nj->n", bvecs, D, bvecs))
        data[idx] = np.abs(s + 1000 / snr * (rng.normal(size=s.shape) + 1j * rng.normal(size=s.shape)) / np.sqrt(2))
        tensors[idx] = D
    return data, np.ones(shape, bool), tensors


def microstructure_section(out, bvals, bvecs):
    """Propagator scalars against the Gaussian phantom's analytic values, and the non-negative
    fit's ODFs against the L2 fit's on the whole ODF8 sphere."""
    from dipy.reconst.shm import real_sh_tournier  # only to draw the ODF on the sphere

    data, mask, tensors = gaussian_phantom(bvals, bvecs, snr=100.0)
    l2 = tq.shore_fit(data, bvals, bvecs, mask, regularization="l2")
    tau = l2["sidecar"]["tau_seconds"]
    # A Gaussian propagator of tensor D over time τ: RTOP = (4πτ)^(-3/2)/√det D, MSD = 2τ·tr D (mm).
    rtop_true = (4 * np.pi * tau) ** -1.5 / np.sqrt(np.linalg.det(tensors))
    msd_true = 2 * tau * np.trace(tensors, axis1=-2, axis2=-1)
    t = time.perf_counter()
    scalars = tq.shore_microstructure(l2["coefficients"], 6, 700.0, mask, units="mm")
    dt_scalars = time.perf_counter() - t
    for key, value in scalars.items():
        np.save(os.path.join(out, f"shore_{key}.npy"), value)
    rtop_err = np.abs(scalars["rtop"][mask] / rtop_true[mask] - 1)
    msd_err = np.abs(scalars["msd"][mask] / msd_true[mask] - 1)
    print(f"shore_microstructure (L2 fit, Gaussian phantom, SNR 100): {mask.sum()} voxels in {dt_scalars * 1000:.1f} ms")
    print(f"  RTOP relative error median {np.median(rtop_err):.4f}, 95th percentile {np.percentile(rtop_err, 95):.4f}; "
          f"MSD median {np.median(msd_err):.4f}, 95th percentile {np.percentile(msd_err, 95):.4f}")

    # At SNR 10 unconstrained fits grow negative ODF lobes.
    data, mask, _ = gaussian_phantom(bvals, bvecs, snr=10.0, seed=4)
    l2 = tq.shore_fit(data, bvals, bvecs, mask, regularization="l2")
    t = time.perf_counter()
    nonneg = tq.shore_fit(data, bvals, bvecs, mask, regularization="nonneg", diagnostics=True)
    dt = time.perf_counter() - t
    np.save(os.path.join(out, "shore_nonneg_coefficients.npy"), nonneg["coefficients"])
    vertices, _ = odf8_sphere()
    B, _, _ = real_sh_tournier(6, np.arccos(np.clip(vertices[:, 2], -1, 1)), np.arctan2(vertices[:, 1], vertices[:, 0]),
                               legacy=False)
    share = {}
    for name, fit in (("nonneg", nonneg), ("l2", l2)):
        amp = tq.shore_odf_sh(fit["coefficients"], 6, 700.0, 6, mask)[mask].astype(np.float64) @ B.T
        share[name] = np.mean(amp.min(axis=1) >= -1e-6 * np.abs(amp).max(axis=1))
    print(f"shore_fit (nonneg, a Gaussian phantom at SNR 10): {mask.sum()} voxels in {dt * 1000:.1f} ms, "
          f"{nonneg['iterations'][mask].mean():.1f} constraint additions per voxel")
    print(f"  ODF >= 0 on all 642 ODF8 vertices: {100 * share['nonneg']:.1f}% of voxels (L2 fit: {100 * share['l2']:.1f}%)")


def multitissue_section(out, shape=(16, 12, 8), snr=30.0, seed=3):
    """Single-shell (b=0 and b=3000) phantom: WM single fibres and 60 degree crossings, a WM/GM
    partial-volume band, pure GM and CSF, under a smooth multiplicative bias; then
    dti_fit_restore -> estimate_responses -> ss3t_fit -> mtnormalise."""
    from dipy.reconst.shm import real_sh_tournier  # only to draw the FOD on the sphere

    rng = np.random.default_rng(seed)
    n = 60
    i = np.arange(n) + 0.5
    z = 1 - i / n
    dirs = np.c_[np.sqrt(1 - z * z) * np.cos(2.39996 * i), np.sqrt(1 - z * z) * np.sin(2.39996 * i), z]
    bvals = np.r_[np.zeros(6), np.full(n, 3000.0)]
    bvecs = np.r_[np.zeros((6, 3)), dirs]

    def fibre(u):
        c = bvecs @ u
        return 1000.0 * np.exp(-bvals * (3e-4 + 1.4e-3 * c * c))

    X, Y, Z = shape
    data = np.zeros(shape + (len(bvals),))
    label = np.zeros(shape, int)  # 1 WM, 2 crossing, 3 band, 4 GM, 5 CSF
    truth_dirs = np.zeros(shape + (2, 3))
    truth_frac = np.zeros(shape + (3,))
    for x, y, zz in np.ndindex(shape):
        a = 0.35 * y + 0.2 * zz
        u = unit(np.array([np.cos(a), np.sin(a), 0.3]))
        v = 0.5 * u + np.sqrt(0.75) * unit(np.cross(u, [0.2, 0.3, 1.0]))
        jit = 1 + rng.uniform(-0.05, 0.05, 2)
        gm = 1200 * jit[0] * np.exp(-bvals * 8e-4 * jit[1])
        if x < 6:
            cross = y >= Y // 2
            label[x, y, zz] = 2 if cross else 1
            truth_dirs[x, y, zz] = (u, v) if cross else (u, 0 * u)
            data[x, y, zz] = (0.5 * (fibre(u) + fibre(v)) if cross else fibre(u)) * jit[0]
            truth_frac[x, y, zz] = (1, 0, 0)
        elif x < 8:
            label[x, y, zz], truth_dirs[x, y, zz, 0] = 3, u
            data[x, y, zz] = 0.5 * fibre(u) + 0.5 * gm
            truth_frac[x, y, zz] = (0.5, 0.5, 0)
        elif x < 11:
            label[x, y, zz], data[x, y, zz], truth_frac[x, y, zz] = 4, gm, (0, 1, 0)
        else:
            label[x, y, zz], truth_frac[x, y, zz] = 5, (0, 0, 1)
            data[x, y, zz] = 3000 * jit[0] * np.exp(-bvals * 3e-3 * (1 + 0.04 * (jit[1] - 1)))
    yy, zg = np.meshgrid(np.linspace(-1, 1, Y), np.linspace(-1, 1, Z), indexing="ij")
    bias = np.exp(0.3 * yy - 0.2 * zg * zg)[None, :, :].repeat(X, axis=0)  # smooth receive field
    sigma = 1000.0 / snr
    data = np.hypot(data * bias[..., None] + rng.normal(0, sigma, data.shape), rng.normal(0, sigma, data.shape))
    data = data.astype(np.float32)
    mask = np.ones(shape, bool)

    t = time.perf_counter()
    dti = tq.dti_fit_restore(data, bvals, bvecs, mask)
    # Larger shares than the defaults: the phantom has a few hundred voxels, not a brain's worth.
    resp = tq.estimate_responses(data, bvals, bvecs, mask, dti, sfwm_pct=5.0, gm_pct=10.0, csf_pct=20.0)
    t_resp = time.perf_counter() - t
    for name in ("wm", "gm", "csf"):
        with open(os.path.join(out, f"response_{name}.txt"), "w") as f:
            f.write(tq.response_to_text(*resp[name]))
    t = time.perf_counter()
    fit = tq.ss3t_fit(data, bvals, bvecs, mask, resp["wm"], resp["gm"], resp["csf"], diagnostics=True)
    t_fit = time.perf_counter() - t
    t = time.perf_counter()
    nwm, ngm, ncsf, norm = tq.mtnormalise(fit["wm"], fit["gm"], fit["csf"], mask, balanced=True)
    t_norm = time.perf_counter() - t
    for name, arr in (("ss3t_wm", fit["wm"]), ("ss3t_gm", fit["gm"]), ("ss3t_csf", fit["csf"]),
                      ("mtnorm_wm", nwm), ("mtnorm_gm", ngm), ("mtnorm_csf", ncsf), ("bias_field", norm["bias_field"])):
        np.save(os.path.join(out, f"{name}.npy"), arr)

    vertices, faces = odf8_sphere()
    r = np.linalg.norm(vertices, axis=1)
    B, _, _ = real_sh_tournier(8, np.arccos(np.clip(vertices[:, 2] / r, -1, 1)),
                               np.arctan2(vertices[:, 1], vertices[:, 0]), legacy=False)
    single, crossing = [], []
    for idx in zip(*np.nonzero(label <= 2)):
        peaks = odf_maxima(B @ fit["wm"][idx].astype(np.float64), vertices, faces, count=2)
        want = truth_dirs[idx][: 2 if label[idx] == 2 else 1]
        err = np.degrees(np.arccos(np.abs(peaks @ want.T).clip(0, 1).max(axis=0)))
        (crossing if label[idx] == 2 else single).append(err.max())
    tot = fit["wm"][..., 0] + fit["gm"] + fit["csf"]
    # Fractions after the balance: each response comes from a few voxels under a different
    # bias value, which scales the tissues against each other until mtnormalise balances them.
    ntot = nwm[..., 0] + ngm + ncsf
    frac = np.stack([nwm[..., 0], ngm, ncsf], -1) / ntot[..., None]
    frac_err = np.abs(frac - truth_frac).max(axis=-1)
    d = resp["diagnostics"]
    print(f"estimate_responses (with its tensor fit): {mask.sum()} voxels in {t_resp * 1000:.0f} ms, "
          f"WM/GM/CSF voxels {d['n_wm_voxels']}/{d['n_gm_voxels']}/{d['n_csf_voxels']}")
    print(f"ss3t_fit: {mask.sum()} voxels in {t_fit:.2f} s, {100 * fit['converged'].mean():.1f}% converged")
    print(f"  WM peaks: single fibres median error {np.median(single):.1f} deg; 60 degree crossings both fibres "
          f"within 10 deg in {100 * np.mean(np.array(crossing) < 10):.0f}% of voxels")
    names = {1: "WM", 3: "WM/GM band", 4: "GM", 5: "CSF"}
    print("  tissue fraction |error| median: " + ", ".join(
        f"{n} {np.median(frac_err[label == k]):.2f}" for k, n in names.items()))
    wm_in = label <= 2
    before = np.ptp(np.log(tot[wm_in]))
    after = np.ptp(np.log(ntot[wm_in]))
    corr = np.corrcoef(np.log(norm["bias_field"][mask]), np.log(bias[mask]))[0, 1]
    print(f"mtnormalise in {t_norm * 1000:.0f} ms: log bias-field correlation with the true bias {corr:.3f}; "
          f"WM tissue-sum log range {before:.3f} -> {after:.3f}")
    return {"fit": fit, "responses": resp, "mask": mask}


def read_kvf(path):
    """Header and array names of a KVF archive or directory, with Python's zipfile and json only."""
    import json
    import zipfile
    if os.path.isdir(path):
        names = [os.path.relpath(os.path.join(r, n), path).replace(os.sep, "/")
                 for r, _, files in os.walk(path) for n in files]
        header = json.load(open(os.path.join(path, "header.json")))
        read = lambda n: open(os.path.join(path, n), "rb").read()  # noqa: E731
    else:
        z = zipfile.ZipFile(path)
        names, header, read = z.namelist(), json.loads(z.read("header.json")), z.read
    return header, sorted(names), read


def describe_export(path):
    """What an exported file holds, read back by its peer (Python's zipfile/json for KVF, scipy for
    DSI Studio, dipy for PAM5, nibabel for NIfTI, MRtrix3's mrinfo for MIF when installed), and its
    fixel directions (or None when the peer gives none)."""
    import gzip
    import io
    import shutil
    import subprocess
    name = os.path.basename(path)
    if os.path.isdir(path) and os.path.exists(os.path.join(path, "header.json")) or name.endswith(".kvf"):
        header, names, read = read_kvf(path)
        off = np.frombuffer(read("offsets.uint32"), np.uint32)
        dirs = np.frombuffer(read("directions.3.float32"), np.float32).reshape(-1, 3)
        arrays = ", ".join(n for n in names if "/" in n)
        return (f"KVF: {header['NB_VOXELS']} voxels, {header['NB_PEAKS']} fixels, SH order {header['SH_ORDER']}; "
                f"{arrays}"), [dirs[off[i]:off[i + 1]] for i in range(len(off) - 1)]
    if name.endswith((".fib.gz", ".fz")):
        from scipy.io import loadmat
        with gzip.open(path) as f:
            m = loadmat(io.BytesIO(f.read()))
        keys = sorted(k for k in m if not k.startswith("__"))
        return f"scipy.io.loadmat: dimension {m['dimension'].ravel().tolist()}, records {', '.join(keys)}", None
    if name.endswith(".pam5"):
        from dipy.io.peaks import load_pam
        pam = load_pam(path)
        n = int((np.linalg.norm(pam.peak_dirs, axis=-1) > 0).sum())
        return f"dipy load_pam: peak_dirs {pam.peak_dirs.shape}, {n} peaks, shm_coeff {pam.shm_coeff.shape}", None
    if name.endswith((".nii", ".nii.gz")):
        import nibabel as nib
        img = nib.load(path)
        return f"nibabel: shape {img.shape}, qform code {int(img.header['qform_code'])}", None
    if name.endswith((".mif", ".mif.gz")) and shutil.which("mrinfo"):
        r = subprocess.run(["mrinfo", "-size", path], capture_output=True, text=True)
        return f"mrinfo: size {r.stdout.strip()}", None
    if os.path.isdir(path):
        return "fixel directory: " + ", ".join(sorted(os.listdir(path))), None
    return f"{os.path.getsize(path)} bytes", None


EXPORT_TARGETS = [("{}.kvf", None, "nifti"), ("{}_kvf", "kvf-directory", "nifti"), ("{}.fib.gz", None, "nifti"),
                  ("{}.fz", None, "nifti"), ("{}.pam5", None, "nifti"), ("{}_sh.mif", None, "nifti"),
                  ("{}_sh.nii.gz", None, "nifti"), ("{}_fixels_nii", "mrtrix-fixel-dir", "nifti"),
                  ("{}_fixels_mif", "mrtrix-fixel-dir", "mif")]


def export_all(out, stem, write, fibres=None):
    for pattern, fmt, container in EXPORT_TARGETS:
        path = os.path.join(out, pattern.format(stem))
        t = time.perf_counter()
        write(path, fmt, container)
        dt = time.perf_counter() - t
        text, fixels = describe_export(path)
        if fixels is not None and fibres is not None:
            errors = [np.degrees(np.arccos(min(np.max(np.abs(f @ t)), 1.0)))
                      for f, truth in zip(fixels, fibres) if len(f) for t in truth]
            text += f"; fibre error mean {np.mean(errors):.2f} deg, max {np.max(errors):.2f} deg"
        print(f"  {os.path.basename(path)} ({dt * 1000:.0f} ms): {text}")


def export_section(out, bvals, bvecs, ss3t=None):
    """The SHORE fit of the crossing phantom (oblique, flipped grid) and the SS3T result exported to
    every format, each file read back by its peer."""
    data, mask, fibres = crossing_phantom(bvals, bvecs)
    fit = tq.shore_fit(data, bvals, bvecs, mask, regularization="l2")
    c, s = np.cos(np.deg2rad(15)), np.sin(np.deg2rad(15))
    affine = np.array([[-2 * c, 0, 2 * s, 40.0], [0, 2.0, 0, -30.0], [2 * s, 0, 2 * c, 10.0], [0, 0, 0, 1]])
    print("shore_export of the crossing phantom:")
    export_all(out, "shore", lambda p, f, ct: tq.shore_export(p, fit["coefficients"], affine, 6, 700.0, mask, format=f,
                                                              fixel_container=ct, overwrite=True),
               [fibres] * int(mask.sum()))
    if ss3t is None:
        return
    print("ss3t_export of the multi-tissue phantom:")
    fit, resp, mask = ss3t["fit"], ss3t["responses"], ss3t["mask"]
    export_all(out, "ss3t", lambda p, f, ct: tq.ss3t_export(p, np.diag([2.0, 2.0, 2.0, 1.0]), mask, fit["wm"],
                                                            fit["gm"], fit["csf"], fit["lmax_wm"], resp["wm"],
                                                            resp["gm"], resp["csf"], format=f, fixel_container=ct,
                                                            overwrite=True))


def main(out):
    os.makedirs(out, exist_ok=True)
    print(f"_taloqen {tq.version()}")
    bvals, bvecs = acquisition()
    data, truth_mask, truth_fa, truth_md = tensor_phantom(bvals, bvecs)
    np.save(os.path.join(out, "dwi.npy"), data)
    np.savetxt(os.path.join(out, "bvals.txt"), bvals)
    np.savetxt(os.path.join(out, "bvecs.txt"), bvecs)

    mask = tq.b0_mask(data, bvals)
    agree = np.mean(mask == truth_mask)
    print(f"b0_mask: {mask.sum()} voxels, {100 * agree:.1f}% agreement with the phantom mask")

    t = time.perf_counter()
    dti = tq.dti_fit_restore(data, bvals, bvecs, mask)
    dt = time.perf_counter() - t
    for key, value in dti.items():
        np.save(os.path.join(out, f"dti_{key}.npy"), value)
    m = truth_mask & mask
    fa_err = np.abs(dti["fa"][m] - truth_fa[m])
    md_err = np.abs(dti["md"][m] - truth_md[m]) / truth_md[m]
    print(f"dti_fit_restore: {m.sum()} voxels in {dt * 1000:.1f} ms")
    print(f"  FA  |error| median {np.median(fa_err):.4f}, 95th percentile {np.percentile(fa_err, 95):.4f}")
    print(f"  MD  relative error median {np.median(md_err):.4f}, 95th percentile {np.percentile(md_err, 95):.4f}")
    shore_section(out, bvals, bvecs)
    qc_section(out, bvals, bvecs)
    coherence_section(out, bvals, bvecs)
    microstructure_section(out, bvals, bvecs)
    ss3t = multitissue_section(out)
    export_section(out, bvals, bvecs, ss3t)
    print(f"outputs in {out}/")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "demo-out")
