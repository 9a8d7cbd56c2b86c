"""How a distributed run fails: on every rank at once, never with corrupted data.

- Once MPI is in use, an uncaught exception on any rank prints its traceback and aborts the world
  communicator, so the whole job ends with a non-zero status instead of leaving the other ranks
  waiting in their next collective.
- Once a controller exists, a rank that reaches the end of the interpreter waits for the other
  ranks there; when they have not all arrived within `PYTAVLO_MPI_EXIT_TIMEOUT` seconds (default
  300, 0 or "none" waits for ever; anything but a positive number, 0, "none" or "inf" is refused
  when the controller is made) it aborts the job: a rank that left early (``sys.exit`` in one
  branch) would otherwise leave the others in a collective for ever. The abort carries the status
  of the ``sys.exit`` that ended that rank's program when that is a failure (1 to 255), so the
  launcher's exit status is the rank's; otherwise 1. A ``SystemExit`` the program caught, or one
  that ended a thread only, ended nothing and gives 1 like any other early end. Raise the limit
  when one rank works on alone for longer after the others have finished.
- An MPI error in a collective is raised as `CollectiveError`, naming the operation, the rank, the
  shape and the element type of the tensor this rank passed.
- An opt-in agreement check (`set_comm_check(True)` or the environment variable
  ``PYTAVLO_COMM_CHECK=1``) makes every collective of the MPI road (barriers and the making of a
  group's communicator too) first agree on the operation, root, shape and element type, and raises
  the same `CollectiveError` on every rank when they differ. It costs one
  small all-gather per collective, so it is off by default.
"""
import atexit
import functools
import math
import os
import sys
import threading
import time

from pytavlo._extras import needs_extra

__all__ = ["CollectiveError", "set_comm_check", "get_comm_check", "install_abort_on_error", "agree",
           "raise_collective_error"]


class CollectiveError(RuntimeError):
    """A collective that cannot give a right result: an MPI error, or ranks that disagree on it."""


def _env_flag(name):
    return os.environ.get(name, "").strip().lower() in ("1", "true", "yes", "on")


_check = _env_flag("PYTAVLO_COMM_CHECK")


def set_comm_check(flag):
    """Turns the agreement check before every collective on or off (every rank the same way)."""
    global _check
    _check = bool(flag)


def get_comm_check():
    return _check


# ---- ending the job ------------------------------------------------------------------------------

_hook_installed = False
_exit_wait_installed = False


def _world():
    with needs_extra:
        from mpi4py import MPI

    return MPI.COMM_WORLD


def _abort(reason, code=1):
    world = _world()
    try:
        sys.stderr.write("pytavlo: rank %d %s; aborting the MPI job\n" % (world.Get_rank(), reason))
        sys.stderr.flush()
        sys.stdout.flush()
    finally:
        world.Abort(code)


_exit_status = None  # the status of the sys.exit that ended this rank's program, None while none did


class _ExitNote:
    """Rides on the `SystemExit` of one `sys.exit` call, and learns at that exception's end whether it
    ended the program: the interpreter lets go of an uncaught one with no Python frame running, right
    before the exit handlers, while a caught one ends inside the program's frames (or stays alive)."""

    __slots__ = ("status",)

    def __init__(self, status):
        self.status = status

    def __del__(self):
        global _exit_status
        try:
            sys._getframe(1)
        except ValueError:  # no caller: the top level let the exception go
            _exit_status = self.status
        except Exception:  # the interpreter's last clean-up: nothing to note any more
            pass


def _recording(exit_function):
    """`sys.exit` that marks its `SystemExit`, for the abort at the end of the program: the status
    counts only when that exception ends the program, not when the program catches it, and a call in
    any thread but the main one (which ends that thread only) is left unmarked."""

    @functools.wraps(exit_function)
    def exit(status=None, /):
        try:
            exit_function(status)
        except SystemExit as raised:
            if threading.current_thread() is threading.main_thread():
                raised._pytavlo_exit_note = _ExitNote(raised.code)
            raise

    return exit


def _failure_status():
    """The exit status for aborting a job this rank left early: its own sys.exit status when that says
    failure (as the shell sees it, 1 to 255), else 1 (leaving early with status 0 still fails the job)."""
    status = _exit_status
    if isinstance(status, int) and not isinstance(status, bool) and 1 <= status <= 255:
        return status
    return 1


# long enough for one rank's own work after the others have finished (saving, evaluating), short enough
# that a rank that left early does not hold the job for ever
_DEFAULT_EXIT_TIMEOUT = 300
_NOTICE_AFTER = 10.0


