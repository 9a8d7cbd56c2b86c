"""How a distributed run fails: on every rank at once, never with corrupted data.

- Once MPI is in use, an uncaught exception on any rank prints its traceback and aborts the world
  communicator, so the whole job ends with a non-zero status instead of leaving the other ranks
  waiting in their next collective.
- Once a controller exists, a rank that reaches the end of the interpreter waits for the other
  ranks there; when they have not all arrived within `PYTAVLO_MPI_EXIT_TIMEOUT` seconds (default
  300; 0, "none", an infinite value or one of `LONGEST_LIMIT` seconds or more waits for ever; anything
  but a number of seconds or "none" is refused when the controller is made) it aborts the job: a rank
  that left early (``sys.exit`` in one branch) would otherwise leave the others in a collective for
  ever. Raise the limit when one rank
  works on alone for longer after the others have finished.
- The abort carries the exit status of that rank's program, so that the launcher's status is the
  rank's (1 when the program ended with 0: leaving the others waiting still fails the job). Only the
  C library's ``exit()`` learns that status (the interpreter computes it from whatever ended the
  program: ``sys.exit`` however it was reached, ``raise SystemExit``, ``exit()``, a ``finally`` that
  exits again), after the interpreter's own finalisation, where the MPI package would finalise MPI
  and wait for the missing ranks for ever. So when the package starts MPI (mpi4py's MPI module not
  imported yet, its finalisation left at its default) it finalises MPI itself, at the very end of the
  interpreter, and a rank that left the others waiting skips that and aborts the job from
  ``exit()`` with its status; if the process does not get there soon (an exit handler or a finaliser
  that waits, perhaps in a collective), a watchdog aborts with the status of the exit call seen to end
  the program, else with 1, saying that the status cannot be known.
  The limit counts from the end of the program (the start of the interpreter's finalisation), and a
  watchdog armed there ends the job with that status when the wait is not reached within it: a thread
  that is not a daemon, or an exit handler registered after the controller (these run before the
  wait), that does not return. An explicit ``MPI.Finalize()`` makes the same wait first (the package
  owns the finalisation; MPI's own would wait for the others for ever); when they do not all arrive,
  MPI is left running and the job ends with the rank's program, as at any other early end.
  When mpi4py was imported first it finalises MPI, and the abort has to happen at the wait: it
  carries the status of a ``sys.exit`` call through the sys module, ``exit()`` or ``quit()`` that
  ended the program (else 1); a ``SystemExit`` the program caught, one that ended a thread only, one
  raised in an exit handler (which Python ignores) ended nothing and gives 1 like any other early
  end.
- An MPI error in a collective is raised as `CollectiveError`, naming the operation, the rank, the
  shape and the element type of the tensor this rank passed.
- An opt-in agreement check (`set_comm_check(True)` or the environment variable
  ``PYTAVLO_COMM_CHECK=1``) makes every collective of the MPI road (barriers and the making of a
  group's communicator too) first agree on the operation, the communicator (the world or which
  group), root, shape and element type, and raises the same `CollectiveError` on every rank of the
  calls that differ. The records travel over one communicator of their own, point to point between
  the processes of each collective, so that a collective over the world meets a group collective
  that one of its ranks runs instead, and each group's members agree among themselves while the
  other processes go on. It costs one small message to and from each other process of every
  collective, so it is off by default.
- The making of the first controller (a rank that ended or failed before making its own) and of a
  process group's MPI communicator (every process of the world makes it, members or not), the
  exchanges that end a data-parallel pass, the agreement that the model-level collectives
  (`grad_allreduce`, `param_allreduce`, `broadcast_model_params`, the flat gradient buffer's reduction)
  make first on the MPI road, the controller's point-to-point transfers on the MPI road (a partner that
  never takes part, or waits for this rank in turn), and the native reducer's waits for its reductions,
  wait at most ``PYTAVLO_COLLECTIVE_TIMEOUT`` seconds (default 600, read as the limit at exit is), then
  abort the job (`abort_on_timeout`): what they sent can no longer pair with the others' calls, so a
  raised error that the program caught would let it go on with wrong numbers or wait for ever. Such a
  wait that lasts longer than `WAIT_NOTICE_AFTER` seconds (a minute) says so once on its rank.
"""
import atexit
import functools
import math
import os
import sys
import threading
import time
from collections import defaultdict, deque

