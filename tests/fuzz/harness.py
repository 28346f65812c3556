"""Runs generated calls in child processes and checks the properties every function keeps:

- only TypeError, ValueError, OverflowError or MemoryError escape (or the caller's own
  exception raised from its own object);
- a text rejected in a message shows in full (an embedded NUL does not cut it);
- inputs are never modified;
- outputs are 0 outside the mask;
- a successful call gives identical results for n_threads None, 1 and 2.

A crash or a call that runs longer than the timeout is attributed to the call that was running;
`python -m fuzz --replay SEED:INDEX` rebuilds and runs that one call.
"""
import argparse
import collections
import json
import os
import queue
import resource
import select
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import numpy as np

ALLOWED = ("TypeError", "ValueError", "OverflowError", "MemoryError", "Sabotage")
TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def import_module(name="_taloqen"):
    if os.environ.get("TALOQEN_MODULE_DIR"):
        sys.path.insert(0, os.environ["TALOQEN_MODULE_DIR"])
    import importlib
    return importlib.import_module(name)


def registered(module):
    return [n for n in module.__dict__ if not n.startswith("_") and callable(getattr(module, n))]


class Chooser:
    """Which function call `index` of a run exercises: drawn in proportion to the function's
    parameter count plus one, so `version()` does not take a seventh of the calls."""

    def __init__(self, module):
        import inspect
        self.names = registered(module)
        w = np.array([1 + len(inspect.signature(getattr(module, n)).parameters) for n in self.names], float)
        self.p = w / w.sum()

    def __call__(self, seed, index):
        return self.names[int(np.random.default_rng([seed, index, 7]).choice(len(self.names), p=self.p))]


# ---------------------------------------------------------------------------------------------
# One call and its properties (child side).

def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.dtype == b.dtype
                and a.shape == b.shape and a.tobytes() == b.tobytes())
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and a != a and b != b:
        return True
    return type(a) is type(b) and a == b


def outputs(result):
    if isinstance(result, np.ndarray):
        yield "result", result
    elif isinstance(result, dict):
        for k, v in result.items():
            if isinstance(v, np.ndarray):
                yield k, v


def nul_violations(call, message):
    """A message built as a C string stops at a NUL of the text it quotes, leaving a quote open."""
    if any(isinstance(v, str) and "\x00" in v for v in call.values.values()):
        bare = message.replace("\\\\", "").replace('\\"', "")
        if bare.count('"') % 2:
            return [f"a quote left open, the text cut at its NUL: {message!r}"]
    return []


def invoke(fn, call, kwargs):
    try:
        return fn(*call.args, **kwargs), None
    except BaseException as e:  # noqa: B902 - every escape is classified, internal errors included
        return None, e


def execute(module, call, on_run=lambda r: None):
    """Runs one call (and its reruns); returns (exception type name or None, [violations])."""
    fn = getattr(module, call.name)
    before = [r.tobytes() for r in call.roots]
    viol = []
    on_run(0)
    result, exc = invoke(fn, call, call.kwargs)
    name = type(exc).__name__ if exc is not None else None
    if exc is not None:
        if name not in ALLOWED:
            viol.append(f"{name} escaped: {str(exc)[:300]}")
        viol += nul_violations(call, str(exc))
    else:
        mask = call.values.get("mask")
        if call.spec.outside_mask == "zero" and isinstance(mask, np.ndarray) and mask.dtype == bool \
                and mask.ndim == 3:
            outside = ~np.asarray(mask)
            for key, arr in outputs(result):
                if arr.ndim >= 3 and arr.shape[:3] == outside.shape and np.any(arr[outside] != 0):
                    viol.append(f"'{key}' is not 0 outside the mask")
        if call.spec.check is not None:
            viol += call.spec.check(call.values, result)
        if "n_threads" in call.values or "n_threads" in _params(fn):
            used = call.kwargs.get("n_threads", None)
            for r, n in enumerate(t for t in (None, 1, 2) if t != used):
                on_run(r + 1)
                again, exc2 = invoke(fn, call, dict(call.kwargs, n_threads=n))
                if exc2 is not None:
                    viol.append(f"n_threads={n}: {type(exc2).__name__}: {str(exc2)[:200]} after a success")
                elif not same(result, again):
                    viol.append(f"n_threads={n} gives a different result than n_threads={used}")
    if [r.tobytes() for r in call.roots] != before:
        viol.append("an input array was modified")
    return name, viol


