"""A failing rank ends the whole job, and ranks that disagree on a collective are refused on every rank.
The jobs that must end run as child jobs of rank 0 under a time limit."""
import numpy as np
import pytest

from pytavlo.distributed.hastrel import _guard
from pytavlo.distributed.hastrel._guard import CollectiveError
from pytavlo.tensor import QTensor

from tests.distributed.mpi.child_job import run_job, waiting_job

FAULTS = """
    import sys
    import numpy as np
    from pytavlo.distributed import CommController
    from pytavlo.tensor import QTensor

    mode = sys.argv[1]
    if mode == "unmade":
        from mpi4py import MPI

        if MPI.COMM_WORLD.Get_rank() == 1:
            sys.exit(0)  # before making its controller, which the others make
    ctrl = CommController("mpi")
    t = QTensor(np.ones(4))
    ctrl.all_reduce(t, "sum")
    if ctrl.rank == 1:
        if mode == "raise":
            raise RuntimeError("boom on rank one")
        if mode == "exit":
            sys.exit(0)
        if mode == "status":
            sys.exit(3)
    if mode == "lengths":
        t = QTensor(np.ones(4 if ctrl.rank == 0 else 8))
    ctrl.all_reduce(t, "sum")
    if mode == "late" and ctrl.rank == 0:
        import time
        time.sleep(1.0)  # works on alone while the other ranks wait at their end
    print("finished rank", ctrl.rank, flush=True)
"""


# for the jobs in which a rank ends its program while the others wait in a collective they never leave:
# its wait at exit can only time out, so its length only delays the abort the tests look for
LEFT_WAITING = {"PYTAVLO_MPI_EXIT_TIMEOUT": "1"}


# the jobs that end by an abort: the collective limit only bounds the wait for a rank that is slow to make
# its first controller (importing on two busy cores beside the other jobs), so it is far above that time
FAULT_LIMITS = {"PYTAVLO_MPI_EXIT_TIMEOUT": "2", "PYTAVLO_COLLECTIVE_TIMEOUT": "60"}
# the job whose rank 1 never makes its controller: the others give up after the collective limit
UNMADE_LIMITS = {"PYTAVLO_MPI_EXIT_TIMEOUT": "2", "PYTAVLO_COLLECTIVE_TIMEOUT": "15"}
UNMADE_JOB = waiting_job("unmade controller", FAULTS, UNMADE_LIMITS, 15, args=("unmade",), n=2)


@pytest.mark.parametrize("mode, stderr", [
    ("raise", ["RuntimeError: boom on rank one", "rank 1 raised an uncaught RuntimeError"]),
    ("exit", ["rank 1 reached the end of its program, but not every rank did"]),
    ("lengths", ["all_reduce failed on rank 0 (shape [4], dtype float64)"]),
    # the others wait for it within the collective limit, where they waited in their controller for ever
    ("unmade", ["CommController waited 15 s (PYTAVLO_COLLECTIVE_TIMEOUT) on rank 0 for the other ranks to make "
                "their first controller, which they did not"]),
])
def test_a_failing_rank_ends_the_whole_job(world, tmp_path, waiting_jobs, mode, stderr):
    if world.rank != 0:
        return
    if mode == "unmade":  # waits out its limit, beside the other jobs that do
        done = waiting_jobs[UNMADE_JOB]
    else:
        done = run_job(tmp_path, FAULTS, args=[mode], env=FAULT_LIMITS, timeout=120)
    assert done.returncode not in (0, 124, 137), (done.returncode, done.stderr)
    for text in stderr:
        assert text in done.stderr, done.stderr
    assert "finished rank 0" not in done.stdout


def test_a_rank_that_left_early_gives_the_job_its_exit_status(world, tmp_path):
    # the other ranks wait in a collective: the abort at rank 1's exit carries its sys.exit status
    if world.rank != 0:
        return
    done = run_job(tmp_path, FAULTS, args=["status"], env=LEFT_WAITING)
    assert done.returncode == 3, (done.returncode, done.stderr)
    assert "rank 1 reached the end of its program, but not every rank did" in done.stderr
    assert "rank 1 ended its program with exit status 3; aborting the MPI job" in done.stderr