from pytavlo._extras import needs_extra

__all__ = ["CollectiveError", "set_comm_check", "get_comm_check", "install_abort_on_error", "own_mpi_finalization",
           "open_agreement", "agree", "agree_on_making", "raise_collective_error", "collective_timeout",
           "abort_on_timeout", "abort_unpaired", "collectives_run", "wait_until", "wait_notice_after",
           "WAIT_NOTICE_AFTER", "LONGEST_LIMIT"]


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


_exit_status = None  # the status of the exit call that ended this rank's program, None while none did
_exit_call = ""  # that call, as text ("sys.exit(3)")
_noting = [True]  # until the interpreter's finalisation begins: a SystemExit after it ended nothing


class _ExitNote:
    """Rides on the `SystemExit` of one exit call (`sys.exit`, `exit()`, `quit()`), and learns at that
    exception's end whether it ended the program: the interpreter lets go of an uncaught one with no
    Python frame running, right before its finalisation, while a caught one ends inside the program's
    frames (or stays alive). The first such end counts: an exception that ended the program lets go
    of the one it replaced (a `finally` that exits again) only after it, and one raised in an exit
    handler, which Python ignores, ends after the finalisation has begun."""

    __slots__ = ("status", "call")

    def __init__(self, status, call):
        self.status = status
        self.call = call

    def __del__(self):
        global _exit_status, _exit_call
        if _exit_status is not None or not _noting[0]:
            return
        try:
            sys._getframe(1)
        except ValueError:  # no caller: the top level let the exception go
            _exit_status, _exit_call = self.status, "%s(%r)" % (self.call, self.status)
        except Exception:  # the interpreter's last clean-up: nothing to note any more
            pass


def _stop_noting():
    _noting[0] = False


def _noted(raised, call):
    """Marks the `SystemExit` `raised` of the exit call `call` ("sys.exit") in the main thread (a call in
    any other thread ends that thread only)."""
    if threading.current_thread() is threading.main_thread():
        raised._pytavlo_exit_note = _ExitNote(raised.code, call)


def _recording(exit_function):
    """`sys.exit` that marks its `SystemExit`, for the abort at the end of the program: the status
    counts only when that exception ends the program, not when the program catches it."""

    @functools.wraps(exit_function)
    def exit(status=None, /):
        try:
            exit_function(status)
        except SystemExit as raised:
            _noted(raised, "sys.exit")
            raise

    return exit


class _RecordingQuitter:
    """The builtin `exit` or `quit` (the site module's), marking its `SystemExit` as `_recording` does."""

    def __init__(self, quitter, name):
        self._quitter = quitter
        self._name = name

    def __repr__(self):
        return repr(self._quitter)

    def __call__(self, code=None):
        try:
            self._quitter(code)
        except SystemExit as raised:
            _noted(raised, self._name)
            raise


def _note_exits():
    """Marks the `SystemExit` of `sys.exit`, `exit()` and `quit()` from now on, until the interpreter's
    finalisation begins."""
    import builtins

    sys.exit = _recording(sys.exit)
    for name in ("exit", "quit"):
        quitter = getattr(builtins, name, None)
        if quitter is not None and not isinstance(quitter, _RecordingQuitter):
            setattr(builtins, name, _RecordingQuitter(quitter, name))
    try:
        threading._register_atexit(_stop_noting)  # runs as the finalisation begins, before the exit handlers
    except (AttributeError, RuntimeError):
        pass


_owns_finalization = False  # the package, not mpi4py, finalises MPI at exit


