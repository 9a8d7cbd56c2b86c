"""The data-parallel set-up and the limits of its waits, as child jobs of two ranks under a time limit: a
layer built differently on the ranks is refused on every rank at once, a rank that never builds it ends the
job within PYTAVLO_COLLECTIVE_TIMEOUT naming it, a huge or infinite limit waits without limit (never ending
a correct job at once), a limit under a millisecond is no "no limit", a long wait says so once, and a
collective that one rank ran between its backward pass and the pass's end ends the job instead of pairing
with the others' next one."""
from concurrent.futures import ThreadPoolExecutor

import pytest

from tests.distributed.mpi.child_job import run_job

SCRIPT = """
    import sys
    import time

    import numpy as np
    from pytavlo import _core
    from pytavlo.distributed import CommController, set_comm_check
    from pytavlo.distributed.dp.dp import DataParallelLayer
    from pytavlo.distributed.hastrel import _guard
    from pytavlo.dtype import kfloat64
    from pytavlo.native.autograd import Function
    from pytavlo.nn import Linear, Module
    from pytavlo.tensor import QTensor, to_tensor

    mode = sys.argv[1]
    set_comm_check(len(sys.argv) > 2)
    _guard.WAIT_NOTICE_AFTER = 0.5  # the test's own, instead of a minute
    ctrl = CommController("mpi")
    rank = ctrl.get_rank()
    failing = False


    class Fail(Function):
        @staticmethod
        def forward(ctx, x):
            return _core.Tensor(np.array(x))

        @staticmethod
        def backward(ctx, g):
            if rank == 1 and failing:
                raise KeyError("backward of rank 1")
            return _core.Tensor(np.array(g))


    class Net(Module):
        def __init__(self, fewer=False):
            super().__init__()
            self.a = Linear(4, 3, use_bias=not fewer, dtype=kfloat64)
            self.b = Linear(3, 2, dtype=kfloat64)

        def forward(self, x):
            return self.b(to_tensor(Fail.apply(self.a(x).tanh().data)))


    def attempt(case, call):
        try:
            call()
        except Exception as e:  # noqa: BLE001
            print("%s: rank %d: %s: %s" % (case, rank, type(e).__name__, e), flush=True)
            return
        print("%s: rank %d: passed" % (case, rank), flush=True)


    def step(model, late=0.0):
        model(QTensor(np.full((3, 4), rank + 1.0))).square().sum().backward()
        if rank == 1:
            time.sleep(late)  # the others wait for rank 1 at the end of the pass
        model.finalize_backward()


    if mode == "differ":
        # one parameter fewer on rank 1; then the same layer everywhere, whose step pairs
        attempt("fewer", lambda: DataParallelLayer(ctrl, Net(fewer=rank == 1), "dp", True))
        attempt("options", lambda: DataParallelLayer(ctrl, Net(), "dp", True, 1 << 20 if rank == 1 else 1 << 10))
        attempt("step", lambda: step(DataParallelLayer(ctrl, Net(), "dp", True)))
    elif mode == "absent":
        DataParallelLayer(ctrl, Net(), "dp", True)
        if rank == 1:
            ctrl.barrier()  # never builds the second layer
        else:
            DataParallelLayer(ctrl, Net(), "dp", True)
    elif mode == "limit":
        # a correct step in which rank 1 comes late to the end of the pass
        attempt("step", lambda: step(DataParallelLayer(ctrl, Net(), "dp", True), 1.0))
    elif mode == "last":
        # the backend's own road to the reducer: rank 0 alone finishes a pass of one bucket, whose reduction
        # is the last one of finalize_backward()
        from pytavlo.backends import global_backend as B
        from pytavlo.distributed.dp.utils import init_helper

        net = Net()
        holder = init_helper(object.__new__(type("DP", (), {})), ctrl, net, use_bucket_cpp_allreduce=True)
        if rank == 0:
            out = net(QTensor(np.ones((3, 4)))).square().sum()
            B._prepare_bucket_backward(holder, [out])
            out.backward()
            holder._reducer.finalize_backward()
            print("last: rank 0: passed", flush=True)
        ctrl.barrier()
    elif mode == "stray":
        # rank 1's backward raises; rank 0 broadcasts (alone: it is the root of a short message) before its
        # finalize_backward(), which meets rank 1's end of the failed pass
        model = DataParallelLayer(ctrl, Net(), "dp", True)
        failing = True
        attempt("backward", lambda: model(QTensor(np.ones((3, 4)))).square().sum().backward())
        failing = False
        if rank == 0:
            ctrl.broadcast(QTensor(np.array([100.0])), 0)
        attempt("finalize", model.finalize_backward)
        got = QTensor(np.array([float(rank)]))
        ctrl.broadcast(got, 0)
        print("later: rank %d: %s" % (rank, got.to_numpy().tolist()), flush=True)
"""
SHORT = {"PYTAVLO_COLLECTIVE_TIMEOUT": "2", "PYTAVLO_MPI_EXIT_TIMEOUT": "2", "OMPI_MCA_mpi_yield_when_idle": "1"}
# a correct step under each limit: those beyond what a deadline holds (or none) wait; those under a
# millisecond are one millisecond, never "no limit", so the wait for the late rank gives up
LIMITS = [("1e-4", False), ("0.001", False), ("1e10", True), ("3e10", True), ("1e309", True), ("infinity", True),
          ("none", True), ("30", True)]
