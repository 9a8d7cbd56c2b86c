"""Process groups over real MPI: group collectives on both roads, the native communicator's split and
group forms, asynchronous work handles and the bucketing reducer."""
import datetime
import re
import time

import numpy as np
import pytest

from pytavlo import _core, yomberlin
from pytavlo.distributed.hastrel import _hastrel
from pytavlo.tensor import QTensor

from tests.distributed.mpi import gpu_flagged
from tests.distributed.mpi.child_job import waiting_job
from tests.distributed.mpi.test_collectives import DTYPES, stacked, values


def first_two(world):
    return world.split_groups([[1, 0]])[0]  # group rank 0 is world rank 1


@pytest.mark.parametrize("dtype", DTYPES)
def test_cpu_group_collectives(world, dtype):
    group = first_two(world)
    member = world.rank in group
    t = QTensor(values(world.rank, dtype))
    world.all_reduce_group(t, "avg", group)
    pair = np.stack([values(0, dtype), values(1, dtype)])
    want = (pair.sum(0) / 2).astype(dtype) if member else values(world.rank, dtype)
    np.testing.assert_allclose(np.asarray(t.data), want, rtol=1e-6)

    t = QTensor(values(world.rank, dtype))
    world.reduce_group(t, 1, "sum", group)  # group rank 1 is world rank 0
    want = pair.sum(0) if world.rank == 0 else values(world.rank, dtype)
    np.testing.assert_allclose(np.asarray(t.data), want, rtol=1e-6)

    t = QTensor(values(world.rank, dtype))
    world.broadcast_group(t, 0, group)
    np.testing.assert_array_equal(np.asarray(t.data), values(1, dtype) if member else values(world.rank, dtype))

    g = world.all_gather_group(QTensor(values(world.rank, dtype)), group)
    bf = world.all_gather_batch_first_group(QTensor(values(world.rank, dtype)), group)
    if member:
        order = np.stack([values(1, dtype), values(0, dtype)])
        np.testing.assert_array_equal(np.asarray(g.data), order)
        np.testing.assert_array_equal(np.asarray(bf.data), order.transpose(1, 0, 2).reshape(2, -1))
    else:
        assert g is None and bf is None
    world.barrier_group(list(group))


def test_group_errors_are_raised_on_the_members_only(world):
    group = first_two(world)
    t = QTensor(values(world.rank, np.float64))
    if world.rank in group:
        with pytest.raises(ValueError, match="The group root value should not be greater than 1, but get 2."):
            world.reduce_group(t, 2, "sum", group)
        with pytest.raises(ValueError, match="The group root value should not be greater than 1, but get 2."):
            world.broadcast_group(t, 2, group)
    else:
        assert world.reduce_group(t, 2, "sum", group) is None
    np.testing.assert_array_equal(np.asarray(t.data), values(world.rank, np.float64))


def test_group_communicators_are_made_once_and_freed(world):
    from pytavlo.distributed import CommController

    ctrl = CommController("mpi")
    group = (0, 1)
    first = _hastrel.SingleCommGroup(ctrl, group, False)()
    assert _hastrel.SingleCommGroup(ctrl, list(group), False)() is first
    assert (first == _hastrel.mpi_null) == (world.rank not in group)
    if world.rank in group:
        assert first.Get_size() == 2 and first.Get_rank() == world.rank
    ctrl.destroy()
    assert ctrl._mpi_groups == {}
    if world.rank in group:
        assert first == _hastrel.mpi_null  # Free() nulls the handle


UNMADE_GROUP = """
    from pytavlo.distributed import CommController

    ctrl = CommController("mpi")
    if ctrl.rank == ctrl.size - 1:
        ctrl.barrier()  # never makes the group's communicator (a member with two ranks, else an outsider)
    else:
        ctrl.barrier_group([0, 1])
    print("rank", ctrl.rank, "went on", flush=True)
"""


UNMADE_SECONDS = 15  # far above the time a rank that is only slow on two busy cores falls behind
UNMADE_JOB = waiting_job("unmade group", UNMADE_GROUP, {
    "PYTAVLO_COLLECTIVE_TIMEOUT": str(UNMADE_SECONDS), "PYTAVLO_MPI_EXIT_TIMEOUT": str(UNMADE_SECONDS),
    "OMPI_MCA_mpi_yield_when_idle": "1"}, UNMADE_SECONDS)


