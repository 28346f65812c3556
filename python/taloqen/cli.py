"""Command-line tools: tq-shore, tq-response, tq-ss3t-full, tq-qc (and tq-batch in batch.py).

Every tool reads `DWI BVALS BVECS` (FSL), writes one output directory all-or-nothing, prints
progress lines to the error stream and a short summary to the output stream, and ends with a
one-line message and a non-zero status on failure: 2 for input it cannot use, 1 when the engine
refuses the data or the output cannot be written."""
from __future__ import annotations

import argparse
import json
import math
import sys
import time
from pathlib import Path

import numpy as np

import _taloqen

from . import pipelines
from .io import InputError, OutputDir, load_dwi, save_nifti, write_mrtrix_grad

TOOLS = {}


def tool(name, description):
    def register(cls):
        cls.name, cls.description = name, description
        TOOLS[name] = cls
        return cls
    return register


class Reporter:
    """Progress lines on the error stream (silenced by --quiet) and step timings."""

    def __init__(self, prog, quiet):
        self.prog, self.quiet, self.times = prog, quiet, {}

    def step(self, label, announce=True):
        rep = self

        class _Step:
            def __enter__(self):
                self.t0 = time.perf_counter()
                if announce and not rep.quiet:
                    print(f"{rep.prog}: {label} ...", file=sys.stderr, flush=True)

            def __exit__(self, *exc):
                rep.times[label] = rep.times.get(label, 0.0) + time.perf_counter() - self.t0
                return False

        return _Step()