def own_mpi_finalization():
    """Called before mpi4py's MPI module is first imported: the package then finalises MPI at the very
    end of the interpreter instead of mpi4py, so that a rank that left the others waiting can end the
    job from `exit()` with its program's exit status (see the module's text). Leaves it to mpi4py when
    its MPI module is imported already, when its finalisation or initialisation was configured
    (`mpi4py.rc`), or without the native communication module."""
    global _owns_finalization
    if _owns_finalization or "mpi4py.MPI" in sys.modules:
        return
    with needs_extra:
        import mpi4py
    rc = getattr(mpi4py, "rc", None)
    if rc is None or rc.finalize is not None or not rc.initialize:
        return
    try:
        from pytavlo import yomberlin
    except ImportError:
        return
    yomberlin._own_mpi_finalization()  # registered before mpi4py's exit function, so it runs after it
    rc.finalize = False
    _owns_finalization = True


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
# how long a rank that left the others waiting may take from the end of its wait to exit() (the rest of
# the interpreter's finalisation), as the limit of the wait, within these bounds
_MIN_GRACE, _MAX_GRACE = 10.0, 30.0


# a limit of this many seconds (about 31 years) or more waits without limit, as an infinite one does: no
# deadline of the steady clock needs to hold it (the native waits read limits the same way)
LONGEST_LIMIT = 1e9


def _seconds_setting(name, default):
    """The limit in seconds of the environment variable `name`, None for no limit ("none", 0, an infinite
    value such as "inf" or "1e309", or one of `LONGEST_LIMIT` seconds or more). An empty, negative or
    undefined value is refused like any other text that is no number of seconds: none of them says "wait
    for ever"."""
    text = os.environ.get(name, str(default)).strip().lower()
    if text == "none":
        return None
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not value >= 0:
        raise ValueError("%s must be a number of seconds, 0 or 'none', got %r" % (name, os.environ[name]))
    return value if 0 < value < LONGEST_LIMIT else None


def _exit_timeout():
    """The limit of the wait at exit in seconds, None for no limit."""
    return _seconds_setting("PYTAVLO_MPI_EXIT_TIMEOUT", _DEFAULT_EXIT_TIMEOUT)


# as long as torch's process groups wait for a collective
_DEFAULT_COLLECTIVE_TIMEOUT = 600


def collective_timeout():
    """The limit in seconds of the waits of the data-parallel passes' exchanges and reductions and of
    the model-level collectives' agreement (`PYTAVLO_COLLECTIVE_TIMEOUT`), None for no limit."""
    return _seconds_setting("PYTAVLO_COLLECTIVE_TIMEOUT", _DEFAULT_COLLECTIVE_TIMEOUT)


def abort_on_timeout(text):
    """Ends the job for a wait of this rank that gave up on the others after its limit: its collectives no
    longer pair with theirs (the records or reductions it sent stay in flight), so raising would let a
    program that catches the error go on with wrong numbers or wait for ever."""
    abort_unpaired(text)


def abort_unpaired(text):
    """Ends the job for collectives of the ranks that no longer pair (a wait that gave up, a collective
    that some ranks ran and others did not): raising would let a program that catches the error go on
    with another call's data in each later collective, or wait for ever."""
    _abort("raised CollectiveError: " + text)


# how long a wait polls with only a yield of the core in between (as MPI's own blocking waits do), before
# it sleeps a millisecond between polls
_SPIN_SECONDS = 0.02


# a wait for the other ranks longer than this says so once on the rank that waits (what for, and the
# limit), so that a failure on one rank does not leave the others silent until their limit
WAIT_NOTICE_AFTER = 60.0


def wait_notice_after():
    """The seconds after which a wait for the other ranks says so (`WAIT_NOTICE_AFTER`, read at each wait)."""
    return WAIT_NOTICE_AFTER


def _notice_wait(after, what, limit):
    rank = _channel.Get_rank() if _channel is not None else _world().Get_rank()
    sys.stderr.write("pytavlo: rank %d has waited %g s for the other ranks, %s (%s, PYTAVLO_COLLECTIVE_TIMEOUT); "
                     "another rank may have failed or wait elsewhere\n"
                     % (rank, after, what, "no limit" if limit is None else "at most %g s" % limit))
    sys.stderr.flush()