EXITS = """
    import atexit
    import sys
    import time

    mode = sys.argv[1]
    if mode.startswith("mpi4py-first "):
        from mpi4py import MPI  # imported before the package starts MPI: mpi4py finalises it
        mode = mode.split()[1]
    from sys import exit as exit_bound_early
    import numpy as np
    from pytavlo.distributed import CommController
    from pytavlo.tensor import QTensor

    if mode == "stuck":
        atexit.register(time.sleep, 120)  # runs after the wait at exit, which gives up on the others
    ctrl = CommController("mpi")
    if ctrl.rank == 1:  # leaves early, while the others wait in the all-reduce
        if mode in ("sys.exit", "stuck"):
            sys.exit(3)
        if mode == "stuck-late":
            atexit.register(time.sleep, 120)  # registered after the controller: runs before the wait at exit
            sys.exit(3)
        if mode == "thread":
            import threading
            threading.Thread(target=time.sleep, args=(120,)).start()  # no daemon: the interpreter waits for it
        if mode.startswith("Finalize"):  # waited for the others in MPI_Finalize, never reaching the wait at exit
            from mpi4py import MPI
            MPI.Finalize()
            if mode == "Finalize-exit":
                sys.exit(3)
        if mode == "finally":
            try:
                sys.exit(3)
            finally:
                sys.exit(4)
        if mode == "atexit":
            atexit.register(sys.exit, 3)  # ignored by Python: the program ends with 0
        if mode == "raise":
            raise SystemExit(3)
        if mode == "exit":
            exit(3)
        if mode == "bound":
            exit_bound_early(3)
    else:
        ctrl.all_reduce(QTensor(np.ones(4)), "sum")
"""
ENDED = "rank 1 ended its program with exit status %d; aborting the MPI job"
LATE = ("rank 1 reached the end of its program, but not its wait for the other ranks within 1 s "
        "(PYTAVLO_MPI_EXIT_TIMEOUT): a thread that is not a daemon, or an exit handler registered after the "
        "controller, still runs; %s; aborting the MPI job")
FINALIZED = ("rank 1 called MPI.Finalize(), but not every rank reached its end within 1 s (PYTAVLO_MPI_EXIT_TIMEOUT); "
             "MPI is left running, and the job ends with this rank's program")
EXIT_CASES = [  # the longest first, so that the others run beside it
    # an exit handler that never returns: the watchdog ends the job with the status of the exit it saw
    ("stuck", 3, "s of its wait at exit (an exit handler or a finaliser still runs, perhaps waiting in a collective); "
                 "its program ended with sys.exit(3); aborting the MPI job"),
    ("finally", 4, ENDED % 4),
    ("raise", 3, ENDED % 3),
    ("exit", 3, ENDED % 3),
    ("bound", 3, ENDED % 3),
    ("atexit", 1, "rank 1 ended its program with exit status 0 while other ranks never reached their end; the job "
                  "fails with status 1"),
    # a program that ended, but not its process: the watchdog armed at the end of the program ends the job
    ("stuck-late", 3, LATE % "its program ended with sys.exit(3)"),
    ("thread", 1, LATE % "the job fails with status 1"),
    # MPI.Finalize() meets the others first; without them the job ends as at any other early end
    ("Finalize-exit", 3, (FINALIZED, ENDED % 3)),
    ("Finalize", 1, (FINALIZED, "rank 1 ended its program with exit status 0 while other ranks never reached")),
    ("mpi4py-first Finalize-exit", 3, (FINALIZED, "this rank called sys.exit(3); aborting the MPI job")),
    ("mpi4py-first Finalize", 1, (FINALIZED, "no exit call of this rank was seen")),
    # MPI finalised by mpi4py: the abort at the wait carries the exit calls it saw end the program
    ("mpi4py-first finally", 4, "this rank called sys.exit(4); aborting the MPI job"),
    ("mpi4py-first exit", 3, "this rank called exit(3); aborting the MPI job"),
    ("mpi4py-first atexit", 1, "no exit call of this rank was seen"),
]


