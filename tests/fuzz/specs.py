"""How to call each registered function: a coherent random acquisition ("scene") supplies the
arguments that must agree with each other (data and b-values, mask and grid, coefficients and
radial order), and every other parameter gets its kind from its default in the text signature.

A new function joins the fuzzer by itself; a `Spec` entry only refines it: the values of its
keyword texts, the counts that set how long it may legitimately run, extra properties.
"""
import atexit
import inspect
import os
import pathlib
import shutil
import tempfile
from dataclasses import dataclass, field

import numpy as np

from .values import GENERIC_HOSTILE, Gen

OMIT = object()

# Exports write only below this process's own temporary directory, removed at exit.
EXPORT_DIR = tempfile.mkdtemp(prefix="taloqen-fuzz-")
atexit.register(shutil.rmtree, EXPORT_DIR, True)
EXPORT_NAMES = ["out.kvf", "out.KVF", "sub/dir/out.kvf", "out", "out.fz", "out.fib.gz", "out.pam5", "out.nii.gz",
                "out.mif", "out.zip", "."]


def shore_k(order):
    """Number of SHORE coefficients for a radial order: n = 0..N, even l <= n, 2l + 1 each."""
    return sum(2 * l + 1 for n in range(order + 1) for l in range(0, n + 1, 2))


def zero_coefficients_predict_zero(values, result):
    coef = values.get("coefficients")
    if not (isinstance(coef, np.ndarray) and coef.dtype == np.float32 and coef.ndim == 4):
        return []
    zero = ~np.asarray(coef).any(axis=3)
    if result.shape[:3] == zero.shape and np.any(result[zero] != 0):
        return ["voxels with all-zero coefficients predict a non-zero signal"]
    return []


def shells_ascending(values, result):
    shells = result["sidecar"].get("dwi_shells", [])
    numbers = [b for b in shells if b is not None]  # NaN shells come out as None, after the others
    if numbers != sorted(numbers) or None in shells[:len(numbers)]:
        return [f"dwi_shells not ascending: {shells}"]
    return []


def outlier_flags_follow_ratio(values, result):
    if isinstance(result, dict):
        flags, ratio = result["outlier_flags"], result["outlier_ratio"]
        threshold = values.get("slice_threshold", 2.5)
        flagged = [list(p) for p in zip(*np.nonzero(flags))]
        viol = [] if result["outlier_slices"]["flagged"] == flagged else ["flagged pairs differ from outlier_flags"]
        if list(result)[-3:] != ["warnings", "outlier_flags", "outlier_ratio"]:
            viol.append(f"report keys out of order: {list(result)}")
    else:
        (flags, ratio), threshold, viol = result, values.get("threshold", 2.5), []
    if ratio.size and not np.isnan(ratio[:, [0, -1]]).all():
        viol.append("an edge slice was judged")
    if type(threshold) in (int, float):
        with np.errstate(invalid="ignore"):
            if not np.array_equal(flags, ratio > threshold):
                viol.append("outlier flags differ from ratio > threshold")
    return viol


@dataclass
class Spec:
    vocab: dict = field(default_factory=dict)   # keyword text -> its valid values
    # Counts that ask for work in proportion to their value: "iterations" (any value is a
    # legitimate request, so only out-of-range ones are drawn) or "storage" (values no memory
    # could hold must fail cleanly; moderately large ones are legitimate requests).
    work: dict = field(default_factory=dict)
    outside_mask: str = "zero"                  # "zero" or None when a function defines other values there
    check: object = None                        # extra property: (values, result) -> list of violations
    fixed: dict = field(default_factory=dict)   # parameters always passed with this value
    scene: dict = field(default_factory=dict)   # this function's own scene arguments: name -> (scene, g) -> value