def wait_until(test, limit, what=None):
    """Polls `test()` until it returns True, yielding the core between polls for the first 20 ms, then
    every millisecond; False once `limit` seconds (None: no limit) have passed. A KeyboardInterrupt (or any
    error) in between ends the job: the exchange it cut short is still in flight. A wait that outlasts
    `WAIT_NOTICE_AFTER` seconds (and is shorter than its limit) says so once, naming `what` it waits in."""
    start = time.monotonic()
    notice = WAIT_NOTICE_AFTER if what is not None and (limit is None or WAIT_NOTICE_AFTER < limit) else None
    try:
        while not test():
            waited = time.monotonic() - start
            if limit is not None and waited > limit:
                return False
            if notice is not None and waited > notice:
                _notice_wait(notice, what, limit)
                notice = None
            if waited < _SPIN_SECONDS:
                os.sched_yield()
            else:
                time.sleep(0.001)
    except BaseException as err:
        _abort("was interrupted (%s) in an exchange with the other ranks, which then pairs with none of "
               "theirs" % type(err).__name__)
    return True


_exit_comm = None  # the communicator of the wait at exit (and of an explicit MPI.Finalize())
_exit_pid = None  # the process that installed the wait (a forked child waits for no one)
_program_end = None  # when this rank's program ended (time.monotonic()), None while it runs
_finalize_gave_up = False  # an MPI.Finalize() of this rank waited for the others past the limit


def _grace(limit):
    return min(max(limit or _MIN_GRACE, _MIN_GRACE), _MAX_GRACE)


def _meet_the_others(comm, limit, start, where):
    """A barrier over `comm`, polled until every rank has arrived (True) or `limit` seconds (None: no
    limit) have passed since `start` (False)."""
    request = comm.Ibarrier()
    noticed = False
    while not request.Test():
        waited = time.monotonic() - start
        if not noticed and waited > _NOTICE_AFTER and (limit is None or limit > _NOTICE_AFTER):
            noticed = True
            sys.stderr.write("pytavlo: rank %d %s and waits for the other ranks%s\n"
                             % (comm.Get_rank(), where, "" if limit is None else " (at most %g s, "
                                "PYTAVLO_MPI_EXIT_TIMEOUT)" % limit))
            sys.stderr.flush()
        if limit is not None and waited > limit:
            return False
        time.sleep(0.005)
    return True


def _arm_watchdog(rank, seconds, status, line):
    """Aborts the job after `seconds` with `status` unless disarmed: on a thread of the native module, which
    runs while an exit handler or a thread holds the interpreter, else on a Python thread."""
    global _fallback_timer
    try:
        from pytavlo import yomberlin
    except ImportError:
        yomberlin = None
    if yomberlin is not None:
        yomberlin._arm_exit_watchdog(rank, seconds, status, line)
        return
    _disarm_watchdog()
    _fallback_timer = threading.Timer(seconds, _abort, args=(line, status or 1))
    _fallback_timer.daemon = True
    _fallback_timer.start()


_fallback_timer = None


def _disarm_watchdog():
    global _fallback_timer
    try:
        from pytavlo import yomberlin
    except ImportError:
        yomberlin = None
    if yomberlin is not None:
        yomberlin._disarm_exit_watchdog()
    if _fallback_timer is not None:
        _fallback_timer.cancel()
        _fallback_timer = None


def _ended_text():
    return ("its program ended with " + _exit_call) if _exit_status is not None else "the job fails with status 1"