@pytest.mark.parametrize("mpi4py_first", [False, True], ids=["package-finalises", "mpi4py-finalises"])
def test_the_job_status_is_the_one_the_early_ranks_program_ended_with(world, tmp_path, mpi4py_first):
    if world.size != 2:
        pytest.skip("the child jobs are the same whatever the size of this job")
    if world.rank != 0:
        return
    from concurrent.futures import ThreadPoolExecutor

    cases = [case for case in EXIT_CASES if case[0].startswith("mpi4py-first ") == mpi4py_first]

    def run(k, mode):  # the jobs side by side: each mostly waits
        (tmp_path / str(k)).mkdir()
        return run_job(tmp_path / str(k), EXITS, args=[mode], env=LEFT_WAITING, timeout=50)

    with ThreadPoolExecutor(4) as pool:
        done = list(pool.map(run, range(len(cases)), [mode for mode, _, _ in cases]))
    def differs(status, texts, job):  # texts: one, or several lines of the abort
        return job.returncode != status or any(t not in job.stderr for t in ((texts,) if isinstance(texts, str)
                                                                             else texts))

    wrong = [(mode, job.returncode, job.stderr[-600:]) for (mode, status, texts), job in zip(cases, done, strict=True)
             if differs(status, texts, job)]
    assert not wrong, wrong


ALONE = """
    import threading
    import time
    from pytavlo.distributed import CommController

    ctrl = CommController("mpi")
    threading.Thread(target=time.sleep, args=(4,)).start()  # outlasts the limit of the wait at exit
    print("finished", flush=True)
"""


def test_a_rank_alone_is_not_watched_at_its_end(world, tmp_path):
    # no rank is left waiting for it: a thread that runs on after the program ends is no early end
    if world.rank != 0 or world.size != 2:
        return
    done = run_job(tmp_path, ALONE, n=1, env={"PYTAVLO_MPI_EXIT_TIMEOUT": "2"})
    assert done.returncode == 0, done.stderr[-600:]
    assert done.stdout == "finished\n"


DAEMON_CALLS = """
    import sys
    import threading
    import time
    import numpy as np
    from pytavlo import _core, yomberlin
    from pytavlo.distributed import CommController

    ctrl = CommController("mpi")
    w = ctrl.comm_wrapper
    src, dst = (_core.Tensor(np.full(1 << 12, v, complex), None, -1) for v in (1.0, 0.0))
    t = _core.Tensor(np.ones(1 << 10), None, -1)

    def waits():
        while True:
            yomberlin.NCCLAllReduceAsync(w, t, "sum").wait()

    def exchanges():  # with itself, the one rank of the job
        while True:
            yomberlin.ExchangeHalf(w, src, dst, 0, 0, 1 << 10, 1 << 12)

    started = threading.Barrier(2)

    def run(f):
        started.wait()
        f()

    threading.Thread(target=run, args=({"wait": waits, "exchange": exchanges}[sys.argv[1]],), daemon=True).start()
    started.wait()
    time.sleep(0.2)
    print("ending", flush=True)
"""


def test_a_program_ends_as_it_did_while_a_daemon_thread_waits_on_the_communicator(world, tmp_path):
    # Python ends such a thread where it takes the GIL back after a wait or an exchange: the job ends as
    # its program did, not by an abort
    if world.rank != 0 or world.size != 2:
        return
    from concurrent.futures import ThreadPoolExecutor

    # each call three times: the end of the interpreter meets the thread at other points each time
    runs = [(call, k) for call in ("wait", "exchange") for k in range(3)]

    def run(i):
        folder = tmp_path / str(i)
        folder.mkdir()
        return run_job(folder, DAEMON_CALLS, n=1, args=[runs[i][0]], env={"PYTAVLO_MPI_EXIT_TIMEOUT": "2"})

    with ThreadPoolExecutor(2) as pool:
        for (call, _), done in zip(runs, pool.map(run, range(len(runs))), strict=True):
            assert done.returncode == 0 and done.stdout == "ending\n", (call, done.returncode, done.stderr[-1500:])


