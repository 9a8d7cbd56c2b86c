"""The CPU stub of the gate library for test_library.py. Its compile (torch's headers) takes 10 to 30 s
of one core, so it starts as soon as the tests are collected, at the lowest priority, and runs beside the
tests before these instead of in front of them; the module's fixture waits for it. Every test process
of a run collects the file, and any of them may run it, so the first to claim the run's shared folder
(SCRATCH of tests/conftest.py) builds the stub there and the others wait for its status file: one
build a run, not one a process."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from tests.conftest import SCRATCH

ROOT = Path(__file__).resolve().parents[3]
HERE = Path(__file__).resolve().parent
DEADLINE = 600  # s for the build, on two loaded cores at the lowest priority
_build = {}


def _start():
    scratch = os.environ.get(SCRATCH)
    out = Path(scratch) / "ostrakin-stub" if scratch else Path(tempfile.mkdtemp(prefix="pytavlo-ostrakin-stub."))
    _build.update(proc=None, out=out, shared=bool(scratch))
    try:
        out.mkdir(exist_ok=not scratch)
    except FileExistsError:  # another process of this run builds it
        return
    env = dict(os.environ, PYTAVLO_VENV=str(Path(sys.executable).parents[1]))
    # the status file appears (whole, by a rename) once the build has ended, with its exit status
    script = ('nice -n 19 bash "$0" cpu-stub "$1/lib" >"$1/build.log" 2>&1; '
              'echo $? >"$1/status.part" && mv "$1/status.part" "$1/status"')
    _build["proc"] = subprocess.Popen(["sh", "-c", script, str(ROOT / "scripts" / "build-torch-ops.sh"), str(out)],
                                      env=env, start_new_session=True)


def _stop(proc):
    """Ends the build's whole process group (the shell, the script and its compiler)."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


def _compiler():
    return shutil.which(os.environ.get("CXX", "g++")) is not None


def pytest_collection_finish(session):
    if session.config.option.collectonly:
        return
    if _compiler() and any(item.path.resolve() == HERE / "test_library.py" for item in session.items):
        _start()


def pytest_sessionfinish(session):
    if not _build:
        return
    proc = _build["proc"]
    if proc is not None:
        if _build["shared"] and os.environ.get("PYTEST_XDIST_WORKER"):
            # another worker may be waiting for it: let it end, within its deadline
            try:
                proc.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                pass
        _stop(proc)
    if not _build["shared"]:
        shutil.rmtree(_build["out"], ignore_errors=True)


@pytest.fixture(scope="module")
def stub_dir():
    """The folder of the built libostrakin.so (a package folder: it has an __init__.py)."""
    if not _compiler():
        pytest.skip("no C++ compiler to build the CPU stub of the gate library")
    if not _build:
        _start()
    out, proc = _build["out"], _build["proc"]
    status, log = out / "status", out / "build.log"
    end = time.monotonic() + DEADLINE
    while not status.exists():
        if proc is not None and proc.poll() is not None and not status.exists():
            pytest.fail(f"the CPU stub's build ended without its status (exit {proc.returncode}); log: {log}")
        if time.monotonic() > end:
            if proc is not None:
                _stop(proc)
            pytest.fail(f"the CPU stub's build did not end within {DEADLINE} s"
                        f"{'' if proc else ' (another test process of this run builds it)'}; log: {log}")
        time.sleep(0.2)
    code = int(status.read_text())
    assert code == 0, log.read_text()[-4000:]
    lib = out / "lib"
    init = lib / "__init__.py"
    if not init.exists():
        init.write_text("")
    return lib
