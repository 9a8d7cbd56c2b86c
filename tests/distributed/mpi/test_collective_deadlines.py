"""A data-parallel pass that went wrong on one rank, followed by whatever the program runs next: the job ends
within PYTAVLO_COLLECTIVE_TIMEOUT with a message naming the ranks, or the pass is refused on every rank; it
never waits for ever, nor goes on with a wrong gradient. Each case is a child job of this job's size."""
from concurrent.futures import ThreadPoolExecutor

import pytest

from tests.distributed.mpi.child_job import run_job

STEP = """
    import sys

    if sys.argv[1] == "reducer:serialized":  # the reductions as MPI's nonblocking ones, without the reducing thread
        import mpi4py

        mpi4py.rc.thread_level = "serialized"
    import numpy as np
    from pytavlo import _core
    from pytavlo.distributed import CommController, set_comm_check
    from pytavlo.distributed.dp.dp import DataParallelLayer
    from pytavlo.dtype import kfloat64
    from pytavlo.native.autograd import Function
    from pytavlo.nn import Linear, Module
    from pytavlo.tensor import QTensor, to_tensor

    ctrl = CommController("mpi")
    rank = ctrl.get_rank()
    failure = None  # the error of rank 1's backward


    class Fail(Function):
        @staticmethod
        def forward(ctx, x):
            return _core.Tensor(np.array(x))

        @staticmethod
        def backward(ctx, g):
            if rank == 1 and failure is not None:
                raise failure("backward of rank 1")
            return _core.Tensor(np.array(g))


    class Net(Module):
        # small buckets: b's gradients are on their way when the backward raises before a's
        def __init__(self):
            super().__init__()
            self.a = Linear(4, 64, dtype=kfloat64)
            self.b = Linear(64, 2, dtype=kfloat64)

        def forward(self, x):
            return self.b(to_tensor(Fail.apply(self.a(x).tanh().data)))


    def layer(road):
        net = Net()
        if road == "per-parameter":
            return net, DataParallelLayer(ctrl, net, "dp")
        return net, DataParallelLayer(ctrl, net, "dp", True, 1 << 10, 1 << 10, True, road == "views")


    def attempt(case, call):
        # as a training loop that logs an error and goes on
        try:
            call()
        except BaseException as e:  # noqa: BLE001
            print("%s: rank %d: %s: %s" % (case, rank, type(e).__name__, e), flush=True)
            return
        print("%s: rank %d: passed" % (case, rank), flush=True)


    x = QTensor(np.full((3, 4), rank + 1.0))
    loss = QTensor(np.ones(1 << 17))  # beyond the transport's eager size: a broadcast's root waits too
    then = {"all_reduce": lambda: ctrl.all_reduce(loss, "sum"), "barrier": ctrl.barrier,
            "broadcast": lambda: ctrl.broadcast(loss, 0)}
    mode = sys.argv[1]
    if mode.startswith("reducer"):
        # the backend's own road to the reducer, without the wrapper's exchanges: rank 0 alone runs a pass whose
        # first buckets are reduced during backward, then readies the next, which waits for those reductions
        from pytavlo.backends import global_backend as B
        from pytavlo.distributed.dp.utils import init_helper

        net = Net()
        holder = init_helper(object.__new__(type("DP", (), {})), ctrl, net, use_bucket_cpp_allreduce=True,
                             first_bucket_bytes_cap=64, bucket_bytes_cap=64)
        if rank == 0:
            out = net(x).square().sum()
            B._prepare_bucket_backward(holder, [out])
            out.backward()
            B._prepare_bucket_backward(holder, [out])
            print("reducer: rank 0: passed", flush=True)
        ctrl.barrier()
    elif mode == "refusals":
        # the others' next forward meets the end of rank 1's failed pass
        failure = KeyError
        net, model = layer("copies")
        attempt("forward-backward", lambda: model(x).square().sum().backward())
        failure = None
        attempt("forward-next", lambda: model(x))
        attempt("forward-finalize", model.finalize_backward)
        # rank 1 calls the inner model, refused, and goes on to finalize_backward() as the others do
        net, model = layer("views")
        model(x).square().sum().backward()
        model.finalize_backward()
        attempt("bypass-backward", lambda: (net if rank == 1 else model)(x).square().sum().backward())
        attempt("bypass-finalize", model.finalize_backward)
        # rank 1, without a pass to finish, ends it with the others, who ran a step (closed), or a step and
        # a forward (mixed): its zeros complete their reductions in flight, its gradients stay, and the next
        # step pairs with theirs again
        for case in ("closed", "mixed"):
            net, model = layer("views")
            model(x).square().sum().backward()
            model.finalize_backward()
            before = [p.grad.to_numpy().copy() for p in net.parameters()]
            if rank != 1:
                model(x).square().sum().backward()
                if case == "mixed":
                    attempt(case + "-end", lambda: model(x))
            if rank == 1 or case == "closed":
                attempt(case + "-end", model.finalize_backward)
            if rank == 1:
                kept = all((p.grad.to_numpy() == b).all() for p, b in zip(net.parameters(), before))
                print("%s-kept: rank 1: %s" % (case, kept), flush=True)
            net.zero_grad()
            model(QTensor(np.ones((3, 4)))).square().sum().backward()
            attempt(case + "-next", model.finalize_backward)
            total = sum(float(p.grad.to_numpy().sum()) for p in net.parameters())
            same = QTensor(np.array([total, -total]))
            ctrl.all_reduce(same, "avg")  # equal on every rank: the average of +-total is total itself
            print("%s-same: rank %d: %s" % (case, rank, bool(np.isclose(same.to_numpy()[0], total))), flush=True)
    else:
        road, failure, after = mode.split(":")
        failure = {"KeyError": KeyError, "KeyboardInterrupt": KeyboardInterrupt}[failure]
        set_comm_check(len(sys.argv) > 2)
        net, model = layer(road)
        attempt("backward", lambda: model(x).square().sum().backward())
        attempt(after, then[after])
        attempt("finalize", model.finalize_backward)
"""
# The limits of the waits and of the wait at exit: far above the time by which a rank that is only slow (still
# importing, or descheduled while the jobs side by side share two busy cores) falls behind the others, so that
# only the waits that cannot end give up. The ranks left waiting yield their core, so that the jobs side by side
# start quickly on a small machine.
SECONDS = 15
LIMIT = {"PYTAVLO_COLLECTIVE_TIMEOUT": str(SECONDS), "PYTAVLO_MPI_EXIT_TIMEOUT": str(SECONDS),
         "OMPI_MCA_mpi_yield_when_idle": "1"}
