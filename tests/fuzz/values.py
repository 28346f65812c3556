"""Seeded generators of plausible and hostile argument values.

Every array handed to the module is a view of a small "root" array that the generator keeps,
so that the harness can check afterwards that no input was written to, even through a huge
broadcast view that could never be copied.
"""
import numpy as np


class Sabotage(Exception):
    """Raised by the caller's own objects (a failing __float__, __index__ or __bool__); the
    module may pass it through unchanged."""


class BadNumber:
    def __float__(self):
        raise Sabotage("__float__")

    def __index__(self):
        raise Sabotage("__index__")

    def __bool__(self):
        raise Sabotage("__bool__")


class FloatLike:
    """An object with a float conversion, which real parameters accept."""

    def __float__(self):
        return 0.25


NUL_TEXTS = ["l1\x00x", "\x00", "image-axis\x00", "x\x00\x00y"]
GENERIC_HOSTILE = [
    None, True, False, 0, -1, 1, 2**31, 2**32 - 1, 2**32, 2**60, 2**63, 2**64 - 1, 2**64, -2**63, 10**100,
    1e308, -1e308, float("inf"), float("-inf"), float("nan"), 5e-324, -0.0, 0.5, "", "l1\x00x", "\udcff",
    "x" * 4096, b"l1", object(), [1.0, 2.0], (), {}, np.float64("nan"), np.int64(-1), np.uint64(2**64 - 1),
    np.bool_(True), np.array(3.0), np.float32(2.5), BadNumber(), FloatLike(), 1j,
]