def test_a_group_that_one_rank_never_makes_ends_the_job_within_the_limit(world, waiting_jobs):
    # every process of the world makes a group's communicator, members or not: the others waited for the
    # missing one for ever
    if world.rank != 0:
        return
    seconds = UNMADE_SECONDS
    done = waiting_jobs[UNMADE_JOB]
    text = (r"rank \d raised CollectiveError: making the communicator of the process group \[0, 1\] waited %d s "
            r"\(PYTAVLO_COLLECTIVE_TIMEOUT\) on rank \d for the other ranks, which did not come to it: every process "
            r"of the world makes a group's communicator at its first use, member or not" % seconds)
    assert done.returncode not in (0, 124, 137) and re.search(text, done.stderr), (done.returncode, done.stdout,
                                                                                  done.stderr[-1500:])
    assert "went on" not in done.stdout


def test_all_reduce_subcomm(world):
    sub = _hastrel.comm.Split(world.rank % 2, world.rank)
    try:
        t = QTensor(np.array([float(world.rank)]))
        world.all_reduce_subcomm(t, "avg", sub)
        mine = [r for r in range(world.size) if r % 2 == world.rank % 2]
        assert t.data.item() == pytest.approx(np.mean(mine))
    finally:
        sub.Free()


def test_split_groups_and_nccl_group_tables(world):
    from pytavlo.distributed import CommController

    ctrl = CommController("mpi")
    assert ctrl.split_groups([[0, 1], (1, 0)]) == [(0, 1), (1, 0)]
    with pytest.raises(ValueError, match=r"but is actually \[\(0, 1\)\]\."):
        ctrl._nccl_split_group([(0, 1)])
    with pytest.raises(ValueError, match=r"all processes it starts, get \[\[0, 1\], \[0, %d\]\]\." % world.size):
        ctrl._nccl_split_group([[0, 1], [0, world.size]])
    assert ctrl.nccl_split_groups == [] and ctrl.nccl_groups_dict == {}
    groups = ctrl._nccl_split_group([[0, 1], [1, 0]])
    assert groups == [(0, 1), (1, 0)] and ctrl._nccl_split_group([[0, 1]]) is groups
    child = ctrl.nccl_groups_dict[(0, 1)]
    member = world.rank in (0, 1)
    assert (ctrl.nccl_color_groups_dict[(0, 1)] == -1) == (not member)
    assert (child.rank, child.size) == ((world.rank, 2) if member else (-1, 0))
    ctrl.destroy()
    assert ctrl.nccl_groups_dict == {} and ctrl.nccl_split_groups == [] and (0, 1) in ctrl.nccl_color_groups_dict
    assert child.comm_wrapper is None
    ctrl.destroy()


def test_a_failed_split_registers_nothing(world, monkeypatch):
    from pytavlo.distributed import CommController

    ctrl = CommController("mpi")

    def refuse(self, src, color):
        raise RuntimeError("split refused")

    monkeypatch.setattr(_hastrel._CommController, "_ncclCommSplit", refuse)
    with pytest.raises(RuntimeError, match="split refused"):
        ctrl._nccl_group_create([0, 1])
    assert ctrl.nccl_split_groups == [] and ctrl.nccl_color_groups_dict == {} and ctrl.nccl_groups_dict == {}
    monkeypatch.undo()
    assert ctrl._nccl_group_create([0, 1]) == [(0, 1)]
    ctrl.destroy()


# ---- the native communicator ---------------------------------------------------------------------

@pytest.fixture
def native(world):
    c = yomberlin.NCCLCommunicator("mpi")
    yomberlin.NCCLCommInitRank(c)
    yield c
    yomberlin.NCCLCommDestroy(c)
    yomberlin.NCCLCommDestroy(c)


@pytest.mark.parametrize("dtype", DTYPES)
def test_native_world_collectives(native, world, dtype):
    n, r = world.size, world.rank
    assert (yomberlin.getRank(native), yomberlin.getSize(native)) == (r, n)
    t = _core.Tensor(values(r, dtype))
    yomberlin.setNCClCommSendData(native, t)
    assert yomberlin.getNCCLCommSendData(native) is t
    yomberlin.NCCLAllReduce(native, "avg")
    np.testing.assert_allclose(np.asarray(t), (stacked(n, dtype).sum(0) / n).astype(dtype), rtol=1e-6)
    t = _core.Tensor(values(r, dtype))
    yomberlin.setNCClCommSendData(native, t)
    yomberlin.NCCLReduce(native, n - 1, "sum")
    np.testing.assert_allclose(np.asarray(t), stacked(n, dtype).sum(0) if r == n - 1 else values(r, dtype), rtol=1e-6)
    yomberlin.NCCLBroadcast(native, 0)
    np.testing.assert_allclose(np.asarray(t),
                               values(0, dtype) if r else stacked(n, dtype).sum(0) * 0 + values(0, dtype))
    recv = _core.Tensor(np.zeros((n, 2, 3), dtype))
    yomberlin.setNCClCommSendData(native, _core.Tensor(values(r, dtype)))
    yomberlin.NCCLAllGather(native, recv)
    np.testing.assert_array_equal(np.asarray(recv), stacked(n, dtype))
    with pytest.raises(ValueError, match="receive tensor holds"):
        yomberlin.NCCLAllGather(native, _core.Tensor(np.zeros(3, dtype)))
    with pytest.raises(ValueError, match="unsupported reduction"):
        yomberlin.NCCLAllReduce(native, "max")
    with pytest.raises(ValueError, match="out of range"):
        yomberlin.NCCLBroadcast(native, n)