WAITED = ("raised CollectiveError: a data-parallel layer waited %d s (PYTAVLO_COLLECTIVE_TIMEOUT) on rank %%d, %%s, "
          "for rank(s) %%s, which did not come to it: they run another collective, still compute, or left the run "
          "(PYTAVLO_COMM_CHECK=1 names the collective each runs)" % SECONDS)
REDUCTIONS = ("rank 0 raised CollectiveError: Reducer: the gradient reductions launched in this backward pass did not "
              "complete within %d s (PYTAVLO_COLLECTIVE_TIMEOUT)" % SECONDS)
RAISED = "ending a backward pass that raised"
AVERAGING = "averaging the gradients once a backward pass was over (one all-reduce per parameter)"
# the child jobs that end by a wait that gave up: (road, failure, next collective)
GIVE_UP = [("views", "KeyError", "all_reduce"), ("copies", "KeyboardInterrupt", "barrier"),
           ("copies", "KeyError", "broadcast"), ("per-parameter", "KeyError", "all_reduce"),
           ("reducer", "multiple", ""), ("reducer", "serialized", "")]
CHECKED = ("views:KeyError:all_reduce", "checked")


def _others(size):
    return [0] + list(range(2, size))


@pytest.fixture(scope="module")
def jobs(world, tmp_path_factory):
    """Rank 0's finished child jobs of this job's size, by their arguments: run side by side (each mostly
    waits), once for the tests of the module."""
    if world.rank != 0:
        return None
    runs = [(":".join(case).rstrip(":"),) for case in GIVE_UP] + [CHECKED, ("refusals",)]
    root = tmp_path_factory.mktemp("jobs")

    def run(k, args):
        (root / str(k)).mkdir()
        # the job's own limit: its start on busy cores, a wait and the wait at exit, with room to spare
        return run_job(root / str(k), STEP, n=world.size, args=list(args), env=LIMIT, timeout=4 * SECONDS + 60)

    with ThreadPoolExecutor(4) as pool:
        return dict(zip(runs, pool.map(run, range(len(runs)), runs), strict=True))


def test_a_one_rank_failure_then_another_collective_ends_the_job_within_the_limit(world, jobs):
    # rank 1's backward raises and its pass's end waits for the others, who run another collective: without a
    # limit the job waited for ever (the exit guard never fired: no rank had reached its end)
    if world.rank != 0:
        return
    others = _others(world.size)
    texts = [["rank 1 " + WAITED % (1, RAISED, others)]] * 3 + [
        # the per-parameter road: the others' reductions at the end of their backward wait for rank 1 (the first
        # of them to give up ends the job)
        ["rank %d %s" % (r, WAITED % (r, AVERAGING, [1])) for r in others],
        # the reducer's wait for reductions that no other rank launched, with the reducing thread and without
        [REDUCTIONS], [REDUCTIONS]]
    wrong = []
    for case, text in zip(GIVE_UP, texts, strict=True):
        job = jobs[(":".join(case).rstrip(":"),)]
        if (job.returncode in (0, 124, 137) or not any(t in job.stderr for t in text)
                or "finalize: rank 0: passed" in job.stdout or "reducer: rank 0: passed" in job.stdout):
            wrong.append((case, job.returncode, job.stdout[-400:], job.stderr[-800:]))
    assert not wrong, wrong