EARLY = """
    import sys
    import threading
    import numpy as np
    from pytavlo.distributed import CommController
    from pytavlo.tensor import QTensor


    def main(mode):
        ctrl = CommController("mpi")
        if ctrl.rank == 1:
            if mode == "caught":
                try:
                    sys.exit(3)  # as scripts do around argparse
                except SystemExit:
                    pass
            if mode == "thread":
                worker = threading.Thread(target=sys.exit, args=(3,))
                worker.start()
                worker.join()
            return  # ends early, normally, while the others wait in the all-reduce
        ctrl.all_reduce(QTensor(np.ones(4)), "sum")


    main(sys.argv[1])
"""


@pytest.mark.parametrize("mode", ["caught", "thread"])
def test_a_sys_exit_that_ended_nothing_is_not_the_job_status(world, tmp_path, mode):
    if world.rank != 0:
        return
    done = run_job(tmp_path, EARLY, args=[mode], env=LEFT_WAITING)
    assert done.returncode == 1, (done.returncode, done.stderr)
    assert "rank 1 reached the end of its program, but not every rank did" in done.stderr
    assert "sys.exit" not in done.stderr


def test_a_job_whose_ranks_all_finish_exits_cleanly(world, tmp_path):
    if world.rank != 0:
        return
    done = run_job(tmp_path, FAULTS, args=["late"], env={"PYTAVLO_MPI_EXIT_TIMEOUT": "20"})
    assert done.returncode == 0, done.stderr
    assert sorted(done.stdout.split("\n"))[1:] == ["finished rank 0", "finished rank 1"]


SLOW_EXIT = """
    import atexit
    import time
    from pytavlo.distributed import CommController

    ctrl = CommController("mpi")
    atexit.register(time.sleep, 1)  # registered after the controller: it works before the wait at exit
    print("finished rank %d" % ctrl.rank, flush=True)
"""
# the limit of the wait at exit, and the status of a job whose exit handlers work 1 s: a limit beyond what a
# deadline holds (or an infinite one) waits without limit, one under a millisecond is no "no limit"
EXIT_LIMITS = [("1e-4", 1), ("0.001", 1), ("1e10", 0), ("3e10", 0), ("1e309", 0), ("infinity", 0), ("none", 0)]


def test_each_limit_of_the_wait_at_exit_with_a_slow_exit_handler(world, tmp_path):
    if world.size != 2:
        pytest.skip("the child jobs are the same whatever the size of this job")
    if world.rank != 0:
        return
    from concurrent.futures import ThreadPoolExecutor

    def run(k, limit):
        (tmp_path / str(k)).mkdir()
        return run_job(tmp_path / str(k), SLOW_EXIT, env={"PYTAVLO_MPI_EXIT_TIMEOUT": limit}, timeout=40)

    with ThreadPoolExecutor(4) as pool:
        done = list(pool.map(run, range(len(EXIT_LIMITS)), [limit for limit, _ in EXIT_LIMITS]))
    wrong = []
    for (limit, status), job in zip(EXIT_LIMITS, done, strict=True):
        late = "reached the end of its program, but not its wait for the other ranks within "
        if status:
            late += "%g s (PYTAVLO_MPI_EXIT_TIMEOUT)" % float(limit)
        if job.returncode != status or (late in job.stderr) is not bool(status):
            wrong.append((limit, job.returncode, job.stderr[-600:]))
        elif not status and sorted(job.stdout.split("\n"))[1:] != ["finished rank 0", "finished rank 1"]:
            wrong.append((limit, job.stdout))
    assert not wrong, wrong


@pytest.fixture
def checked():
    _guard.set_comm_check(True)
    yield
    _guard.set_comm_check(False)


def _own(rank, shape, dtype=np.float64):
    return QTensor(np.full(shape, rank + 1.0, dtype=dtype))