SPECS = {
    "dti_fit_restore": Spec(work={"max_iter": "iterations"}),
    "shore_fit": Spec(
        vocab={"bvec_frame": ["image-axis", "world-ras"], "regularization": ["l1", "l2", "nonneg"],
               "alpha_mode": ["fixed", "alpha-ratio", "path-bic", "l2-anchored"]},
        work={"max_iter": "iterations", "nonneg_max_iter": "iterations", "path_n_alphas": "storage"},
        check=shells_ascending),
    "shore_predict": Spec(check=zero_coefficients_predict_zero),
    "shore_microstructure": Spec(vocab={"units": ["um", "mm"]}),
    "shore_export": Spec(vocab={"units": ["um", "mm"], "fixel_container": ["nifti", "mif"]},
                         work={"npeaks": "storage"},
                         # Reruns at other thread counts write the same destination again.
                         fixed={"overwrite": True}),
    "ss3t_export": Spec(vocab={"fixel_container": ["nifti", "mif"]}, fixed={"overwrite": True},
                        scene={"wm": lambda s, g: g.layout(s.tissues(g).fod), "gm": lambda s, g: g.layout(s.tissues(g).fraction),
                               "csf": lambda s, g: g.layout(1 - s.tissues(g).fraction),
                               "lmax_wm": lambda s, g: s.tissues(g).lmax_wm,
                               "wm_response": lambda s, g: (np.array([[1.0, -0.4, 0.1]]), 4),
                               "gm_response": lambda s, g: (np.array([[0.8]]), 0),
                               "csf_response": lambda s, g: (np.array([[3.0]]), 0)}),
    "qc_assess": Spec(check=outlier_flags_follow_ratio),
    "qc_outlier_slices": Spec(check=outlier_flags_follow_ratio),
}


class Scene:
    """A small acquisition whose pieces agree, so calls reach the model code."""

    def __init__(self, g: Gen):
        rng = g.rng
        self.spatial = tuple(g.pick([0, 1, 1, 1, 2, 2, 3]) for _ in range(3))
        n_b0 = g.pick([0, 1, 1, 2])
        shells = [b for b in (1000.0, 2000.0, 3000.0) if g.chance(0.75)] or [1000.0]
        per_shell = g.integer(3, 6)
        bvals = np.r_[np.zeros(n_b0), np.repeat(shells, per_shell)]
        bvals = bvals + rng.normal(0, 5, bvals.size) * g.chance(0.3)
        if g.chance(0.15):
            bvals = g.pick([np.array([0, 3000, 2000, np.nan, 1000, 500, np.nan, 100.0]), np.zeros(4),
                            np.array([0.0, -1000, 1000, 2000, np.inf]), np.array([], float),
                            np.array([0.0, 1e300, 1000, 2000, 1e-300])])
        self.bvals = bvals.astype(np.float64)
        n = self.bvals.size
        v = rng.normal(size=(n, 3))
        self.bvecs = v / np.linalg.norm(v, axis=1)[:, None]
        if g.chance(0.1) and n:
            self.bvecs[g.integer(0, n - 1)] = g.pick([0.0, np.nan, 1e300])
        s0 = rng.uniform(50, 2000, self.spatial)[..., None]
        d = rng.uniform(3e-4, 3e-3, self.spatial)[..., None]
        sig = s0 * np.exp(-np.nan_to_num(self.bvals, nan=0.0, posinf=0.0, neginf=0.0).clip(0, 1e4) * d)
        self.data = g.specials((sig * (1 + 0.03 * rng.normal(size=sig.shape))).astype(np.float32), 0.2)
        self.mask = rng.random(self.spatial) < g.pick([0.0, 0.7, 1.0])
        self.order = g.pick([2, 2, 4, 4, 6])
        k = shore_k(self.order)
        coef = rng.normal(size=self.spatial + (k,)) * np.exp(-0.3 * np.arange(k))
        coef[rng.random(self.spatial) < 0.3] = 0.0
        self.coefficients = g.specials(coef.astype(np.float32), 0.1)
        self.lmax = g.pick([l for l in range(0, self.order + 1, 2)])
        self.affine = np.diag(np.r_[rng.uniform(0.5, 3, 3), 1.0])
        self.affine[:3, 3] = rng.normal(0, 50, 3)


    # Tissue maps, drawn only by the functions that take them (the other calls' draws stay as they were).
    def tissues(self, g):
        if not hasattr(self, "lmax_wm"):
            self.lmax_wm = g.pick([0, 2, 4, 8])
            n_sh = (self.lmax_wm + 1) * (self.lmax_wm + 2) // 2
            self.fod = g.specials(g.rng.normal(size=self.spatial + (n_sh,)).astype(np.float32), 0.1)
            self.fraction = g.rng.uniform(0, 1, self.spatial).astype(np.float32)
        return self