def test_native_point_to_point_and_async(native, world):
    n, r = world.size, world.rank
    right, left = (r + 1) % n, (r - 1) % n
    got = _core.Tensor(np.zeros(4))
    yomberlin.NCCLSendRecv(native, _core.Tensor(np.full(4, float(r))), right, got, left)
    np.testing.assert_array_equal(np.asarray(got), np.full(4, float(left)))
    recv_work = yomberlin.NCCLRecvAsync(native, got, left)
    send_work = yomberlin.NCCLSendAsync(native, _core.Tensor(np.full(4, 10.0 + r)), right)
    assert send_work.wait() is True and recv_work.wait(datetime.timedelta(seconds=30)) is True
    np.testing.assert_array_equal(np.asarray(got), np.full(4, 10.0 + left))
    t = _core.Tensor(np.array([r + 1.0, 1j]))
    work = yomberlin.NCCLAllReduceAsync(native, t, "avg")
    assert isinstance(work, yomberlin.WorkNCCL) and work.wait(30.0) and work.is_completed()
    with pytest.raises(TypeError, match="timeout must be a datetime.timedelta or a float"):
        work.wait(2)
    # a negative or NaN limit says neither "no limit" nor "give up at once": refused, the work still in flight
    work = yomberlin.NCCLAllReduceAsync(native, _core.Tensor(np.array([1.0])), "sum")
    for limit in (-1.0, -1e-4, float("nan"), -float("inf"), datetime.timedelta(seconds=-1),
                  datetime.timedelta(microseconds=-1)):
        with pytest.raises(ValueError, match=r"wait\(\): timeout must be 0 \(no limit\) or a positive number of s"):
            work.wait(limit)
    assert work.wait() is True
    # a limit under a millisecond is one millisecond, never "no limit": rank 0 gives up while the others sleep
    for limit in (1e-4, 0.001, datetime.timedelta(microseconds=100)):
        if r != 0:
            time.sleep(0.3)
        work = yomberlin.NCCLAllReduceAsync(native, _core.Tensor(np.array([1.0])), "sum")
        if r == 0:
            assert work.wait(limit) is False
        assert work.wait() is True
    # one beyond what a deadline holds, or infinite, waits without limit (it never ends at once)
    for limit in (1e10, 3e10, 1e309, float("inf"), datetime.timedelta.max):
        if r == 0:
            time.sleep(0.05)
        one = _core.Tensor(np.array([1.0]))
        assert yomberlin.NCCLAllReduceAsync(native, one, "sum").wait(limit) is True
        assert one.item() == n
    np.testing.assert_allclose(np.asarray(t), [(n + 1) / 2, 1j])
    out = _core.Tensor(np.zeros((n, 2)))
    yomberlin.NCCLAllGatherAsync(native, out, _core.Tensor(np.array([r, -r], float))).wait()
    np.testing.assert_array_equal(np.asarray(out), [[q, -q] for q in range(n)])
    b = _core.Tensor(np.array([float(r)]))
    yomberlin.NCCLBroadcastAsync(native, b, n - 1).wait()
    yomberlin.NCCLReduceAsync(native, b, 0, "sum").wait()
    assert b.item() == (n * (n - 1) if r == 0 else n - 1)