def test_with_the_agreement_check_the_end_of_a_pass_meeting_another_collective_is_refused_everywhere(world, jobs):
    if world.rank != 0:
        return
    size, done = world.size, jobs[CHECKED]
    disagree = ("the ranks disagree on the collective (%s); every rank must run the same collective with tensors of "
                "the same shape and dtype" % "; ".join(
                    "rank %d: %s" % (r, "the end of a data-parallel backward pass" if r == 1 else
                                     "all_reduce(sum), shape [131072], dtype float64") for r in range(size)))
    lines = done.stdout.splitlines()
    assert "backward: rank 1: CollectiveError: the end of a data-parallel backward pass: " + disagree in lines
    for r in _others(size):
        assert "all_reduce: rank %d: CollectiveError: all_reduce(sum): %s" % (r, disagree) in lines
    # rank 1 goes on to an all-reduce that the others, gone on, never run: their wait at exit ends the job
    assert done.returncode not in (0, 124, 137), done.stderr[-800:]
    assert "finalize: rank 0: passed" not in lines


def test_a_one_rank_failure_met_by_the_others_end_of_the_pass_is_refused_on_every_rank(world, jobs):
    # the next forward after rank 1's backward raised, and a forward that bypassed the layer on rank 1 only,
    # caught there: the bypass left no pass to end on rank 1, whose next pass paired with the others' old one;
    # a rank without a pass to finish raised in the reducer while the others waited for it in their last
    # reduction, or left theirs in flight, to pair with its next pass
    if world.rank != 0:
        return
    size, done = world.size, jobs[("refusals",)]
    assert done.returncode == 0, done.stderr[-800:]
    lines = set(done.stdout.splitlines())
    others = _others(size)
    forward = ("RuntimeError: Reducer: the processes ended the backward pass at different calls: rank(s) %s ran a "
               "forward under gradient recording between backward() and finalize_backward(); rank(s) [1] had its "
               "backward pass raise; " % others)
    bypass = ("RuntimeError: Reducer: the processes ended the backward pass at different calls: rank(s) %s called "
              "finalize_backward(); rank(s) [1] had its backward pass raise; a backward pass that raised on some "
              "processes only leaves the others' step without their gradients: recover from it on every process "
              "alike, or let the error end the job; the pass was finished on every process (its averages are in the "
              "gradients)" % others)
    no_pass = ("RuntimeError: Reducer: finalize_backward() has no backward pass to finish on rank(s) %s" % others)
    for r in range(size):
        case = "forward-backward" if r == 1 else "forward-next"
        assert any(line.startswith("%s: rank %d: %s" % (case, r, forward)) for line in lines), done.stdout
        assert any(line.startswith("forward-finalize: rank %d: %s" % (r, no_pass)) for line in lines), done.stdout
        assert "bypass-finalize: rank %d: %s" % (r, bypass) in lines, done.stdout
    assert any(line.startswith("bypass-backward: rank 1: RuntimeError: Reducer: the gradient of parameter")
               for line in lines), done.stdout
    assert "forward-backward: rank 0: passed" in lines
    zeros = ("; rank(s) [1], which had none, took part in it with zeros (so that the reductions the others launched "
             "complete) and kept their gradients")
    ends = {"closed": "RuntimeError: Reducer: finalize_backward() has no backward pass to finish on rank(s) [1]: ",
            "mixed": "RuntimeError: Reducer: the processes ended the backward pass at different calls: rank(s) %s ran "
                     "a forward under gradient recording between backward() and finalize_backward(); rank(s) [1] "
                     "called finalize_backward(); " % others}
    for case, start in ends.items():
        for r in range(size):
            assert any(line.startswith("%s-end: rank %d: %s" % (case, r, start)) and line.endswith(zeros)
                       for line in lines), done.stdout
            assert {"%s-next: rank %d: passed" % (case, r), "%s-same: rank %d: True" % (case, r)} <= lines
        assert "%s-kept: rank 1: True" % case in lines
    # the others' backward passes, rank 1's forward and the steps after the closed and mixed ends
    assert sum(line.endswith(": passed") for line in lines) == 2 * len(others) + 1 + 2 * size
