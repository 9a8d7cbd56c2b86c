"""The suite's shared fixtures, and the test files that run alone.

scripts/suite.sh runs the suite in two parts: the tests that share the cores well in processes side by side
(pytest-xdist), then the tests marked `alone` in one process with the machine to themselves. A file goes
into ALONE when its tests would measure or race against the other process: they time something, need the
thread team's threads on cores of their own, or start child processes of their own side by side (one per
core)."""
import os

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# a file, or a test of a file ("path::name"), with the reason it runs alone
ALONE = {
    "tests/core/test_isa.py": "two child pytest runs side by side, one per core (tests/shards.py)",
    "tests/core/test_math_core.py": "two child pytest runs side by side, one per core (tests/shards.py)",
    "tests/core/test_same_bits.py": "children two at a time, one beside busy loops (tests/samebits.py)",
    "tests/core/test_adjoint_whole_rows.py::test_same_bits": "children two at a time (tests/samebits.py)",
    "tests/core/test_adjoint_fixed_pairs.py::test_same_bits": "children two at a time (tests/samebits.py)",
    "tests/core/test_adjoint_dense_two_wire.py::test_same_bits": "children two at a time (tests/samebits.py)",
    "tests/qnn/vqc/test_adjoint_same_bits.py::test_same_bits": "children two at a time (tests/samebits.py)",
    "tests/qnn/vqc/common/test_gate_forms.py::test_same_bits": "children two at a time (tests/samebits.py)",
    "tests/examples/test_examples.py": "the example scripts as children, one per core",
    "tests/core/test_long_call_hold.py": "races timed against the call's own time",
    "tests/core/test_without_gil.py": "another thread must run during a call of a few milliseconds",
    "tests/core/test_fork.py": "forks beside long calls and the thread team, under deadlines",
    "tests/core/test_thread_team.py": "the team policy times the regions and the load of the cores",
    "tests/core/test_thread_counts.py": "the thread team at odd counts, more threads than cores",
}

# the files that hold them: the tests alone are collected from these only (--alone-files)
ALONE_FILES = sorted({path.split("::")[0] for path in ALONE})


def pytest_addoption(parser):
    parser.addoption("--alone-files", action="store_true",
                     help="collect only the files that ALONE of tests/conftest.py names (under the paths given)")


def pytest_ignore_collect(collection_path, config):
    # Paths named on the command line are collected whatever this says; -m alone then selects their
    # tests that run alone.
    if not config.getoption("alone_files"):
        return None
    path = os.path.relpath(str(collection_path), ROOT)
    if collection_path.is_dir():
        inside = path == os.curdir or any(name.startswith(path + os.sep) for name in ALONE_FILES)
    else:
        inside = path in ALONE_FILES
    return None if inside else True


def pytest_configure(config):
    missing = [path for path in ALONE if not os.path.isfile(os.path.join(ROOT, path.split("::")[0]))]
    if missing:
        raise pytest.UsageError("tests/conftest.py: ALONE names files that do not exist: %s" % missing)


def pytest_collection_modifyitems(config, items):
    for item in items:
        path = os.path.relpath(str(item.path), ROOT)
        if path in ALONE or "%s::%s" % (path, item.originalname) in ALONE:
            item.add_marker(pytest.mark.alone)


@pytest.fixture
def rng():
    return np.random.default_rng(1234)