def _exit_timeout():
    """The limit of the wait at exit in seconds, None for no limit ("none", "inf" or 0). An empty,
    negative or undefined value is refused like any other text that is no number of seconds: none of
    them says "wait for ever"."""
    text = os.environ.get("PYTAVLO_MPI_EXIT_TIMEOUT", str(_DEFAULT_EXIT_TIMEOUT)).strip().lower()
    if text in ("none", "inf"):
        return None
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not value >= 0:
        raise ValueError("PYTAVLO_MPI_EXIT_TIMEOUT must be a number of seconds, 0 or 'none', got %r"
                         % os.environ["PYTAVLO_MPI_EXIT_TIMEOUT"])
    return value if value > 0 else None


def _wait_for_the_others(comm):
    """At interpreter exit: a barrier over a communicator of its own, polled until every rank has
    arrived or the time limit has passed."""
    with needs_extra:
        from mpi4py import MPI

    if MPI.Is_finalized():
        return
    limit = _exit_timeout()
    request = comm.Ibarrier()
    start = time.monotonic()
    noticed = False
    while not request.Test():
        waited = time.monotonic() - start
        if not noticed and waited > _NOTICE_AFTER and (limit is None or limit > _NOTICE_AFTER):
            noticed = True
            sys.stderr.write("pytavlo: rank %d reached the end of its program and waits for the other ranks%s\n"
                             % (comm.Get_rank(), "" if limit is None else " (at most %g s, "
                                "PYTAVLO_MPI_EXIT_TIMEOUT)" % limit))
            sys.stderr.flush()
        if limit is not None and waited > limit:
            reason = ("reached the end of its program, but not every rank did within %g s "
                      "(PYTAVLO_MPI_EXIT_TIMEOUT); a rank left early or waits in a collective" % limit)
            if _exit_status is not None:
                reason += "; this rank called sys.exit(%r)" % (_exit_status,)
            _abort(reason, _failure_status())
        time.sleep(0.005)
    comm.Free()


def install_abort_on_error(exit_wait=False):
    """Makes an uncaught exception abort the MPI job (once per process); with `exit_wait`, also waits
    for the other ranks at interpreter exit (see the module's text). Call only with MPI in use."""
    global _hook_installed, _exit_wait_installed
    if not _hook_installed:
        _hook_installed = True
        previous = sys.excepthook

        def abort_on_uncaught(exc_type, exc, tb):
            try:
                previous(exc_type, exc, tb)
            finally:
                _abort("raised an uncaught %s" % exc_type.__name__)

        sys.excepthook = abort_on_uncaught
    if exit_wait and not _exit_wait_installed:
        _exit_timeout()  # a setting it cannot read is refused now, not at exit, where the wait would be skipped
        _exit_wait_installed = True
        sys.exit = _recording(sys.exit)
        atexit.register(_wait_for_the_others, _world().Dup())


# ---- collective errors and agreement -------------------------------------------------------------

def _describe(view):
    if view is None:
        return "no tensor"
    return "shape %s, dtype %s" % (list(view.shape), view.dtype)


def raise_collective_error(what, rank, view, err):
    """Raises the `CollectiveError` of an MPI error `err` in collective `what` on `rank`."""
    raise CollectiveError("%s failed on rank %d (%s): %s" % (what, rank, _describe(view), err)) from err


def _signature(view, root, checksum):
    if view is None:
        return (None, None, root, checksum)
    return (tuple(int(n) for n in view.shape), view.dtype.str, root, checksum)


def agree(comm, what, view, root=None, checksum=None):
    """With the check on, makes the ranks of `comm` agree on the collective `what` they are about to run:
    the same name, root, shape, element type and (when given) input checksum, else the same
    `CollectiveError` on every rank. A no-op with the check off."""
    if not _check:
        return
    mine = (what,) + _signature(view, root, checksum)
    every = comm.allgather(mine)
    if all(s == every[0] for s in every):
        return

    def text(s):
        if s[0] != what and s[1:] == mine[1:]:
            return s[0]
        parts = [s[0]]
        if s[1] is not None:
            import numpy as np

            parts.append("shape %s, dtype %s" % (list(s[1]), np.dtype(s[2])))
        if s[3] is not None:
            parts.append("root %s" % s[3])
        if s[4] is not None:
            parts.append("input checksum %r" % (s[4],))
        return ", ".join(parts)

    lines = "; ".join("rank %d: %s" % (r, text(s)) for r, s in enumerate(every))
    raise CollectiveError("%s: the ranks disagree on the collective (%s); every rank must run the same "
                          "collective with tensors of the same shape and dtype" % (what, lines))