class Gen:
    """One call's random source plus the roots of every array it produced."""

    def __init__(self, seed, index):
        self.rng = np.random.default_rng([seed, index])
        self.roots = []

    # -- small helpers ------------------------------------------------------------------
    def chance(self, p):
        return self.rng.random() < p

    def pick(self, seq, p=None):
        return seq[int(self.rng.choice(len(seq), p=p))]

    def integer(self, lo, hi):
        return int(self.rng.integers(lo, hi + 1))

    # -- arrays ---------------------------------------------------------------------------
    def keep(self, root):
        self.roots.append(root)
        return root

    def layout(self, a):
        """`a` in a random memory layout: C, Fortran, negative strides, strided slice,
        broadcast along an axis, unaligned, read-only. The values stay those of `a` except
        for the broadcast, which repeats the first slab."""
        kind = self.pick(["c", "c", "f", "neg", "slice", "bcast", "unaligned", "readonly"])
        if a.ndim == 0 or a.size == 0 or kind == "c":
            return self.keep(np.ascontiguousarray(a).copy())
        if kind == "f":
            return self.keep(np.asfortranarray(a).copy())
        if kind == "neg":
            root = self.keep(np.flip(a).copy())
            return np.flip(root)
        if kind == "slice":
            ax = self.integer(0, a.ndim - 1)
            shape = list(a.shape)
            shape[ax] *= 2
            root = self.keep(np.zeros(shape, a.dtype))
            sl = tuple(slice(None, None, 2) if d == ax else slice(None) for d in range(a.ndim))
            root[sl] = a
            return root[sl]
        if kind == "bcast":
            ax = self.integer(0, a.ndim - 1)
            root = self.keep(np.take(a, [0], axis=ax).copy())
            return np.broadcast_to(root, a.shape)
        if kind == "unaligned":
            buf = self.keep(np.zeros(a.nbytes + 1, np.uint8))
            view = buf[1:].view(a.dtype).reshape(a.shape)
            view[...] = a
            return view
        root = self.keep(a.copy())
        root.flags.writeable = False
        return root

    def specials(self, a, p=0.3):
        """Sprinkles NaN, ±inf, denormals, -0, huge and negative values into a float array."""
        if a.size == 0 or not self.chance(p):
            return a
        a = a.copy()
        flat = a.reshape(-1)
        tiny = np.finfo(a.dtype).smallest_subnormal
        pool = [np.nan, np.inf, -np.inf, tiny, -0.0, np.finfo(a.dtype).max, -1.0, 0.0]
        for _ in range(self.integer(1, max(1, flat.size // 3))):
            flat[self.integer(0, flat.size - 1)] = self.pick(pool)
        if self.chance(0.1):
            flat[:] = self.pick(pool)
        return a

    def hostile_array(self, a):
        """An array argument that should be rejected (or is odd but legal)."""
        kind = self.pick(["dtype", "dtype", "rank", "list", "zero_axis", "huge_bcast", "huge_zero", "endian",
                          "object", "generic"])
        if kind == "dtype":
            dt = self.pick([np.float64, np.float32, np.float16, np.int32, np.int64, np.uint8, np.bool_,
                            np.complex64, np.longdouble])
            return self.keep(a.astype(dt))
        if kind == "rank":
            if a.ndim > 0 and self.chance(0.5):  # one axis fewer
                return self.keep(a[..., 0].copy() if a.shape[-1] else np.zeros(a.shape[:-1], a.dtype))
            return self.keep(a[..., None].copy())
        if kind == "list":
            return a.tolist()
        if kind == "zero_axis":
            shape = list(a.shape) or [0]
            shape[self.integer(0, len(shape) - 1)] = 0
            return self.keep(np.zeros(shape, a.dtype))
        if kind == "huge_bcast":
            # A view far beyond any memory: copying it must fail cleanly.
            shape = list(a.shape) or [1]
            ax = self.integer(0, len(shape) - 1)
            shape[ax] = self.pick([2**40, 2**42])
            root = self.keep(np.ones((1,) * len(shape), a.dtype))
            try:
                return np.broadcast_to(root, shape)
            except ValueError:
                return root
        if kind == "huge_zero":
            # Zero elements, but other axes so long that their products wrap in size arithmetic
            # or a loop over the non-empty axes never ends.
            shape = list(a.shape) or [0]
            zero = self.integer(0, len(shape) - 1)
            shape[zero] = 0
            for ax in range(len(shape)):
                if ax != zero and self.chance(0.6):
                    shape[ax] = self.pick([2**28, 2**31, 2**32 + 1, 2**62, 1333336333336000001])
            try:
                return self.keep(np.empty(shape, a.dtype))
            except (ValueError, MemoryError):
                shape = [n if n < 2**40 else 2**28 for n in shape]
                try:
                    return self.keep(np.empty(shape, a.dtype))
                except (ValueError, MemoryError):
                    return self.keep(np.empty([0] * len(shape), a.dtype))
        if kind == "endian":
            return self.keep(a.astype(a.dtype.newbyteorder(">")))
        if kind == "object":
            return self.keep(a.astype(object))
        return self.pick(GENERIC_HOSTILE)

    # -- scalars --------------------------------------------------------------------------
    def hostile_real(self):
        return self.pick([float("nan"), float("inf"), float("-inf"), 0.0, -0.0, -1.0, 5e-324, 1e308, -1e308,
                          2**64, 10**400, True, "1.0", None, np.float32("nan"), np.float64(1e-300), FloatLike(),
                          BadNumber(), 1j])

    def hostile_count(self, work=None):
        """Out-of-range and wrong-typed counts, and in-range values so large that only a size
        check keeps the call from running forever. A count that asks for `work` draws no
        in-range value that would be a legitimate request for hours of it (see Spec.work)."""
        out = [-1, -2**63, 2**32, 2**64, 2**64 + 1, 10**30, 1.0, 3.5, True, "3", None, np.int64(3), BadNumber()]
        if work != "iterations":
            out += [2**32 - 1, 2**60, 2**63, 2**64 - 1]
        if work is None:
            out += [2**31, 1_000_000, 2_000_000]
        return self.pick(out)

    def hostile_text(self, vocab):
        base = self.pick(vocab) if vocab else "x"
        return self.pick([base.upper(), base + "\x00", base.replace("-", "_"), "", " " + base,
                          self.pick(NUL_TEXTS), "\udcff", "é" * 3, "x" * 100_000, 1, None, base.encode(),
                          '"\\' + base])

    def hostile_flag(self):
        return self.pick([1, 0, 1.0, None, "True", np.bool_(False), np.int64(1), BadNumber()])

    def hostile_threads(self):
        return self.pick([-1, 2**64, 2**64 - 1, 2**63, 1.0, "2", True, np.int64(2), BadNumber()])
