"""A fixed-seed slice of the fuzz harness (`make fuzz` runs the long one): generated hostile
calls to every registered function, each batch in a child process."""
import pytest

from fuzz.harness import report, run

# Child processes run under an address-space limit and make impossible allocations.
pytestmark = pytest.mark.real_allocator


def test_fixed_seed_slice_keeps_every_property(tmp_path):
    t = run(calls=4000, seed=20261212, jobs=2, log_path=tmp_path / "failures.log", echo=False)
    assert all(t.per_fn[name] > 0 for name in t.functions), report(t)
    failures = (tmp_path / "failures.log").read_text()
    assert not (t.crashes or t.hangs or t.violations), report(t) + "\n" + failures[:4000]


def test_harness_catches_each_planted_fault(tmp_path):
    """Against a stand-in module with one fault per property: every fault is found, attributed
    to its function, and the sound function is never blamed."""
    t = run(calls=400, seed=1, jobs=2, timeout=1.0, log_path=tmp_path / "failures.log", echo=False,
            module_name="fuzz.faulty")
    assert {fn for _, fn, _ in t.crashes} == {"crashes"}
    assert {fn for _, fn, _ in t.hangs} == {"hangs"}
    found = {rec["fn"]: " ".join(rec["viol"]) for rec in t.violations}
    assert set(found) == {"internal_error", "writes_input", "leaks_outside_mask", "thread_dependent",
                          "truncates_text"}, report(t)
    assert "_InternalError escaped" in found["internal_error"]
    assert "input array was modified" in found["writes_input"]
    assert "not 0 outside the mask" in found["leaks_outside_mask"]
    assert "different result" in found["thread_dependent"]
    assert "cut at its NUL" in found["truncates_text"]
    assert "replay: (cd tests && python -m fuzz --replay 1:" in (tmp_path / "failures.log").read_text()