def _program_ended():
    """Runs as the interpreter's finalisation begins, before it waits for the threads that are not daemons
    and before any exit handler: from now on a watchdog ends the job if this rank does not come to its
    wait for the others (or, after an MPI.Finalize() that gave up on them, to its end) in time."""
    global _program_end
    if os.getpid() != _exit_pid:
        return
    _program_end = time.monotonic()
    with needs_extra:
        from mpi4py import MPI

    if MPI.Is_finalized() or _exit_comm.Get_size() == 1:  # a rank alone leaves no one waiting
        return
    limit = _exit_timeout()
    rank = _exit_comm.Get_rank()
    if _finalize_gave_up:
        _arm_watchdog(rank, _grace(limit), _failure_status(),
                      "called MPI.Finalize() while other ranks never reached their end, and did not end within %g s "
                      "of its program's end; %s" % (_grace(limit), _ended_text()))
    elif limit is not None:
        _arm_watchdog(rank, limit, _failure_status(),
                      "reached the end of its program, but not its wait for the other ranks within %g s "
                      "(PYTAVLO_MPI_EXIT_TIMEOUT): a thread that is not a daemon, or an exit handler registered "
                      "after the controller, still runs; %s" % (limit, _ended_text()))


def _give_up(comm, limit):
    """Ends the job for a rank that reached its end while not every rank did within the limit."""
    reason = ("reached the end of its program, but not every rank did within %g s "
              "(PYTAVLO_MPI_EXIT_TIMEOUT); a rank left early or waits in a collective" % limit)
    if _finalize_gave_up:
        reason += "; it called MPI.Finalize() while they did not"
    if _owns_finalization:
        from pytavlo import yomberlin

        sys.stderr.write("pytavlo: rank %d %s; the job ends with the exit status of this rank's program\n"
                         % (comm.Get_rank(), reason))
        sys.stderr.flush()
        sys.stdout.flush()
        # MPI is not finalised: exit() aborts the job with the status
        known = _failure_status() if _exit_status is not None else 0
        yomberlin._abort_job_at_exit(comm.Get_rank(), _exit_call, known, _grace(limit))
        return
    if _exit_call:
        reason += "; this rank called " + _exit_call
    else:
        reason += ("; no exit call of this rank was seen (mpi4py's MPI module, imported before the package "
                   "started MPI, finalises it, and then only sys.exit(), exit() and quit() are)")
    _abort(reason, _failure_status())


def _wait_for_the_others(comm):
    """At interpreter exit: a barrier over a communicator of its own, polled until every rank has
    arrived or the time limit (counted from the end of the program) has passed."""
    with needs_extra:
        from mpi4py import MPI

    if MPI.Is_finalized():
        return
    _disarm_watchdog()
    limit = _exit_timeout()
    if not _finalize_gave_up:
        start = time.monotonic() if _program_end is None else _program_end
        if _meet_the_others(comm, limit, start, "reached the end of its program"):
            comm.Free()
            return
    _give_up(comm, limit)


def _guarded_finalize(finalize):
    """mpi4py's `MPI.Finalize`, after the wait for the other ranks that the end of the program makes: the
    package owns the finalisation, and MPI_Finalize itself would wait for the others for ever. When they do
    not all arrive within the limit, MPI is left running and the job ends as at any other early end, with
    the status this rank's program ends with."""

    @functools.wraps(finalize)
    def Finalize():
        global _finalize_gave_up
        with needs_extra:
            from mpi4py import MPI

        if os.getpid() != _exit_pid or MPI.Is_finalized():
            return finalize()
        if _finalize_gave_up:
            return None
        limit = _exit_timeout()
        if _meet_the_others(_exit_comm, limit, time.monotonic(), "called MPI.Finalize()"):
            return finalize()
        _finalize_gave_up = True
        sys.stderr.write("pytavlo: rank %d called MPI.Finalize(), but not every rank reached its end within %g s "
                         "(PYTAVLO_MPI_EXIT_TIMEOUT); MPI is left running, and the job ends with this rank's "
                         "program\n" % (_exit_comm.Get_rank(), limit))
        sys.stderr.flush()
        _arm_watchdog(_exit_comm.Get_rank(), _grace(limit), 1,
                      "called MPI.Finalize() while other ranks never reached their end, and its program did not end "
                      "within %g s; the job fails with status 1" % _grace(limit))
        return None

    Finalize._pytavlo_guarded = True
    return Finalize