# Arguments whose value comes from the scene (laid out in a random memory layout).
SCENE_ARGS = {
    "data": lambda s, g: g.layout(s.data),
    "bvals": lambda s, g: g.layout(s.bvals),
    "bvecs": lambda s, g: g.layout(s.bvecs),
    "mask": lambda s, g: g.layout(s.mask),
    "coefficients": lambda s, g: g.layout(s.coefficients),
    "affine": lambda s, g: g.layout(s.affine),
    "radial_order": lambda s, g: s.order,
    "lmax": lambda s, g: s.lmax,
    "zeta": lambda s, g: g.pick([700.0, 700.0, 350.0, float(g.rng.uniform(1, 2000))]),
    "fa": lambda s, g: g.layout(g.specials(g.rng.uniform(0, 1, s.spatial).astype(np.float32))),
    "principal_dir": lambda s, g: g.layout(g.rng.normal(size=s.spatial + (3,)).astype(np.float32)),
    "path": lambda s, g: g.pick([os.path.join, lambda d, n: pathlib.Path(d) / n])(EXPORT_DIR, g.pick(EXPORT_NAMES)),
    "format": lambda s, g: g.pick([None, None, "kvf-archive", "kvf-directory", "mrtrix-fixel-dir", "dsistudio-fz"]),
    "dpvs": lambda s, g: g.pick([None, {}, {"snr": g.specials(g.rng.uniform(0, 50, s.spatial).astype(np.float32)),
                                           "gfa": np.zeros(s.spatial, np.float32)}]),
    "directions": lambda s, g: g.pick([None, g.layout(g.specials(g.rng.normal(size=s.spatial + (3,)).astype(np.float32),
                                                                    0.1))]),
}


def scene_arg(name, spec):
    return spec.scene.get(name) or SCENE_ARGS[name]


def kind_of(name, param, spec):
    if name in SCENE_ARGS or name in spec.scene:
        return "scene"
    if name == "n_threads":
        return "threads"
    d = param.default
    if d is inspect.Parameter.empty or d is Ellipsis:
        return "unknown"
    if isinstance(d, bool):
        return "flag"
    if isinstance(d, int):
        return "count"
    if isinstance(d, float):
        return "real"
    if isinstance(d, str):
        return "text"
    if d is None:
        return "opt_real"
    return "unknown"


def plausible(name, param, kind, spec, scene, g):
    if kind == "scene":
        return scene_arg(name, spec)(scene, g)
    d = param.default
    if kind == "threads":
        return g.pick([None, 0, 1, 2, 8])
    if kind == "flag":
        return g.chance(0.5)
    if kind == "count":
        return g.pick([d, g.integer(0, max(4, min(2 * d, 100) if name in spec.work else 2 * d))])
    if kind == "real":
        return g.pick([d, d * 10 ** g.rng.uniform(-1, 1) if d else float(g.rng.uniform(-1, 1))])
    if kind == "text":
        return g.pick(spec.vocab.get(name, [d]))
    if kind == "opt_real":
        return g.pick([None, float(g.rng.uniform(1e-3, 0.9)), float(g.rng.uniform(0.005, 0.05))])
    return OMIT


HOSTILE_PATHS = [os.path.join(EXPORT_DIR, "a\x00b.kvf"), os.path.join(EXPORT_DIR, "x" * 300 + ".kvf"),
                 os.path.join(EXPORT_DIR, "out.kvf", "inner.kvf"), os.path.join(EXPORT_DIR, "sub", ".."),
                 os.path.join(EXPORT_DIR, "\udcff.kvf"), os.fsencode(os.path.join(EXPORT_DIR, "b.kvf")), 3, None,
                 [EXPORT_DIR]]