_PARAMS = {}


def _params(fn):
    import inspect
    if fn not in _PARAMS:
        _PARAMS[fn] = set(inspect.signature(fn).parameters)
    return _PARAMS[fn]


def child(seed, start, stop, mem_mb, module_name):
    """Runs calls start..stop-1, reporting on stdout; the parent watches for crashes and hangs."""
    if mem_mb:
        limit = mem_mb * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    from .specs import build_call
    module = import_module(module_name)
    choose = Chooser(module)
    out = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the module's own output never mixes in
    for i in range(start, stop):
        out.write(f"@@S {i}\n")
        name = choose(seed, i)
        t0 = time.perf_counter()
        try:
            call = build_call(name, getattr(module, name), seed, i)
        except Exception:
            out.write("@@R " + json.dumps({"i": i, "fn": name, "exc": "GeneratorError",
                                           "viol": ["generator: " + traceback.format_exc(limit=3)], "t": 0}) + "\n")
            continue
        exc, viol = execute(module, call, on_run=lambda r: out.write(f"@@P {i} {r}\n"))
        out.write("@@R " + json.dumps({"i": i, "fn": name, "exc": exc, "viol": viol,
                                       "t": time.perf_counter() - t0}) + "\n")
    out.write("@@D\n")


# ---------------------------------------------------------------------------------------------
# The parent: batches in child processes, crash and hang attribution, counts.

class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.calls = 0
        self.per_fn = collections.Counter()
        self.outcomes = collections.Counter()
        self.crashes, self.hangs, self.violations = [], [], []
        self.slowest = []

    def add(self, rec):
        with self.lock:
            self.calls += 1
            self.per_fn[rec["fn"]] += 1
            self.outcomes[rec["exc"] or "ok"] += 1
            if rec["viol"]:
                self.violations.append(rec)
            self.slowest = sorted(self.slowest + [(rec["t"], rec["i"], rec["fn"])], reverse=True)[:5]


def run_batch(seed, start, stop, args, tally, log, names):
    i_next = start
    env = dict(os.environ)
    while i_next < stop:
        with tempfile.TemporaryFile() as err:
            cmd = [sys.executable, "-m", "fuzz", "--child", str(seed), str(i_next), str(stop), "--mem-mb",
                   str(args.mem_mb), "--module", args.module]
            proc = subprocess.Popen(cmd, cwd=TESTS_DIR, env=env, stdout=subprocess.PIPE, stderr=err)
            current, done, buf = None, False, b""
            deadline = time.monotonic() + max(args.timeout, 60)  # start-up: import of NumPy and the module
            while True:
                wait = deadline - time.monotonic()
                ready = select.select([proc.stdout], [], [], max(wait, 0))[0] if wait > 0 else []
                if not ready:
                    proc.kill()
                    proc.wait()
                    if current is None:
                        raise RuntimeError("fuzz child stalled outside a call")
                    _failure(tally.hangs, current, seed, names, f"no answer within {args.timeout} s", log)
                    tally.add({"i": current, "fn": names(seed, current), "exc": "hang",
                               "viol": [], "t": args.timeout})
                    i_next = current + 1
                    break
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    code = proc.wait()
                    if done:
                        i_next = stop
                        break
                    err.seek(0)
                    tail = err.read().decode(errors="replace")[-2000:]
                    if current is None:
                        raise RuntimeError(f"fuzz child failed outside a call (exit {code}):\n{tail}")
                    _failure(tally.crashes, current, seed, names, f"exit status {code}\n{tail}", log)
                    tally.add({"i": current, "fn": names(seed, current), "exc": "crash",
                               "viol": [], "t": 0})
                    i_next = current + 1
                    break
                buf += chunk
                *lines, buf = buf.split(b"\n")
                for line in lines:
                    text = line.decode()
                    if text.startswith("@@S ") or text.startswith("@@P "):
                        current = int(text.split()[1])
                        deadline = time.monotonic() + args.timeout
                    elif text.startswith("@@R "):
                        rec = json.loads(text[4:])
                        tally.add(rec)
                        if rec["viol"]:
                            _failure(None, rec["i"], seed, names, "; ".join(rec["viol"]), log)
                        current = None
                        deadline = time.monotonic() + args.timeout
                    elif text == "@@D":
                        done = True