def install_abort_on_error(exit_wait=False):
    """Makes an uncaught exception abort the MPI job (once per process); with `exit_wait`, also waits
    for the other ranks at interpreter exit (see the module's text). Call only with MPI in use."""
    global _hook_installed, _exit_wait_installed, _exit_comm, _exit_pid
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
        collective_timeout()  # and now, not at the end of the first backward pass
        _exit_wait_installed = True
        _note_exits()
        # the first collective of the first controller: a process that ended or failed before making its
        # own would leave the others waiting here for ever
        _exit_comm = duplicate(_world(), collective_timeout(), "making the first controller", _controller_absent)
        _exit_pid = os.getpid()
        atexit.register(_wait_for_the_others, _exit_comm)
        try:
            threading._register_atexit(_program_ended)
        except (AttributeError, RuntimeError):
            pass
        with needs_extra:
            from mpi4py import MPI

        if not getattr(MPI.Finalize, "_pytavlo_guarded", False):
            MPI.Finalize = _guarded_finalize(MPI.Finalize)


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


# The agreement's own communicator, a duplicate of the world made when the first controller is made.
# Every record goes point to point from each process of a collective to each other one, whatever the
# collective's communicator, so that records of calls over different communicators still meet (two
# all-gathers over two communicators never would). Between two processes the collectives they share
# come in the same order on both (else the program may deadlock), so the n-th record one sends the
# other belongs to their n-th shared collective. A record that comes while its sender's collective is
# not this process's current one is kept in the sender's queue for a later agreement.
_channel = None
_early = defaultdict(deque)  # records by sender, received ahead of the agreement that reads them
_sending = []  # the requests of records sent and not yet delivered
_MAKING = "process group "


def open_agreement(world):
    """Makes the agreement's communicator, once per process (collective over `world`, the MPI world:
    called where every process makes its first controller)."""
    global _channel
    if _channel is None:
        _channel = duplicate(world, collective_timeout(), "making the first controller", _controller_absent)


def _controller_absent(limit):
    return ("CommController waited %g s (PYTAVLO_COLLECTIVE_TIMEOUT) on rank %d for the other ranks to make their "
            "first controller, which they did not: they left the run, failed, still compute or run a collective "
            "instead; every process must make it" % (limit, _world().Get_rank()))


def duplicate(world, limit, what, absent):
    """A duplicate of `world`, made by every process of it within `limit` seconds (None: no limit), else
    the job ends with the text `absent(limit)`; a wait longer than `WAIT_NOTICE_AFTER` names `what`."""
    if limit is None:
        return world.Dup()
    dup, request = world.Idup()
    if not wait_until(request.Test, limit, what):
        abort_on_timeout(absent(limit))
    return dup


def _scope(comm):
    """None for the world communicator, else the world ranks of `comm`'s processes in its rank order."""
    with needs_extra:
        from mpi4py import MPI

    if comm == MPI.COMM_WORLD:
        return None
    group = comm.Get_group()
    world = _channel.Get_group()
    try:
        return tuple(int(r) for r in group.Translate_ranks(list(range(group.Get_size())), world))
    finally:
        group.Free()
        world.Free()


def _exchange(mine, peers, limit=None):
    """The records of this agreement by world rank: this process's `mine` sent to every other process
    of `peers`, theirs received. A record of another communicator than this process's means the
    processes run different collectives: its processes hear this record too and are heard from, so
    that every process of either call has the records of both and raises. With a `limit` (seconds) a
    wait for the others' records that outlasts it ends the job (see `_silent`)."""
    global _sending
    with needs_extra:
        from mpi4py import MPI

    _sending = [r for r in _sending if not r.Test()]
    me = _channel.Get_rank()
    records = {me: mine}
    waiting = set()

    def reach(ranks):
        for q in ranks:
            if q != me and q not in records and q not in waiting:
                _sending.append(_channel.isend(mine, q))
                waiting.add(q)

    def heard(q, record):
        waiting.discard(q)
        records[q] = record
        if record[1] != mine[1]:
            reach(_peers(record[1]))

    reach(peers)
    end = None if limit is None else time.monotonic() + limit
    status = MPI.Status()

    def arrived():
        return _channel.iprobe(source=MPI.ANY_SOURCE, status=status)

    while waiting:
        ready = next((q for q in waiting if _early[q]), None)
        if ready is not None:
            heard(ready, _early[ready].popleft())
            continue
        # with a limit, the record is received only once it is there (from the rank the probe found)
        if limit is not None and not wait_until(arrived, max(0.0, end - time.monotonic()),
                                                "in the agreement check of " + mine[0]):
            _silent(mine, records, sorted(waiting), limit)
        record = _channel.recv(source=MPI.ANY_SOURCE if limit is None else status.Get_source(), status=status)
        source = status.Get_source()
        if source in waiting and not _early[source]:
            heard(source, record)
        else:
            _early[source].append(record)
    return records