def test_native_split_and_group_forms(native, world):
    r = world.rank
    color = 7 if r % 2 == 0 else (-1 if r == 1 else 9)
    child = yomberlin.NCCLCommunicator("mpi")
    yomberlin.NCCLCommSplit(child, native, color)
    t = _core.Tensor(np.array([float(r)]))
    yomberlin.setNCClCommSendData(child, t)
    yomberlin.NCCLAllReduceGroup(child, "sum", color)
    evens = [q for q in range(world.size) if q % 2 == 0]
    odds = [q for q in range(world.size) if q % 2 == 1 and q != 1]
    if color == -1:
        assert (yomberlin.getRank(child), yomberlin.getSize(child)) == (-1, 0) and t.item() == 1.0
    else:
        mine = evens if color == 7 else odds
        assert yomberlin.getSize(child) == len(mine) and t.item() == sum(mine)
    with pytest.raises(ValueError, match="differs from the colour"):
        yomberlin.NCCLAllReduceGroup(child, "sum", 3)
    yomberlin.NCCLCommDestroy(child)
    with pytest.raises(RuntimeError, match="destroyed"):
        yomberlin.NCCLAllReduceGroup(child, "sum", color)


# ---- the GPU roads of the controller, through the test-only NCCL-shaped binding ---------------------

@pytest.fixture
def gpu_roads(world, monkeypatch):
    binding = gpu_flagged.NcclShapedBinding()
    monkeypatch.setattr(_hastrel, "yomberlin", binding)
    monkeypatch.setattr(_hastrel, "_zeros", gpu_flagged.gpu_zeros)
    monkeypatch.setattr(_hastrel, "_empty", gpu_flagged.gpu_empty)
    check_gpu = _hastrel._CommController._check_tensor_gpu

    def check_flagged(self, t):
        if isinstance(t, _core.Tensor):
            return None  # the core tensors of flagged tensors: host memory standing for GPU memory
        return check_gpu(self, t)

    monkeypatch.setattr(_hastrel._CommController, "_check_tensor_gpu", check_flagged)
    from pytavlo.distributed import CommController

    ctrl = CommController("nccl")
    yield ctrl, binding
    ctrl.destroy()


def test_gpu_world_roads(gpu_roads):
    ctrl, binding = gpu_roads
    n, r = ctrl.size, ctrl.rank
    t = gpu_flagged.gpu(values(r, np.complex64))
    ctrl.all_reduce(t, "AVG")
    np.testing.assert_allclose(np.asarray(t.data), stacked(n, np.complex64).mean(0), rtol=1e-6)
    assert ("NCCLAllReduce", "AVG") in binding.calls  # passed on unchanged
    t = gpu_flagged.gpu(values(r, np.float64))
    ctrl.reduce(t, 0, "sum")
    ctrl.broadcast(t, 0)
    np.testing.assert_array_equal(np.asarray(t.data), stacked(n, np.float64).sum(0))
    for shape in [(3,), (4, 3), (4, 3, 5)]:
        g = ctrl.all_gather(gpu_flagged.gpu(values(r, np.float32, shape)))
        np.testing.assert_array_equal(np.asarray(g.data), stacked(n, np.float32, shape))
        bf = ctrl.all_gather_batch_first(gpu_flagged.gpu(values(r, np.float32, shape)))
        cpu = ctrl.all_gather_batch_first(QTensor(values(r, np.float32, shape)))
        assert bf.shape == cpu.shape  # one layout on both roads
        np.testing.assert_array_equal(np.asarray(bf.data), np.asarray(cpu.data))
    got = gpu_flagged.gpu(np.zeros(2))
    ctrl.send_recv(gpu_flagged.gpu(np.full(2, float(r))), (r + 1) % n, got, (r - 1) % n)
    assert np.asarray(got.data)[0] == (r - 1) % n
    ctrl.barrier()
    with pytest.raises(ValueError, match="located on the gpu"):
        ctrl._nccl_all_gather_impl(QTensor(np.zeros(1)), 2, False)


