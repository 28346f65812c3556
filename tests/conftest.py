import os
import sys

import numpy as np
import pytest

# `make test-asan` points the suite at the instrumented build instead of the installed module.
if os.environ.get("TALOQEN_MODULE_DIR"):
    sys.path.insert(0, os.environ["TALOQEN_MODULE_DIR"])
    # ... and at the pure-Python package of the same tree.
    sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))


def unit_directions(n, seed):
    rng = np.random.default_rng(seed)
    v = rng.normal(size=(n, 3))
    return v / np.linalg.norm(v, axis=1)[:, None]


@pytest.fixture(scope="session")
def multishell_table():
    """b=0 ×4, then 30 directions at each of b = 1000, 2000, 3000 s/mm²."""
    bvals = np.r_[np.zeros(4), np.full(30, 1000.0), np.full(30, 2000.0), np.full(30, 3000.0)]
    bvecs = np.vstack([np.zeros((4, 3)), unit_directions(30, 1), unit_directions(30, 2), unit_directions(30, 3)])
    return bvals, bvecs


def tensor_signal(bvals, bvecs, D, s0=1000.0):
    return s0 * np.exp(-bvals * np.einsum("ni,ij,nj->n", bvecs, D, bvecs))


def pytest_collection_modifyitems(config, items):
    # Under the sanitizer build the allocator cannot throw for impossible sizes, and address-space
    # limits conflict with its shadow memory: those tests run in the normal build only.
    if not os.environ.get("TALOQEN_SANITIZED"):
        return
    skip = pytest.mark.skip(reason="allocation failures cannot be raised under the sanitizers")
    for item in items:
        if "real_allocator" in item.keywords:
            item.add_marker(skip)