def _silent(mine, records, waiting, limit):
    """Ends the job for an agreement that waited `limit` seconds for the records of the ranks `waiting`."""
    heard = "; ".join("rank %d: %s" % (r, records[r][0]) for r in sorted(records) if r != _channel.Get_rank())
    abort_on_timeout("%s: the agreement check waited %g s (PYTAVLO_COLLECTIVE_TIMEOUT) for rank(s) %s, which ran no "
                     "collective of the check within it (they compute, wait in another call, or left the run)%s"
                     % (mine[0], limit, waiting, "; heard from " + heard if heard else ""))


def _peers(scope):
    return range(_channel.Get_size()) if scope is None else scope


_collectives = [0, ""]  # the collectives of the MPI road this process ran, and the name of the last one


def collectives_run():
    """How many collectives of the MPI road this process has run (each passes `agree` first), and the name
    of the last one ("broadcast")."""
    return _collectives[0], _collectives[1]


def agree(comm, what, view, root=None, checksum=None, limit=None, counted=True):
    """With the check on, makes the processes of `comm` agree on the collective `what` they are about to
    run: the same name, communicator, root, shape, element type and (when given) input checksum, else
    the same `CollectiveError` on every process of the calls that differ. A no-op with the check off.
    With a `limit` (seconds) a wait for the others that outlasts it ends the job. The collective is
    counted (`collectives_run`) unless `counted` is false (the package's own exchanges)."""
    if counted:
        _collectives[0] += 1
        _collectives[1] = what
    if not _check:
        return
    if _channel is None:
        raise CollectiveError(what + ": the agreement check needs a controller, made on every process")
    scope = _scope(comm)
    mine = (what, scope) + _signature(view, root, checksum)
    records = _exchange(mine, _peers(scope), limit)
    if all(s == mine for s in records.values()):
        return
    _refuse(what, records)


def agree_on_making(world, ranks):
    """Makes every process of the world agree on the group whose communicator they make together."""
    agree(world, "%s%s" % (_MAKING, list(ranks)), None)


def _refuse(what, records):
    every = [records[r] for r in sorted(records)]
    scoped = any(s[1] != every[0][1] for s in every)
    named = all(s[2:] == every[0][2:] for s in every)  # the names (or communicators) differ, nothing else

    def text(s):
        parts = [s[0]]
        if scoped:
            parts[0] += " over the world" if s[1] is None else " over the group %s" % list(s[1])
        if named:
            return parts[0]
        if s[2] is not None:
            import numpy as np

            parts.append("shape %s, dtype %s" % (list(s[2]), np.dtype(s[3])))
        if s[4] is not None:
            parts.append("root %s" % s[4])
        if s[5] is not None:
            parts.append("input checksum %r" % (s[5],))
        return ", ".join(parts)

    if any(s[0].startswith(_MAKING) for s in every):
        rule = ("every process of the run takes part in making a group's communicator, members or not: "
                "all make the same group at the same point")
    elif scoped:
        rule = ("a collective over the world is run by every process, one over a group by every member of "
                "that group, in the same order")
    else:
        rule = "every rank must run the same collective with tensors of the same shape and dtype"
    lines = "; ".join("rank %d: %s" % (r, text(records[r])) for r in sorted(records))
    raise CollectiveError("%s: the ranks disagree on the collective (%s); %s" % (what, lines, rule))