def jsonable(v):
    if isinstance(v, dict):
        return {str(k): jsonable(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [jsonable(x) for x in v]
    if isinstance(v, np.ndarray):
        return jsonable(v.tolist())
    if isinstance(v, (np.floating, float)):
        return float(v) if math.isfinite(v) else None
    if isinstance(v, np.integer):
        return int(v)
    if isinstance(v, np.bool_):
        return bool(v)
    return v


def write_json(path, value):
    Path(path).write_text(json.dumps(jsonable(value), indent=2, sort_keys=True) + "\n")


def write_response(path, response):
    coeffs, lmax = response
    Path(path).write_text(_taloqen.response_to_text(np.asarray(coeffs, dtype=np.float64), lmax))


def common_parser(prog, description):
    p = argparse.ArgumentParser(prog=prog, description=description)
    p.add_argument("dwi", metavar="DWI", help="diffusion-weighted series (NIfTI-1/2, .nii or .nii.gz)")
    p.add_argument("bvals", metavar="BVALS", help="FSL b-values (s/mm²)")
    p.add_argument("bvecs", metavar="BVECS", help="FSL gradient directions (image axes, FSL convention)")
    p.add_argument("-o", "--output", required=True, metavar="DIR", help="output directory (created; replaced with --force)")
    p.add_argument("--mask", metavar="MASK", help="3-D brain mask on the DWI grid (default: mean b=0 above 1%% of its maximum)")
    p.add_argument("--nthreads", type=int, metavar="N", help="worker threads (default: one per processor)")
    p.add_argument("--force", action="store_true", help="overwrite an existing output directory")
    p.add_argument("--quiet", action="store_true", help="no progress lines")
    return p


class Tool:
    name = description = ""

    @classmethod
    def add_arguments(cls, p):
        pass

    @classmethod
    def options(cls, args):
        """Pipeline keyword arguments from parsed arguments (defaults when run by tq-batch)."""
        return {}

    @classmethod
    def compute(cls, dwi, opts, n_threads, rep):
        raise NotImplementedError

    @classmethod
    def write(cls, res, dwi, out, rep):
        raise NotImplementedError

    @classmethod
    def summary(cls, res):
        """(label, value) lines for the summary and the batch table."""
        return []


def _fmt(v):
    if v is None:
        return "n/a"
    if isinstance(v, float):
        return f"{v:.4g}"
    return str(v)


def mask_summary(res, dwi):
    return [("voxels in mask", int(np.count_nonzero(res["mask"]))), ("volumes", dwi.data.shape[3])]


@tool("tq-shore", "3D-SHORE fit of a multi-shell DWI: coefficients, ODF (MRtrix SH) and microstructure maps.")
class ShoreTool(Tool):
    @classmethod
    def add_arguments(cls, p):
        p.add_argument("--radial-order", type=int, default=6, help="SHORE radial order (default 6)")
        p.add_argument("--zeta", type=float, default=700.0, help="SHORE scale ζ (default 700)")
        p.add_argument("--lmax", type=int, help="SH order of the ODF (default: the radial order, made even)")
        p.add_argument("--regularization", default="l1", choices=["l1", "l2", "nonneg"], help="default l1")
        p.add_argument("--allow-single-shell", action="store_true",
                       help="fit single-shell data for orientation only (no propagator scalars)")
        p.add_argument("--export", metavar="NAME", help="also export into the output directory under NAME "
                       "(format from the extension: .kvf, .fz, .fib.gz, .pam5, .mif/.nii for SH)")

    @classmethod
    def options(cls, args):
        return dict(radial_order=args.radial_order, zeta=args.zeta, lmax=args.lmax,
                    regularization=args.regularization, allow_single_shell=args.allow_single_shell,
                    export_name=args.export)

    @classmethod
    def compute(cls, dwi, opts, n_threads, rep):
        opts = dict(opts)
        export = opts.pop("export_name", None)
        if export is not None and not pipelines.has_engine_function("shore_export"):
            raise InputError("--export needs an engine with shore_export")
        with rep.step("fitting SHORE"):
            res = pipelines.shore_pipeline(dwi, n_threads=n_threads, **opts)
        res["export_name"], res["n_threads"] = export, n_threads
        return res

    @classmethod
    def write(cls, res, dwi, out, rep):
        a = dwi.affine
        save_nifti(out / "coefficients.nii.gz", res["coefficients"], a)
        save_nifti(out / "odf_sh.nii.gz", res["odf_sh"], a)
        save_nifti(out / "mask.nii.gz", res["mask"].astype(np.uint8), a)
        for k in ("rtop", "rtap", "rtpp", "msd", "qiv", "ng"):
            if k in res:
                save_nifti(out / f"{k}.nii.gz", res[k], a)
        write_json(out / "sidecar.json", {**res["sidecar"], "warnings": res["warnings"]})
        write_mrtrix_grad(out / "grad.b", dwi.bvals, dwi.bvecs)
        if res.get("export_name"):
            c = res["sidecar"]["basis"]
            _taloqen.shore_export(str(out / res["export_name"]), res["coefficients"], a, c["radial_order"],
                                  c["zeta"], res["mask"], microstructure="rtop" in res,
                                  n_threads=res["n_threads"])

    @classmethod
    def summary(cls, res):
        lines = [("shells (s/mm²)", ", ".join(f"{b:g}" for b in res["sidecar"].get("dwi_shells", [])))]
        if "rtop" in res:
            m = res["mask"]
            lines.append(("median RTOP", float(np.nanmedian(res["rtop"][m])) if m.any() else None))
        return lines


@tool("tq-response", "Dhollander WM/GM/CSF response functions of a DWI (MRtrix response text files).")
class ResponseTool(Tool):
    @classmethod
    def add_arguments(cls, p):
        p.add_argument("--lmax", type=int, default=8, help="WM response lmax (default 8)")
        p.add_argument("--erode", type=int, default=3, help="brain-mask erosion passes (default 3)")
        p.add_argument("--sfwm", type=float, default=0.5, help="single-fibre WM percentage (default 0.5)")
        p.add_argument("--gm", type=float, default=2.0, help="GM percentage (default 2)")
        p.add_argument("--csf", type=float, default=10.0, help="CSF percentage (default 10)")

    @classmethod
    def options(cls, args):
        return dict(lmax_wm=args.lmax, erode=args.erode, sfwm_pct=args.sfwm, gm_pct=args.gm, csf_pct=args.csf)

    @classmethod
    def compute(cls, dwi, opts, n_threads, rep):
        with rep.step("tensor fit and response selection"):
            return pipelines.response_pipeline(dwi, n_threads=n_threads, **opts)

    @classmethod
    def write(cls, res, dwi, out, rep):
        for t in ("wm", "gm", "csf"):
            write_response(out / f"{t}.txt", res[t])
            save_nifti(out / f"{t}_mask.nii.gz", res[f"{t}_mask"].astype(np.uint8), dwi.affine)
        save_nifti(out / "fa.nii.gz", res["dti"]["fa"], dwi.affine)
        write_json(out / "response.json", res["diagnostics"])

    @classmethod
    def summary(cls, res):
        d = res["diagnostics"]
        return [("WM/GM/CSF voxels", f"{d['n_wm_voxels']}/{d['n_gm_voxels']}/{d['n_csf_voxels']}")]


@tool("tq-ss3t-full", "Single-shell three-tissue CSD from the DWI alone: tensor, responses, SS3T, mtnormalise.")
class Ss3tTool(Tool):
    @classmethod
    def add_arguments(cls, p):
        ResponseTool.add_arguments(p)
        p.add_argument("--no-normalise", action="store_true", help="skip multi-tissue intensity normalisation")
        p.add_argument("--no-figure", action="store_true", help="do not draw montage.png")
        p.add_argument("--export", metavar="NAME", help="also export into the output directory under NAME "
                       "(format from the extension: .kvf, .fz, .fib.gz, .pam5, .mif/.nii for SH)")

    @classmethod
    def options(cls, args):
        r = ResponseTool.options(args)
        return dict(lmax_wm=r.pop("lmax_wm"), response_options=r, normalise=not args.no_normalise,
                    figure=not args.no_figure, export_name=args.export)

    @classmethod
    def compute(cls, dwi, opts, n_threads, rep):
        opts = dict(opts)
        export, figure = opts.pop("export_name", None), opts.pop("figure", True)
        if export is not None and not pipelines.has_engine_function("ss3t_export"):
            raise InputError("--export needs an engine with ss3t_export")
        with rep.step("tensor, responses, SS3T-CSD and normalisation"):
            res = pipelines.ss3t_pipeline(dwi, n_threads=n_threads, **opts)
        res["export_name"], res["figure"] = export, figure
        return res

    @classmethod
    def write(cls, res, dwi, out, rep):
        a = dwi.affine
        save_nifti(out / "wm_fod.nii.gz", res["wm"], a)
        save_nifti(out / "gm.nii.gz", res["gm"], a)
        save_nifti(out / "csf.nii.gz", res["csf"], a)
        save_nifti(out / "mask.nii.gz", res["mask"].astype(np.uint8), a)
        for t in ("wm", "gm", "csf"):
            write_response(out / f"{t}_response.txt", res[f"{t}_response"])
        diag = dict(res.get("mtnormalise") or {})
        if "bias_field" in diag:
            save_nifti(out / "bias_field.nii.gz", diag.pop("bias_field"), a)
        write_json(out / "ss3t.json", {"warnings": res["warnings"], "lmax_wm": res["lmax_wm"],
                                       "responses": res["response_diagnostics"], "mtnormalise": diag or None})
        write_mrtrix_grad(out / "grad.b", dwi.bvals, dwi.bvecs)
        if res.get("figure"):
            from .figures import have_matplotlib, ss3t_montage
            if have_matplotlib():
                with rep.step("drawing montage.png"):
                    ss3t_montage(out / "montage.png", res, dwi)
        if res.get("export_name"):
            _taloqen.ss3t_export(str(out / res["export_name"]), a, res["mask"], res["wm"], res["gm"], res["csf"],
                                 res["lmax_wm"], res["wm_response"], res["gm_response"], res["csf_response"])

    @classmethod
    def summary(cls, res):
        m = res["mask"]
        tot = res["wm"][..., 0] + res["gm"] + res["csf"]
        with np.errstate(invalid="ignore", divide="ignore"):
            f = [np.nanmean((x / tot)[m]) if m.any() else None for x in (res["wm"][..., 0], res["gm"], res["csf"])]
        return [("lmax", res["lmax_wm"]),
                ("mean WM/GM/CSF fraction", "/".join(_fmt(float(x)) if x is not None else "n/a" for x in f))]


@tool("tq-qc", "Model-free quality control of a DWI: qc.json and a one-page qc.png.")
class QcTool(Tool):
    @classmethod
    def add_arguments(cls, p):
        p.add_argument("--slice-threshold", type=float, default=2.5, help="slice-outlier threshold (default 2.5)")
        p.add_argument("--no-figure", action="store_true", help="do not draw qc.png")

    @classmethod
    def options(cls, args):
        return dict(slice_threshold=args.slice_threshold, figure=not args.no_figure)

    @classmethod
    def compute(cls, dwi, opts, n_threads, rep):
        opts = dict(opts)
        figure = opts.pop("figure", True)
        with rep.step("QC metrics and tensor fit"):
            res = pipelines.qc_pipeline(dwi, n_threads=n_threads, **opts)
        res["figure"] = figure
        return res

    @classmethod
    def write(cls, res, dwi, out, rep):
        write_json(out / "qc.json", {**res["qc"], "coherence": res["coherence"],
                                     "outlier_ratio": res["outlier_ratio"],
                                     "outlier_flags": res["outlier_flags"].astype(bool)})
        save_nifti(out / "fa.nii.gz", res["fa"], dwi.affine)
        if res.get("figure"):
            from .figures import have_matplotlib, qc_page
            if have_matplotlib():
                with rep.step("drawing qc.png"):
                    qc_page(out / "qc.png", res)

    @classmethod
    def summary(cls, res):
        q = res["qc"]
        lines = [("NDC", q.get("ndc_masked", q.get("ndc"))),
                 ("DWI contrast ratio", q.get("dwi_contrast_ratio_masked", q.get("dwi_contrast_ratio"))),
                 ("outlier slices", len(q["outlier_slices"]["flagged"]))]
        if res["coherence"] is not None:
            lines.append(("gradient-table ratio", res["coherence"].get("gradient_table_ratio")))
        return lines


def warnings_of(res):
    w = list(res.get("warnings") or [])
    if "qc" in res:
        w += list(res["qc"].get("warnings") or [])
    return w


def run_tool(cls, dwi_path, bvals, bvecs, output, *, mask=None, opts=None, n_threads=None, force=False,
             rep=None):
    """Load, compute, write all-or-nothing. Returns (result, summary lines, times)."""
    rep = rep or Reporter(cls.name, True)
    out = OutputDir(output, force=force)  # refuse an existing output before any work
    try:
        with rep.step("loading", announce=False):
            dwi = load_dwi(dwi_path, bvals, bvecs, mask=mask)
        res = cls.compute(dwi, opts or {}, n_threads, rep)
        with rep.step("writing"):
            cls.write(res, dwi, out, rep)
            out.commit()
    except BaseException:
        out.discard()
        raise
    lines = [("input", f"{Path(dwi_path).name} {list(dwi.data.shape)}")] + mask_summary(res, dwi) + cls.summary(res)
    return res, lines, dict(rep.times)


def print_summary(prog, output, lines, times, warnings):
    w = max(len(k) for k, _ in lines + [("output", "")])
    print(f"{prog} summary")
    for k, v in lines:
        print(f"  {k:<{w}}  {_fmt(v)}")
    print(f"  {'output':<{w}}  {output}")
    print(f"  {'time':<{w}}  " + ", ".join(f"{k} {t:.2f} s" for k, t in times.items()))
    for msg in warnings:
        print(f"  warning: {msg}")


def fail(prog, msg, status):
    print(f"{prog}: error: {msg}", file=sys.stderr)
    return status


def main(name, argv=None):
    cls = TOOLS[name]
    p = common_parser(name, cls.description)
    cls.add_arguments(p)
    args = p.parse_args(argv)
    if args.nthreads is not None and args.nthreads < 0:
        p.error("--nthreads must be zero or positive")
    rep = Reporter(name, args.quiet)
    try:
        res, lines, times = run_tool(cls, args.dwi, args.bvals, args.bvecs, args.output, mask=args.mask,
                                     opts=cls.options(args), n_threads=args.nthreads, force=args.force, rep=rep)
    except InputError as e:
        return fail(name, e, 2)
    except FileExistsError as e:
        return fail(name, e, 1)
    except (ValueError, OSError, MemoryError) as e:
        return fail(name, str(e).splitlines()[0] if str(e) else type(e).__name__, 1)
    except KeyboardInterrupt:
        return fail(name, "interrupted", 130)
    print_summary(name, args.output, lines, times, warnings_of(res))
    return 0


def shore_main():
    sys.exit(main("tq-shore"))


def response_main():
    sys.exit(main("tq-response"))


def ss3t_main():
    sys.exit(main("tq-ss3t-full"))


def qc_main():
    sys.exit(main("tq-qc"))
