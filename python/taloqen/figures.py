"""One-page pictures (matplotlib, Agg): the QC page and the SS3T tissue montage."""
from __future__ import annotations

import os
import uuid
from pathlib import Path

import numpy as np

NDC_THRESHOLD = 0.4  # Yeh et al. 2019 low-quality threshold
CONTRAST_THRESHOLD = 1.1  # conventionally poor below


def have_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def _figure(size):
    import matplotlib

    matplotlib.use("Agg", force=True)
    from matplotlib.figure import Figure

    return Figure(figsize=size, layout="constrained")


def _save(fig, path, metadata):
    path = Path(path)
    tmp = path.with_name(f".{path.name}.{uuid.uuid4().hex[:8]}.tmp.png")
    try:
        fig.savefig(tmp, dpi=100, metadata=metadata)
        os.replace(tmp, path)
    finally:
        if tmp.exists():
            tmp.unlink()


def _mid(vol, axis=2):
    s = np.take(vol, vol.shape[axis] // 2, axis=axis)
    return np.asarray(s, dtype=np.float64).T  # x to the right, y up with origin="lower"


def qc_page(path, res):
    """Slice-outlier ratio heat map (volume × slice, flagged cells boxed), NDC and contrast ratio
    against their thresholds, mid-slices of the mean b=0 and of FA. The flagged cells are also
    listed in the PNG's "Description" text as volume:slice pairs."""
    q = res["qc"]
    ratio, flags = np.asarray(res["outlier_ratio"], float), np.asarray(res["outlier_flags"]).astype(bool)
    fig = _figure((11, 7))
    grid = fig.add_gridspec(2, 3)
    ax = fig.add_subplot(grid[0, :])
    im = ax.imshow(ratio.T, origin="lower", aspect="auto", cmap="viridis", interpolation="nearest")
    vs, ss = np.nonzero(flags)
    for v, s in zip(vs, ss):
        ax.add_patch(_box(v, s))
    ax.set_xlabel("volume")
    ax.set_ylabel("slice")
    ax.set_title(f"slice-outlier ratio ({len(vs)} flagged, boxed in red)")
    fig.colorbar(im, ax=ax)

    ax = fig.add_subplot(grid[1, 0])
    ndc = q.get("ndc_masked", q.get("ndc"))
    cr = q.get("dwi_contrast_ratio_masked", q.get("dwi_contrast_ratio"))
    names, vals, thr = ["NDC", "contrast ratio"], [ndc, cr], [NDC_THRESHOLD, CONTRAST_THRESHOLD]
    for i, (v, t) in enumerate(zip(vals, thr)):
        ok = v is not None and np.isfinite(v) and v >= t
        ax.bar(i, 0 if v is None else v, color="tab:green" if ok else "tab:red")
        ax.hlines(t, i - 0.4, i + 0.4, colors="k", linestyles="--")
        ax.text(i, t, f" {t:g}", va="bottom", ha="left", fontsize=8)
    ax.set_xticks(range(2), names)
    ax.set_title("NDC and DWI contrast ratio vs thresholds")

    for k, (key, title) in enumerate((("mean_b0", "mean b=0 (mid axial slice)"), ("fa", "FA (mid axial slice)"))):
        ax = fig.add_subplot(grid[1, k + 1])
        if res.get(key) is not None:
            ax.imshow(_mid(res[key]), origin="lower", cmap="gray", vmin=0, vmax=1 if key == "fa" else None)
        ax.set_title(title)
        ax.set_axis_off()
    desc = "flagged: " + " ".join(f"{v}:{s}" for v, s in zip(vs, ss))
    _save(fig, path, {"Title": "taloqen QC", "Description": desc})


def _box(v, s):
    from matplotlib.patches import Rectangle

    return Rectangle((v - 0.5, s - 0.5), 1, 1, fill=False, edgecolor="red", linewidth=1.5)


def fod_peak(wm, lmax, mask, n_dirs=1000):
    """Direction of largest amplitude of Tournier (MRtrix) SH FODs, per voxel of `mask`:
    (X, Y, Z, 3) unit vectors scaled by the amplitude (zero outside or where negative)."""
    from scipy.special import sph_harm_y

    i = np.arange(n_dirs) + 0.5  # Fibonacci hemisphere
    z = 1 - i / n_dirs
    theta, phi = np.arccos(z), np.pi * (3 - np.sqrt(5)) * i
    cols = []
    for l in range(0, lmax + 1, 2):
        for m in range(-l, l + 1):
            y = sph_harm_y(l, abs(m), theta, phi)
            if m < 0:
                cols.append(np.sqrt(2) * y.imag)
            elif m == 0:
                cols.append(y.real)
            else:
                cols.append(np.sqrt(2) * y.real)
    basis = np.array(cols).T  # (n_dirs, R)
    dirs = np.c_[np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), z]
    out = np.zeros(wm.shape[:3] + (3,))
    amp = np.asarray(wm[mask], float) @ basis.T
    best = amp.argmax(axis=1)
    a = np.maximum(amp[np.arange(len(best)), best], 0)
    out[mask] = dirs[best] * a[:, None]
    return out


def ss3t_montage(path, res, dwi, slice_index=None):
    """WM/GM/CSF signal-fraction maps of the middle axial slice and the WM FOD's largest peak
    per voxel drawn as lines coloured by direction (world RAS: red x, green y, blue z)."""
    from matplotlib.collections import LineCollection

    wm, gm, csf, mask = res["wm"], res["gm"], res["csf"], res["mask"]
    k = wm.shape[2] // 2 if slice_index is None else slice_index
    tot = wm[..., 0] + gm + csf
    with np.errstate(invalid="ignore", divide="ignore"):
        fr = [np.where(mask & (tot > 0), x / tot, 0) for x in (wm[..., 0], gm, csf)]
    fig = _figure((12, 4))
    axes = fig.subplots(1, 4)
    for ax, f, t in zip(axes, fr, ("WM", "GM", "CSF")):
        ax.imshow(f[:, :, k].T, origin="lower", cmap="viridis", vmin=0, vmax=1)
        ax.set_title(f"{t} fraction")
        ax.set_axis_off()
    ax = axes[3]
    ax.imshow(fr[0][:, :, k].T, origin="lower", cmap="gray", vmin=0, vmax=2.5)  # dim, so the lines show
    sl = np.zeros_like(mask)
    sl[:, :, k] = mask[:, :, k]
    peaks = fod_peak(wm, res["lmax_wm"], sl)[:, :, k]
    norm = np.linalg.norm(peaks, axis=-1)
    scale = 0.45 / max(norm.max(), 1e-12)
    # Peaks are world directions; draw them in voxel axes so they lie over the right voxels.
    to_vox = np.linalg.inv(dwi.affine[:3, :3] / np.linalg.norm(dwi.affine[:3, :3], axis=0))
    segs, cols = [], []
    for x, y in zip(*np.nonzero(norm > 0)):
        d = peaks[x, y]
        v = to_vox @ d * scale
        segs.append([(x - v[0], y - v[1]), (x + v[0], y + v[1])])
        cols.append(np.abs(d) / np.linalg.norm(d))
    ax.add_collection(LineCollection(segs, colors=cols, linewidths=1.2))
    ax.set_title(f"WM FOD peaks, slice {k}")
    ax.set_axis_off()
    _save(fig, path, {"Title": "taloqen SS3T montage"})