def _failure(bucket, index, seed, names, what, log):
    fn = names(seed, index)
    line = (f"[{fn}] call {seed}:{index}: {what.strip()}\n  call: {log['describe'](fn, index)}\n"
            f"  replay: (cd tests && python -m fuzz --replay {seed}:{index}{log['module']})\n")
    # Generated texts may hold lone surrogates, which no stream can encode as they are.
    line = line.encode("utf-8", "backslashreplace").decode("utf-8")
    if bucket is not None:
        bucket.append((index, fn, what))
    with log["lock"]:
        log["file"].write(line)
        log["file"].flush()
        if log["echo"]:
            sys.stderr.write(line)


def run(calls, seed, jobs=None, batch=500, timeout=10.0, mem_mb=4096, log_path=None, echo=True,
        module_name="_taloqen"):
    """Runs `calls` generated calls and returns the tally."""
    module = import_module(module_name)
    names = Chooser(module)
    args = argparse.Namespace(timeout=timeout, mem_mb=mem_mb, module=module_name)
    tally = Tally()
    log_file = open(log_path, "w") if log_path else open(os.devnull, "w")
    from .specs import build_call, describe_call

    def describe(fn, index):  # the parent rebuilds the call: generation is deterministic
        try:
            return describe_call(build_call(fn, getattr(module, fn), seed, index))
        except Exception as exc:
            return f"(not rebuilt: {exc!r})"

    log = {"lock": threading.Lock(), "file": log_file, "echo": echo, "describe": describe,
           "module": "" if module_name == "_taloqen" else f" --module {module_name}"}
    batches = queue.Queue()
    for s in range(0, calls, batch):
        batches.put((s, min(s + batch, calls)))
    errors = []

    def worker():
        while True:
            try:
                s, e = batches.get_nowait()
            except queue.Empty:
                return
            try:
                run_batch(seed, s, e, args, tally, log, names)
            except Exception as exc:  # a broken harness must not look like a clean run
                errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(jobs or os.cpu_count() or 1)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    tally.seconds = time.monotonic() - t0
    tally.functions = names.names
    log_file.close()
    if errors:
        raise errors[0]
    return tally


def report(t):
    lines = [f"calls {t.calls} in {t.seconds:.1f} s ({t.calls / max(t.seconds, 1e-9):.0f}/s): "
             f"crashes {len(t.crashes)}, hangs {len(t.hangs)}, property violations {len(t.violations)}",
             "outcomes: " + ", ".join(f"{k} {v}" for k, v in t.outcomes.most_common()),
             "per function: " + ", ".join(f"{k} {t.per_fn[k]}" for k in t.functions),
             "slowest: " + ", ".join(f"{fn} {s:.2f} s (call {i})" for s, i, fn in t.slowest)]
    return "\n".join(lines)


def replay(spec, module_name):
    from .specs import build_call, describe_call
    seed, index = (int(x) for x in spec.split(":"))
    module = import_module(module_name)
    name = Chooser(module)(seed, index)
    call = build_call(name, getattr(module, name), seed, index)
    print(describe_call(call), flush=True)
    exc, viol = execute(module, call)
    print(f"outcome: {exc or 'ok'}; violations: {viol or 'none'}")
    return 1 if viol else 0


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python -m fuzz", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--calls", type=int, default=100_000)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--jobs", type=int, default=None, help="child processes at once (default: processors)")
    ap.add_argument("--batch", type=int, default=500, help="calls per child process")
    ap.add_argument("--timeout", type=float, default=10.0, help="seconds before a call counts as a hang")
    ap.add_argument("--mem-mb", type=int, default=4096, help="address-space limit of a child")
    ap.add_argument("--log", default="fuzz-failures.log", help="reproductions of failing calls")
    ap.add_argument("--replay", metavar="SEED:INDEX", help="rebuild one call, print and run it here")
    ap.add_argument("--module", default="_taloqen", help="module under test")
    ap.add_argument("--child", nargs=3, type=int, help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    if a.child:
        child(*a.child, a.mem_mb, a.module)
        return 0
    if a.replay:
        return replay(a.replay, a.module)
    t = run(a.calls, a.seed, a.jobs, a.batch, a.timeout, a.mem_mb, a.log, module_name=a.module)
    print(report(t))
    return 1 if t.crashes or t.hangs or t.violations else 0
