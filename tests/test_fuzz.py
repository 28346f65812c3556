"""A fixed-seed slice of the fuzz harness (`make fuzz` runs the long one): generated hostile
calls to every registered function, each batch in a child process."""
from fuzz.harness import report, run


def test_fixed_seed_slice_keeps_every_property(tmp_path):
    t = run(calls=4000, seed=20261212, jobs=2, log_path=tmp_path / "failures.log", echo=False)
    assert all(t.per_fn[name] > 0 for name in t.functions), report(t)
    failures = (tmp_path / "failures.log").read_text()
    assert not (t.crashes or t.hangs or t.violations), report(t) + "\n" + failures[:4000]
