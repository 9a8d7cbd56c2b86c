"""Tests that run as real MPI jobs (scripts/test.sh starts them with mpirun -n 2 and -n 4).

Every rank runs the same tests. After each test the ranks agree on its outcome: a test fails on every
rank when it failed on any, naming the ranks. An internal error of pytest, or a test that runs past
its time limit (a rank left waiting in a collective), aborts the whole job so that no rank hangs.
Rank 0's report carries the other ranks' failures (scripts/test.sh runs the other ranks without a
terminal report). Outside an MPI launch the folder is not collected.
"""
import os
import sys
import threading
import time

import pytest

from pytavlo.config import get_is_mpi_used

if not get_is_mpi_used():
    collect_ignore_glob = ["test_*.py"]
    MPI = None
else:
    from mpi4py import MPI

TEST_TIMEOUT = float(os.environ.get("PYTAVLO_MPI_TEST_TIMEOUT", "60"))
_verdicts = None  # a communicator of its own, so the agreement never mixes with the tests' traffic


def _abort(reason, code=2):
    sys.stderr.write("rank %d: %s; aborting the MPI job\n" % (MPI.COMM_WORLD.Get_rank(), reason))
    sys.stderr.flush()
    MPI.COMM_WORLD.Abort(code)


def pytest_configure(config):
    global _verdicts
    if MPI is None:
        return
    _verdicts = MPI.COMM_WORLD.Dup()


def pytest_unconfigure(config):
    # output written after MPI's finalisation at exit may be lost
    sys.stdout.flush()


def pytest_internalerror(excrepr, excinfo):
    if MPI is not None:
        _abort("internal pytest error: " + str(excinfo.value))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    if MPI is None:
        yield
        return
    timer = threading.Timer(TEST_TIMEOUT, _abort, args=("test %s ran past %ss" % (item.nodeid, TEST_TIMEOUT),))
    timer.daemon = True
    timer.start()
    try:
        yield
    finally:
        timer.cancel()


def _wait_for_every_rank():
    """Returns once every rank has come to the same point: a rank that comes first (most often while
    rank 0 runs a child job) sleeps between polls, where a blocking collective would keep polling on the
    cores that the child job's ranks need."""
    came, pause = _verdicts.Ibarrier(), 0.0002
    while not came.Test():
        time.sleep(pause)
        pause = min(2 * pause, 0.01)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    if MPI is None or call.when not in ("setup", "call"):
        return
    report = outcome.get_result()
    _wait_for_every_rank()
    reprs = _verdicts.allgather(str(report.longrepr) if report.failed else None)
    skipped = _verdicts.allgather(report.skipped)
    failing = [r for r, text in enumerate(reprs) if text is not None]
    if failing:
        report.outcome = "failed"
        report.longrepr = "failed on rank(s) %s\n" % failing + "\n".join(
            "---- rank %d ----\n%s" % (r, reprs[r]) for r in failing)
    elif any(skipped) != all(skipped):
        report.outcome = "failed"
        report.longrepr = "skipped on some ranks only: %s" % [r for r, s in enumerate(skipped) if s]


@pytest.fixture(scope="session")
def world():
    """The run's controller, shared by the tests of a job and destroyed at its end."""
    from pytavlo.distributed import CommController

    ctrl = CommController("mpi")
    yield ctrl
    ctrl.destroy()


@pytest.fixture(scope="session")
def waiting_jobs(world, tmp_path_factory):
    """Rank 0's finished child jobs that wait out a limit (tests/distributed/mpi/child_job.py), by their
    keys, run side by side on as many ranks as this job the first time a test asks for them."""
    if world.rank != 0:
        return None
    from tests.distributed.mpi.child_job import run_waiting_jobs

    return run_waiting_jobs(tmp_path_factory.mktemp("waiting"), world.size)