def hostile(name, kind, spec, scene, g):
    if name == "path":  # never a place outside the export directory
        return g.pick(HOSTILE_PATHS)
    if name == "dpvs":
        bad = g.pick([np.zeros(scene.spatial, np.float64), np.zeros((1, 1), np.float32),
                      np.zeros(tuple(d + 1 for d in scene.spatial), np.float32), None])
        return g.pick([{g.pick(["", "a/b", "../x", "m.3", "\x00"]): np.zeros(scene.spatial, np.float32)},
                       {"m": bad}, {1: np.zeros(scene.spatial, np.float32)}, [], "snr"])
    if name not in spec.work and g.chance(0.15):
        return g.pick(GENERIC_HOSTILE)
    if kind == "scene":
        if name in ("radial_order", "lmax"):
            return g.pick([0, 1, 3, 5, 7, 8, 10, 40, 56, 100, 256, 258, 1000, 2_000_000, 2**31, 2**32 - 1,
                           2**32, -1])
        if name == "zeta":
            return g.hostile_real()
        value = scene_arg(name, spec)(scene, g)
        if isinstance(value, np.ndarray):
            if g.chance(0.3) and value.dtype.kind == "f":
                return g.layout(g.specials(np.ascontiguousarray(value), 1.0))
            if g.chance(0.2) and value.ndim:
                ax = g.integer(0, value.ndim - 1)  # one axis off by one: shapes disagree
                return g.keep(np.resize(np.ascontiguousarray(value),
                                        value.shape[:ax] + (value.shape[ax] + 1,) + value.shape[ax + 1:]))
            return g.hostile_array(np.ascontiguousarray(value))
        return g.hostile_real()
    if kind == "threads":
        return g.hostile_threads()
    if kind == "flag":
        return g.hostile_flag()
    if kind == "count":
        return g.hostile_count(spec.work.get(name))
    if kind in ("real", "opt_real"):
        return g.hostile_real()
    if kind == "text":
        return g.hostile_text(spec.vocab.get(name, []))
    return g.pick(GENERIC_HOSTILE)


@dataclass
class Call:
    name: str
    args: list
    kwargs: dict
    values: dict       # parameter name -> value as passed
    roots: list
    spec: Spec


def build_call(name, fn, seed, index):
    """The call number `index` of a run with `seed` against function `fn` (deterministic)."""
    g = Gen(seed, index)
    spec = SPECS.get(name, Spec())
    params = list(inspect.signature(fn).parameters.values())
    scene = Scene(g)
    kinds = {p.name: kind_of(p.name, p, spec) for p in params}
    values = {}
    for p in params:
        if p.default is inspect.Parameter.empty or g.chance(0.3):
            v = plausible(p.name, p, kinds[p.name], spec, scene, g)
            if v is not OMIT:
                values[p.name] = v
    n_mut = g.pick([0, 1, 2, 3], p=[0.35, 0.4, 0.15, 0.1]) if params else 0
    for _ in range(n_mut):
        p = g.pick(params)
        values[p.name] = hostile(p.name, kinds[p.name], spec, scene, g)
    values.update(spec.fixed)

    # Positional-or-keyword parameters go positionally up to a random cut, the rest by keyword.
    positional = [p.name for p in params if p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD]
    cut = g.integer(0, len(positional)) if g.chance(0.2) else len(positional)
    args, kwargs = [], {}
    for i, pname in enumerate(positional):
        if pname not in values:
            cut = min(cut, i)
            continue
        if i < cut:
            args.append(values[pname])
        else:
            kwargs[pname] = values[pname]
    kwargs.update({k: v for k, v in values.items() if k not in positional})
    if g.chance(0.03):  # structural misuse: the interpreter-level argument errors
        what = g.pick(["drop", "bogus", "extra_pos", "twice"])
        if what == "drop" and args:
            args.pop()
            values.pop(positional[len(args)], None)
        elif what == "bogus":
            kwargs["bogus_keyword"] = 1
        elif what == "extra_pos":
            args = list(args) + [None] * g.integer(1, 3)
        elif what == "twice" and args and positional:
            kwargs[positional[0]] = args[0]
    return Call(name, args, kwargs, values, g.roots, spec)


def describe(value, limit=120):
    if isinstance(value, np.ndarray):
        layout = "C" if value.flags.c_contiguous else "F" if value.flags.f_contiguous else "strided"
        text = f"ndarray(shape={value.shape}, dtype={value.dtype}, strides={value.strides}, {layout}"
        if value.dtype.kind == "f" and 0 < value.size <= 10**6:
            with np.errstate(all="ignore"):
                text += f", nan={int(np.isnan(value).sum())}, min={np.nanmin(value) if not np.isnan(value).all() else 'nan'}"
        return text + ")"
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + f"...(len {len(text)})"


def describe_call(call):
    parts = [describe(a) for a in call.args] + [f"{k}={describe(v)}" for k, v in call.kwargs.items()]
    return f"{call.name}({', '.join(parts)})"