BUILT = ("RuntimeError: the processes built a data-parallel layer differently, in %s; every process builds the same "
         "data-parallel layers in the same order, around the same model (the same parameters, shapes and dtypes) "
         "and with the same options")


@pytest.fixture(scope="module")
def jobs(world, tmp_path_factory):
    """Rank 0's finished child jobs, by their arguments, run side by side (each mostly waits)."""
    if world.rank != 0 or world.size != 2:
        return None
    runs = [("differ",), ("differ", "checked"), ("absent",), ("absent", "checked"), ("last",), ("stray",)]
    envs = [SHORT] * len(runs)
    for limit, _ in LIMITS:
        runs.append(("limit", limit))
        envs.append({"PYTAVLO_COLLECTIVE_TIMEOUT": limit, "OMPI_MCA_mpi_yield_when_idle": "1"})
    root = tmp_path_factory.mktemp("jobs")

    def run(k, args, env):
        (root / str(k)).mkdir()
        script_args = [args[0]] + (["checked"] if "checked" in args else [])
        return run_job(root / str(k), SCRIPT, n=2, args=script_args, env=env, timeout=45)

    with ThreadPoolExecutor(4) as pool:
        return dict(zip(runs, pool.map(run, range(len(runs)), runs, envs), strict=True))


@pytest.fixture
def rank0(world):
    if world.size != 2:
        pytest.skip("the child jobs are the same whatever the size of this job")
    return world.rank == 0


@pytest.mark.parametrize("checked", [False, True], ids=["unchecked", "checked"])
def test_a_layer_built_differently_is_refused_on_every_rank(rank0, jobs, checked):
    if not rank0:
        return
    done = jobs[("differ", "checked") if checked else ("differ",)]
    assert done.returncode == 0, done.stderr[-800:]
    lines = done.stdout.splitlines()
    fewer, rule = (BUILT % ("the number of parameters (rank 0: 4, rank 1: 3); the number of trainable parameters "
                            "(rank 0: 4, rank 1: 3); the parameters' and buffers' names, shapes and dtypes (rank 0: "
                            "checksum |")).split("|")
    options = BUILT % "bucket_bytes_cap (rank 0: 1024, rank 1: 1048576)"
    for r in range(2):
        assert any(line.startswith("fewer: rank %d: %s" % (r, fewer)) and line.endswith(rule) for line in lines), \
            done.stdout
        assert "options: rank %d: %s" % (r, options) in lines, done.stdout
        assert "step: rank %d: passed" % r in lines  # nothing was left unpaired