@pytest.mark.parametrize("call, message", [
    (lambda w: w.all_reduce(_own(w.rank, (4,) if w.rank == 0 else (8,)), "sum"),
     r"all_reduce\(sum\): the ranks disagree .*rank 0: all_reduce\(sum\), shape \[4\], dtype float64; rank 1: "
     r"all_reduce\(sum\), shape \[8\], dtype float64"),
    (lambda w: w.all_reduce(_own(w.rank, (4,), np.float32 if w.rank == 1 else np.float64), "sum"),
     r"rank 1: all_reduce\(sum\), shape \[4\], dtype float32"),
    (lambda w: w.broadcast(_own(w.rank, (4,) if w.rank == 0 else (8,)), 0), r"broadcast: the ranks disagree"),
    (lambda w: w.all_gather(_own(w.rank, (2, 3) if w.rank == 0 else (3, 3))), r"all_gather: the ranks disagree"),
    (lambda w: w.all_reduce(_own(w.rank, (4,)), "sum" if w.rank else "avg"), r"rank 0: all_reduce\(avg\)"),
    (lambda w: w.reduce(_own(w.rank, (4,)), 0 if w.rank else 1, "sum"), r"root 1"),
    (lambda w: w.all_reduce_group(_own(w.rank, (2,) if w.rank == 0 else (3,)), "sum", (0, 1)),
     r"all_reduce_group\(sum\): the ranks disagree"),
])
def test_the_agreement_check_refuses_on_every_rank(world, checked, call, message):
    if world.rank > 1 and "group" in message:
        call(world)  # not a member: nothing to agree on
        return
    with pytest.raises(CollectiveError, match=message):
        call(world)


# the cases of a script that runs each one and prints its outcome: `odd` runs one call, the others another
RUN_CASES = """
    for name, (one, others) in cases.items():
        try:
            (one if rank == odd else others)()
            print("rank", rank, name, "passed", flush=True)
        except CollectiveError as e:
            print("rank", rank, name, "refused:", e, flush=True)
"""

MISMATCHES = """
    import numpy as np
    from pytavlo.distributed import CollectiveError, CommController, set_comm_check
    from pytavlo.tensor import QTensor

    ctrl = CommController("mpi")
    set_comm_check(True)
    rank = ctrl.rank
    t = QTensor(np.ones(4))
    odd, cases = 0, {  # what rank `odd` runs, what the other ranks run
        "barrier": (ctrl.barrier, lambda: ctrl.all_reduce(t, "sum")),
        # a new group's communicator is made by the whole world, members or not
        "group": (lambda: ctrl.barrier_group((0, 1)), ctrl.barrier),
        "barrier_group": (lambda: ctrl.barrier_group((0, 1)), lambda: ctrl.all_reduce_group(t, "sum", (0, 1))),
    }
""" + RUN_CASES + """
    ctrl.barrier()
    ctrl.all_reduce(t, "sum")
    print("rank", rank, "in step", t.to_numpy().tolist(), flush=True)
"""


def test_the_agreement_check_covers_barriers_and_group_creation(world, tmp_path):
    # without the check on both sides the ranks would wait in different collectives for ever
    if world.rank != 0:
        return
    done = run_job(tmp_path, MISMATCHES, timeout=40)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
    lines = sorted(line for line in done.stdout.splitlines() if line.startswith("rank "))
    want = {
        "barrier": "rank 0: barrier; rank 1: all_reduce(sum), shape [4], dtype float64",
        "group": "rank 0: process group [0, 1]; rank 1: barrier",
        "barrier_group": "rank 0: barrier_group; rank 1: all_reduce_group(sum), shape [4], dtype float64",
    }
    for name, listing in want.items():
        for r in range(2):
            [line] = [x for x in lines if x.startswith("rank %d %s " % (r, name))]
            assert "refused:" in line and "the ranks disagree on the collective (%s)" % listing in line, line
    assert [x for x in lines if "in step" in x] == ["rank %d in step [2.0, 2.0, 2.0, 2.0]" % r for r in range(2)]


