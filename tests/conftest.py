"""The suite's shared fixtures, and the test files that run alone.

scripts/suite.sh runs the suite in two parts: the tests that share the cores well in processes side by side
(pytest-xdist), then the tests marked `alone` in one process with the machine to themselves. A file goes
into ALONE when its tests would measure or race against the other process: they time something, need the
thread team's threads on cores of their own, or start child processes of their own side by side (one per
core)."""
import os
import shutil
import tempfile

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
    "tests/pymorsk3/test_same_bits.py": "children two at a time, one beside busy loops (tests/samebits.py)",
    "tests/qnn/test_same_bits_host_linalg.py": "children two at a time, one beside busy loops (tests/samebits.py)",
    "tests/qnn/vqc/sv/native/test_qng.py::test_qng_steps_have_the_same_bits_under_every_thread_setting": (
        "children two at a time (tests/samebits.py)"),
    "tests/qnn/svm/test_crostine.py::test_the_kernel_has_the_same_bits_under_every_thread_setting": (
        "children two at a time (tests/samebits.py)"),
    "tests/examples/test_examples.py": "the example scripts as children, one per core",
    "tests/core/test_long_call_hold.py": "races timed against the call's own time",
    "tests/core/test_without_gil.py": "another thread must run during a call of a few milliseconds",
    "tests/core/test_fork.py": "forks beside long calls and the thread team, under deadlines",
    "tests/core/test_thread_team.py": "the team policy times the regions and the load of the cores",
    "tests/core/test_thread_counts.py": "the thread team at odd counts, more threads than cores",
}

# the files that hold them: the tests alone are collected from these only (--alone-files, defined by the
# plugin tests/alone_files.py)
ALONE_FILES = sorted({path.split("::")[0] for path in ALONE})


# A folder shared by the processes of one run (pytest-xdist's workers inherit it from the process that
# starts them, which removes it at the end): what one test process builds for the tests of a file that
# another may run goes there, built once (tests/torch/ostrakin/conftest.py).
SCRATCH = "PYTAVLO_TEST_SCRATCH"
_scratch = pytest.StashKey()


def pytest_configure(config):
    missing = [path for path in ALONE if not os.path.isfile(os.path.join(ROOT, path.split("::")[0]))]
    if missing:
        raise pytest.UsageError("tests/conftest.py: ALONE names files that do not exist: %s" % missing)
    if not os.environ.get("PYTEST_XDIST_WORKER"):
        config.stash[_scratch] = (tempfile.mkdtemp(prefix="pytavlo-tests."), os.environ.get(SCRATCH))
        os.environ[SCRATCH] = config.stash[_scratch][0]


def pytest_unconfigure(config):
    if _scratch in config.stash:
        path, before = config.stash[_scratch]
        shutil.rmtree(path, ignore_errors=True)
        if before is None:
            os.environ.pop(SCRATCH, None)
        else:
            os.environ[SCRATCH] = before



def pytest_collection_modifyitems(config, items):
    for item in items:
        path = os.path.relpath(str(item.path), ROOT)
        if path in ALONE or "%s::%s" % (path, item.originalname) in ALONE:
            item.add_marker(pytest.mark.alone)


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


@pytest.fixture
def default_f64():
    """kfloat64 as the default data type for one test; the earlier default is back afterwards."""
    from pytavlo import dtype as D

    old = D.get_default_dtype()
    D.set_default_dtype(D.kfloat64)
    yield
    D.set_default_dtype(old)
