"""The CPU stub of the gate library for test_library.py. Its compile (torch's headers) takes half a
minute of one core, so it starts as soon as the tests are collected, at the lowest priority, and runs
beside the tests before these instead of in front of them; the module's fixture waits for it."""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
HERE = Path(__file__).resolve().parent
_build = {}


def _start():
    out = Path(tempfile.mkdtemp(prefix="pytavlo-ostrakin-stub."))
    env = dict(os.environ, PYTAVLO_VENV=str(Path(sys.executable).parents[1]))
    with open(out / "build.log", "w") as log:
        proc = subprocess.Popen(["nice", "-n", "19", "bash", str(ROOT / "scripts" / "build-torch-ops.sh"), "cpu-stub",
                                 str(out / "lib")], stdout=log, stderr=subprocess.STDOUT, env=env)
    _build.update(proc=proc, out=out)


def _compiler():
    return shutil.which(os.environ.get("CXX", "g++")) is not None


def pytest_collection_finish(session):
    if _compiler() and any(item.path.resolve() == HERE / "test_library.py" for item in session.items):
        _start()


def pytest_sessionfinish(session):
    if _build:
        if _build["proc"].poll() is None:
            _build["proc"].kill()
        _build["proc"].wait()
        shutil.rmtree(_build["out"], ignore_errors=True)


@pytest.fixture(scope="module")
def stub_dir():
    """The folder of the built libostrakin.so (a package folder: it has an __init__.py)."""
    if not _compiler():
        pytest.skip("no C++ compiler to build the CPU stub of the gate library")
    if not _build:
        _start()
    try:
        code = _build["proc"].wait(timeout=600)
    except subprocess.TimeoutExpired:
        _build["proc"].kill()
        raise
    assert code == 0, (_build["out"] / "build.log").read_text()[-4000:]
    out = _build["out"] / "lib"
    (out / "__init__.py").write_text("")
    return out