CROSSED = """
    import time
    import numpy as np
    from pytavlo.distributed import CollectiveError, CommController, set_comm_check
    from pytavlo.tensor import QTensor

    ctrl = CommController("mpi")
    set_comm_check(True)
    rank, size = ctrl.rank, ctrl.size
    pairs = [(0, 1), (2, 3)][:size // 2]
    for pair in pairs:
        ctrl.barrier_group(pair)  # every process makes each pair's communicator
    t = QTensor(np.ones(4))
    odd, cases = 1, {  # what rank `odd` runs, what the other ranks run
        "barrier": (lambda: ctrl.barrier_group((0, 1)), ctrl.barrier),
        "all_reduce": (lambda: ctrl.all_reduce_group(t, "sum", (0, 1)), lambda: ctrl.all_reduce(t, "sum")),
    }
""" + RUN_CASES + """
    # a right program: each pair's members alone reduce over their pair, the late pair's agreement
    # meeting the records the other pair already sent for the next collective over the world
    u = QTensor(np.full(3, rank + 1.0))
    if rank < 2:
        time.sleep(0.3)
    ctrl.all_reduce_group(u, "sum", pairs[rank // 2])
    ctrl.all_reduce(u, "sum")
    print("rank", rank, "in step", u.to_numpy().tolist(), flush=True)
"""


def test_the_agreement_check_refuses_a_world_collective_against_a_group_one(world, tmp_path):
    # each side agreeing over its own communicator, the two calls would wait for each other for ever
    if world.rank != 0:
        return
    n = world.size
    done = run_job(tmp_path, CROSSED, n=n, timeout=40)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
    lines = done.stdout.splitlines()
    rule = ("a collective over the world is run by every process, one over a group by every member of that group, "
            "in the same order")
    for name, world_call, group_call in [("barrier", "barrier", "barrier_group"),
                                         ("all_reduce", "all_reduce(sum)", "all_reduce_group(sum)")]:
        listing = "; ".join("rank %d: %s" % (r, group_call + " over the group [0, 1]" if r == 1
                                             else world_call + " over the world") for r in range(n))
        for r in range(n):
            [line] = [x for x in lines if x.startswith("rank %d %s " % (r, name))]
            assert line.endswith("refused: %s: the ranks disagree on the collective (%s); %s"
                                 % (group_call if r == 1 else world_call, listing, rule)), line
    total = 6.0 if n == 2 else 20.0
    assert sorted(x for x in lines if "in step" in x) == ["rank %d in step %s" % (r, [total] * 3) for r in range(n)]


def test_disjoint_groups_made_apart_are_refused_with_the_rule(world, checked):
    if world.size != 4:
        pytest.skip("two disjoint pairs need four processes")
    from pytavlo.distributed import CommController

    ctrl = CommController("mpi")  # none of its groups made yet
    pair = (0, 1) if world.rank < 2 else (2, 3)
    listing = "rank 0: process group [0, 1]; rank 1: process group [0, 1]; rank 2: process group [2, 3]; " \
              "rank 3: process group [2, 3]"
    with pytest.raises(CollectiveError) as refused:
        ctrl.barrier_group(pair)  # works unchecked, against the rule
    assert str(refused.value) == (
        "process group %s: the ranks disagree on the collective (%s); every process of the run takes part in "
        "making a group's communicator, members or not: all make the same group at the same point"
        % (list(pair), listing))
    assert ctrl._mpi_groups == {}
    ctrl.destroy()


def test_the_agreement_check_passes_equal_calls_through(world, checked):
    t = _own(world.rank, (3,))
    world.all_reduce(t, "sum")
    np.testing.assert_array_equal(np.asarray(t.data), np.full(3, world.size * (world.size + 1) / 2))


@pytest.mark.parametrize("root", [-1, 99])
def test_a_root_outside_the_world_is_refused(world, root):
    with pytest.raises(ValueError, match="The root value should not be"):
        world.broadcast(_own(world.rank, (2,)), root)


def test_long_buffers_go_in_pieces(world, monkeypatch):
    from pytavlo.distributed.hastrel import _hastrel

    monkeypatch.setattr(_hastrel, "_MAX_COUNT", 3)
    t = QTensor(np.arange(10.0) + world.rank)
    world.all_reduce(t, "sum")
    np.testing.assert_array_equal(np.asarray(t.data), world.size * np.arange(10.0) + sum(range(world.size)))
    t = QTensor(np.arange(10.0) + world.rank)
    world.broadcast(t, world.size - 1)
    np.testing.assert_array_equal(np.asarray(t.data), np.arange(10.0) + world.size - 1)