@pytest.mark.parametrize("checked", [False, True], ids=["unchecked", "checked"])
def test_a_rank_that_never_builds_the_layer_ends_the_job_within_the_limit(rank0, jobs, checked):
    if not rank0:
        return
    done = jobs[("absent", "checked") if checked else ("absent",)]
    assert done.returncode not in (0, 124, 137), done.stderr[-800:]
    if checked:  # the agreement check waits within the limit too, naming the collective it waited in
        # the agreement check refuses at once: rank 1 runs a barrier instead
        assert ("the ranks disagree on the collective (rank 0: the building of a data-parallel layer; rank 1: "
                "barrier)") in done.stderr, done.stderr[-800:]
    else:
        assert ("rank 0 raised CollectiveError: a data-parallel layer waited 2 s (PYTAVLO_COLLECTIVE_TIMEOUT) on rank "
                "0, building a data-parallel layer (agreeing on its model and options), for rank(s) [1], which did not "
                "come to it") in done.stderr, done.stderr[-800:]


def test_the_last_reduction_of_finalize_backward_has_a_deadline_and_a_notice(rank0, jobs):
    if not rank0:
        return
    done = jobs[("last",)]
    assert done.returncode not in (0, 124, 137), done.stderr[-800:]
    assert "last: rank 0: passed" not in done.stdout
    assert ("pytavlo: rank 0 has waited 0.5 s for the last gradient reduction of finalize_backward() (at most 2 s, "
            "PYTAVLO_COLLECTIVE_TIMEOUT)") in done.stderr, done.stderr[-800:]
    assert ("rank 0 raised CollectiveError: Reducer: the last gradient reduction of finalize_backward() did not "
            "complete within 2 s (PYTAVLO_COLLECTIVE_TIMEOUT)") in done.stderr, done.stderr[-800:]


@pytest.mark.parametrize("limit, waits", LIMITS, ids=[limit for limit, _ in LIMITS])
def test_each_limit_of_the_collective_deadline(rank0, jobs, limit, waits):
    if not rank0:
        return
    done = jobs[("limit", limit)]
    if waits:
        assert done.returncode == 0, done.stderr[-800:]
        assert sorted(done.stdout.splitlines()) == ["step: rank 0: passed", "step: rank 1: passed"]
        # a wait within a limit says so once when it is long (0.5 s here)
        notice = ("pytavlo: rank 0 has waited 0.5 s for the other ranks, ending the backward pass at "
                  "finalize_backward() (at most 30 s, PYTAVLO_COLLECTIVE_TIMEOUT)")
        assert (notice in done.stderr) is (limit == "30"), done.stderr[-800:]
        assert done.stderr.count("has waited") <= 1
    else:
        assert done.returncode not in (0, 124, 137), done.stderr[-800:]
        assert "waited %g s (PYTAVLO_COLLECTIVE_TIMEOUT)" % float(limit) in done.stderr, done.stderr[-800:]


def test_a_collective_between_a_failed_backward_and_the_end_of_the_pass_ends_the_job(rank0, jobs):
    # rank 0's broadcast completed alone; paired with rank 1's next broadcast, it handed every later one the
    # data of the call before
    if not rank0:
        return
    done = jobs[("stray",)]
    assert done.returncode not in (0, 124, 137), done.stderr[-800:]
    assert "later: rank" not in done.stdout
    assert ("raised CollectiveError: Reducer: the ranks ran different numbers of collectives between the end of their "
            "backward pass (or its failure) and the end of the pass (rank(s) [0]: 1, the last broadcast, then called "
            "finalize_backward(); rank(s) [1]: none, then had its backward pass raise)") in done.stderr, \
        done.stderr[-800:]