def test_gpu_group_roads(gpu_roads):
    ctrl, binding = gpu_roads
    r = ctrl.rank
    group = (0, 1)
    member = r in group
    t = gpu_flagged.gpu(np.array([r + 1.0, 2.0]))
    ctrl.all_reduce_group(t, "sum", group)
    np.testing.assert_array_equal(np.asarray(t.data), [3.0, 4.0] if member else [r + 1.0, 2.0])
    t = gpu_flagged.gpu(np.array([float(r)]))
    ctrl.broadcast_group(t, 1, group)
    assert t.data.item() == (1.0 if member else float(r))
    g = ctrl.all_gather_group(gpu_flagged.gpu(np.array([float(r)] * 3)), group)
    if member:
        np.testing.assert_array_equal(np.asarray(g.data), [[0.0] * 3, [1.0] * 3])
    ctrl.barrier_group([0, 1])
    assert list(ctrl.nccl_groups_dict) == [group]
    work = ctrl.nccl_async_all_reduce(gpu_flagged.gpu(np.ones(2)), "sum", group=[0, 1], async_op=True)
    assert isinstance(work, yomberlin.WorkNCCL) and work.wait()
    with pytest.raises(ValueError, match="needs a contiguous tensor"):
        ctrl.nccl_async_all_reduce(QTensor(np.ones((2, 2))).transpose((1, 0)), async_op=True)
    with pytest.raises(AssertionError):
        ctrl._ncclAllreduceAsync(QTensor(np.ones((2, 2))).transpose((1, 0)).data, "sum")
    with pytest.raises(TypeError, match=r"_ncclAllreduce\(\) takes exactly 2 positional arguments \(1 given\)"):
        ctrl._ncclAllreduce()
    with pytest.raises(TypeError, match=r"_ncclCommInit\(\) takes exactly 1 positional argument \(2 given\)"):
        ctrl._ncclCommInit(1)


# ---- the bucketing reducer ---------------------------------------------------------------------------

class Holder:
    """The least a wrapped model offers the data-parallel set-up: its parameters."""

    def __init__(self, params):
        self.params = params

    def parameters(self):
        return list(self.params)


def test_bucketed_gradients_are_summed_over_the_processes(world):
    from pytavlo.backends import global_backend as B
    from pytavlo.distributed.dp.utils import init_helper

    r = world.rank
    params = [QTensor(np.ones(300, np.float32), requires_grad=True), QTensor([1.0], requires_grad=True),
              QTensor(np.ones((2, 5), np.float64), requires_grad=True), QTensor([2.0], requires_grad=True)]
    w = init_helper(object.__new__(type("DP", (), {})), world, Holder(params), use_bucket_cpp_allreduce=True,
                    first_bucket_bytes_cap=1204, bucket_bytes_cap=4)
    scale = float(r + 1)
    for _ in range(2):  # two iterations: the reducer is re-armed by prepare_for_backward
        for p in params:
            p.zero_grad()
        out = (B.sums(params[0] * scale) + B.sums(params[1] * 2.0) + B.sums(params[2] * scale).astype(params[0].dtype)
               + B.sums(params[3] * 0.0))
        B._prepare_bucket_backward(w, [out])
        out.backward()
        B._finalize_bucket_backward(w)
        total = sum(q + 1.0 for q in range(world.size))
        np.testing.assert_array_equal(params[0].grad.getdata(), np.full(300, total))
        np.testing.assert_array_equal(params[1].grad.getdata(), [2.0 * world.size])
        np.testing.assert_array_equal(params[2].grad.getdata(), np.full((2, 5), total))
    # params[3] takes no part in the loss: without find_unused_parameters the reducer says so
    B._prepare_bucket_backward(w, [out])
    out = B.sums(params[0] * 1.0)
    out.backward()
    with pytest.raises(RuntimeError, match="parameters 1, 2, 3 received no gradient"):
        B._finalize_bucket_backward(w)
    lenient = init_helper(object.__new__(type("DP", (), {})), world, Holder(params[:2]), use_bucket_cpp_allreduce=True,
                          find_unused_parameters=True)
    for p in params[:2]:
        p.zero_grad()
    B._prepare_bucket_backward(lenient, [])
    B.sums(params[0] * 1.0).backward()
    B._finalize_bucket_backward(lenient)
    np.testing.assert_array_equal(params[0].grad.getdata(), np.full(300, float(world.size)))
    np.testing.assert_array_equal(params[1].grad.getdata(), [0.0])


def test_gpu_all_reduce_subcomm_finds_the_group_by_sorted_ranks(gpu_roads):
    ctrl, _ = gpu_roads
    r = ctrl.rank
    ctrl._nccl_split_group([[1, 0]])  # keyed (1, 0): a sub-communicator of ranks 0 and 1 does not find it
    sub = _hastrel.comm.Split(0 if r < 2 else 1, r)
    try:
        t = gpu_flagged.gpu(np.array([float(r)]))
        mine = sorted(q for q in range(ctrl.size) if (q < 2) == (r < 2))
        with pytest.raises(RuntimeError, match=r"NCCL group for ranks \[%s\] not found" % ", ".join(map(str, mine))):
            ctrl.all_reduce_subcomm(t, "sum", sub)
        ctrl._nccl_split_group([mine])
        ctrl.all_reduce_subcomm(t, "sum", sub)
        assert t.data.item() == sum(mine)
    finally:
        sub.Free()
