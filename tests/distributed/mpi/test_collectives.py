"""World collectives, transfers and the model-level reductions of the controller, over real MPI."""
import re

import numpy as np
import pytest

from pytavlo import _core
from pytavlo.distributed.hastrel import _hastrel
from pytavlo.tensor import QTensor
from tests.distributed.mpi.child_job import waiting_job
from tests.distributed.mpi.pairs import exchange, partner

DTYPES = [np.float32, np.float64, np.complex64, np.complex128, np.int64]


def values(rank, dtype, shape=(2, 3)):
    base = np.arange(int(np.prod(shape))).reshape(shape) + 10 * rank
    if np.issubdtype(dtype, np.complexfloating):
        base = base + 1j * (rank + 1)
    return np.asarray(base, dtype=dtype)


def stacked(size, dtype, shape=(2, 3)):
    return np.stack([values(r, dtype, shape) for r in range(size)])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("op", ["sum", "avg", "SUM"])
@pytest.mark.parametrize("core", [False, True])
def test_all_reduce_equals_the_single_process_result(world, dtype, op, core):
    t = QTensor(values(world.rank, dtype))
    arg = t.data if core else t
    assert world.all_reduce(arg, op) is None
    want = stacked(world.size, dtype).sum(0)
    if op == "avg":
        want = (want / world.size).astype(dtype)
    np.testing.assert_allclose(np.asarray(t.data), want, rtol=1e-6)
    assert np.asarray(t.data).dtype == dtype


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("op", ["sum", "avg"])
def test_reduce_writes_the_root_only(world, dtype, op):
    root = world.size - 1
    t = QTensor(values(world.rank, dtype))
    world.reduce(t, root, op)
    want = stacked(world.size, dtype).sum(0)
    if op == "avg":
        want = (want / world.size).astype(dtype)
    np.testing.assert_allclose(np.asarray(t.data), want if world.rank == root else values(world.rank, dtype),
                               rtol=1e-6)
    with pytest.raises(ValueError, match="The root value should not be greater than %d, but get %d." %
                       (world.size - 1, world.size)):
        world.reduce(t, world.size)


def exact_mean(columns, dtype):
    """The sums of the ranks' integer values divided by their count, truncated toward zero, in Python integers."""
    sums = [sum(int(v) for v in column) for column in zip(*columns, strict=True)]
    n = len(columns)
    return np.array([s // n if s >= 0 else -(-s // n) for s in sums], dtype=dtype)


@pytest.mark.parametrize("call", ["all_reduce", "all_reduce checked", "reduce", "all_reduce_group"])
@pytest.mark.parametrize("dtype", [np.int64, np.int8])
def test_integer_averages_are_the_exact_quotients_truncated_toward_zero(world, monkeypatch, call, dtype):
    # beyond 2**53 a quotient taken in floating point loses its last digits; negative ones round toward zero
    big = 2 ** 60 if dtype == np.int64 else 20
    every = [np.array([big + 1 + r, -big - 3 - r, 7 * (r % 2), -7 * (r % 2), -1 if r == 0 else 0], dtype=dtype)
             for r in range(world.size)]
    want = exact_mean(every, dtype)
    if call == "all_reduce checked":
        monkeypatch.setattr(_hastrel._guard, "_check", True)
    t = QTensor(every[world.rank].copy())
    if call == "reduce":
        world.reduce(t, 0, "avg")
        want = want if world.rank == 0 else every[world.rank]
    elif call == "all_reduce_group":
        world.all_reduce_group(t, "avg", world.split_groups([list(range(world.size))])[0])
    else:
        world.all_reduce(t, "avg")
    np.testing.assert_array_equal(np.asarray(t.data), want)


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.int32, np.int64, np.float32, np.complex128])
def test_the_average_step_divides_by_counts_of_processes_no_element_type_holds(dtype):
    # the division after the sum, on its own: jobs of 128 to 2**31 - 1 processes do not run here
    from pytavlo import yomberlin

    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        sums = np.array([s for s in sorted({info.min, info.min + 1, -129, -7, -1, 0, 1, 7, 129, 300, info.max - 1,
                                            info.max}) if info.min <= s <= info.max], dtype=dtype)
    else:
        sums = np.array([-3.5, -1.0, 0.0, 1.0, 250.25, 1e30], dtype=dtype) * (1 - 2j if dtype == np.complex128 else 1)
    for by in (1, 2, 3, 127, 128, 200, 255, 256, 257, 1000, 2 ** 31 - 1):
        t = _core.Tensor(sums.copy(), None, -1)
        yomberlin._divide_in_place(t, by)
        if np.issubdtype(dtype, np.integer):
            want = np.array([int(s) // by if s >= 0 else -(-int(s) // by) for s in sums], dtype=dtype)
        else:
            d = sums.real.dtype.type(by)  # each part divided by the count, as the sum's real type holds it
            want = sums / d if dtype == np.float32 else sums.real / d + 1j * (sums.imag / d)
        np.testing.assert_array_equal(np.asarray(t), want, err_msg="divided by %d" % by)


@pytest.mark.parametrize("method, args", [("all_reduce", ()), ("reduce", (0,)), ("all_reduce_group", (None,))])
def test_an_unknown_reduction_raises_before_anything_is_exchanged(world, method, args):
    t = QTensor(values(world.rank, np.float64))
    with pytest.raises(ValueError, match="unsupported reduction 'max'"):
        if method == "reduce":
            world.reduce(t, 0, "max")
        elif method == "all_reduce":
            world.all_reduce(t, "max")
        else:
            world.all_reduce_group(t, "max", None)
    np.testing.assert_array_equal(np.asarray(t.data), values(world.rank, np.float64))


@pytest.mark.parametrize("dtype", DTYPES + [np.bool_])
def test_broadcast_from_the_last_rank(world, dtype):
    root = world.size - 1
    t = QTensor(values(world.rank, dtype))
    assert world.broadcast(t, root) is None
    np.testing.assert_array_equal(np.asarray(t.data), values(root, dtype))
    with pytest.raises(ValueError, match="The root value should not be greater than"):
        world.broadcast(t, world.size)


def test_non_contiguous_tensors_receive_their_results(world):
    base = QTensor(np.arange(12.0).reshape(3, 4) + world.rank)
    view = base.transpose((1, 0))
    assert not view.data.is_contiguous()
    world.all_reduce(view, "sum")
    want = sum(np.arange(12.0).reshape(3, 4).T + r for r in range(world.size))
    np.testing.assert_array_equal(np.asarray(view.data.detach()), want)
    np.testing.assert_array_equal(np.asarray(base.data), want.T)  # a view: the base holds it too
    other = QTensor(np.arange(12.0).reshape(3, 4) + world.rank).transpose((1, 0))
    world.broadcast(other, 0)
    np.testing.assert_array_equal(np.asarray(_core.tavlo.autograd.contiguous(other.data)),
                                  np.arange(12.0).reshape(3, 4).T)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(3,), (4, 3), (4, 3, 5)])
def test_all_gathers_in_both_layouts(world, dtype, shape):
    n = world.size
    x = QTensor(values(world.rank, dtype, shape))
    before = np.asarray(x.data).copy()
    g = world.all_gather(x)
    np.testing.assert_array_equal(np.asarray(g.data), stacked(n, dtype, shape))
    bf = world.all_gather_batch_first(x)
    every = stacked(n, dtype, shape)
    if len(shape) == 1:
        want = every.reshape(-1)
    elif len(shape) == 2:
        want = every.transpose(1, 0, 2).reshape(shape[0], -1)
    else:
        want = np.moveaxis(every, 0, 1)
    assert bf.shape == list(want.shape)
    np.testing.assert_array_equal(np.asarray(bf.data), want)
    np.testing.assert_array_equal(np.asarray(x.data), before)


def test_send_recv_around_a_ring(world):
    n, r = world.size, world.rank
    right, left = (r + 1) % n, (r - 1) % n
    got = QTensor(np.zeros(3))
    if r % 2 == 0:
        world.send(QTensor(np.full(3, float(r))), right)
        world.recv(got, left)
    else:
        world.recv(got, left)
        world.send(QTensor(np.full(3, float(r))), right)
    np.testing.assert_array_equal(np.asarray(got.data), np.full(3, float(left)))
    got2 = QTensor(np.zeros(2, np.int64))
    assert world.send_recv(QTensor(np.array([r, r], np.int64)), right, got2, left) is None
    np.testing.assert_array_equal(np.asarray(got2.data), [left, left])
    with pytest.raises(ValueError, match="The destination process number should not exceed"):
        world.send(QTensor(np.zeros(1)), n)
    with pytest.raises(ValueError, match="The source process number should not exceed"):
        world.recv(QTensor(np.zeros(1)), n)
    with pytest.raises(AssertionError, match="recv_buffer must be contiguous"):
        world.send_recv(QTensor(np.zeros(2)), right, QTensor(np.zeros((2, 2))).transpose((1, 0)), left)


# (sent shape, sent dtype, buffer shape, buffer dtype): messages that do not fill the buffer exactly.
# MPI puts a shorter message into the start of a longer buffer and reports success, which left the
# rest of the buffer with its old values (a last micro-batch of fewer rows than the buffer), and reads
# the bytes of float32 or int64 values as float64 ones
MISFITS = [((2, 3), np.float64, (3, 3), np.float64), ((2, 3), np.float32, (2, 3), np.float64),
           ((3, 3), np.float64, (2, 3), np.float64), ((2, 3), np.float64, (2, 3), np.float32),
           ((2, 3), np.int64, (2, 3), np.float64), ((3,), np.complex128, (6,), np.float64)]


@pytest.mark.parametrize("road", ["send/recv", "send_recv"])
@pytest.mark.parametrize("sent_shape, sent_dtype, shape, dtype", MISFITS)
def test_a_message_that_does_not_fill_the_buffer_is_refused(world, road, sent_shape, sent_dtype, shape, dtype):
    if world.size % 2:
        pytest.skip("pairs of processes")
    r, other = world.rank, partner(world.rank)
    sent = QTensor(np.arange(np.prod(sent_shape), dtype=sent_dtype).reshape(sent_shape) + 1)
    box = QTensor(np.full(shape, -7, dtype=dtype))
    message = r"the message from process %d holds %d bytes of %s, the buffer \[%s\] \(%s\) %d" % (
        other, sent.to_numpy().nbytes, np.dtype(sent_dtype).name, ", ".join(map(str, shape)), np.dtype(dtype).name,
        box.to_numpy().nbytes)
    with pytest.raises(ValueError, match=message):
        exchange(world, road, sent, box, r)
    np.testing.assert_array_equal(box.to_numpy(), np.full(shape, -7, dtype=dtype))  # left as it was
    # the refused message was taken off the line: the next one between the pair arrives whole
    got = QTensor(np.zeros(2))
    exchange(world, road, QTensor(np.array([r, 0.5])), got, r)
    np.testing.assert_array_equal(got.to_numpy(), [other, 0.5])


@pytest.mark.parametrize("peer, kind, message", [
    (-1, ValueError, "process number should not exceed %d or be negative, but get -1"),
    (-2, ValueError, "process number should not exceed %d or be negative, but get -2"),
    (1.0, TypeError, "process number must be an integer, but get 1.0"),
    (True, TypeError, "process number must be an integer, but get True"),
])
def test_peers_that_name_no_process_are_refused(world, peer, kind, message):
    # MPI takes -1 as any source and -2 as no process (a transfer that moves nothing and succeeds)
    if world.size < 2:
        pytest.skip("transfers need two processes")
    if "%d" in message:
        message = message % (world.size - 1)
    other = (world.rank + 1) % world.size
    box = QTensor(np.zeros(2))
    for call in (lambda: world.send(QTensor(np.ones(2)), peer), lambda: world.recv(box, peer),
                 lambda: world.send_recv(QTensor(np.ones(2)), peer, box, other),
                 lambda: world.send_recv(QTensor(np.ones(2)), other, box, peer)):
        with pytest.raises(kind, match=message):
            call()
    np.testing.assert_array_equal(box.to_numpy(), [0.0, 0.0])


@pytest.mark.parametrize("road", ["send/recv", "send_recv"])
def test_a_received_tensor_that_a_backward_still_needs_is_refused_there(world, road):
    # a stage that receives the next micro-batch into the buffer the previous one's graph still holds:
    # the backward took the new values for the old ones (a weight gradient of the wrong micro-batch),
    # where the framework's own in-place writes are refused there
    from pytavlo.dtype import kfloat64
    from pytavlo.nn import Linear

    if world.size % 2:
        pytest.skip("pairs of processes")
    lin = Linear(3, 2, dtype=kfloat64)
    buf = QTensor(np.ones((2, 3)))
    y = lin(buf)
    exchange(world, road, QTensor(np.full((2, 3), 5.0)), buf, world.rank)
    np.testing.assert_array_equal(buf.to_numpy(), np.full((2, 3), 5.0))
    with pytest.raises(RuntimeError, match="modified by an in-place operation"):
        y.sum().backward()


# each collective that writes in place, and the ranks it writes (the others keep their values)
IN_PLACE = {
    "all_reduce": (lambda w, b, g: w.all_reduce(b, "sum"), "all"),
    "all_reduce avg": (lambda w, b, g: w.all_reduce(b, "avg"), "all"),
    "all_reduce core": (lambda w, b, g: w.all_reduce(b.data, "sum"), "all"),
    "reduce": (lambda w, b, g: w.reduce(b, 0, "sum"), "root"),
    "broadcast": (lambda w, b, g: w.broadcast(b, 0), "others"),
    "all_reduce_group": (lambda w, b, g: w.all_reduce_group(b, "sum", g), "all"),
    "reduce_group": (lambda w, b, g: w.reduce_group(b, 0, "sum", g), "root"),
    "broadcast_group": (lambda w, b, g: w.broadcast_group(b, 0, g), "others"),
    "all_reduce_subcomm": (lambda w, b, g: w.all_reduce_subcomm(b, "sum", _hastrel.comm), "all"),
}


@pytest.mark.parametrize("name", IN_PLACE)
def test_a_tensor_that_a_backward_still_needs_is_refused_there_once_a_collective_wrote_it(world, name):
    # a tensor saved for the backward, then reduced or broadcast in place: the backward took the new
    # values for the old ones (weight gradients of the sum where those of the own values are right),
    # where the framework's own in-place writes are refused there; a rank that was not written keeps
    # its gradient
    from pytavlo.dtype import kfloat64
    from pytavlo.nn import Linear

    call, written = IN_PLACE[name]
    group = world.split_groups([list(range(world.size))])[0]
    lin = Linear(3, 2, dtype=kfloat64)
    buf = QTensor(np.full((2, 3), world.rank + 1.0))
    y = lin(buf)
    call(world, buf, group)
    if {"all": True, "root": world.rank == 0, "others": world.rank != 0}[written]:
        with pytest.raises(RuntimeError, match="modified by an in-place operation"):
            y.sum().backward()
    else:
        y.sum().backward()
        np.testing.assert_array_equal(lin.weights.grad.to_numpy(), np.full((2, 3), 2.0 * (world.rank + 1)))


# each process of a pair waits for the other: both receive first, or both send a message beyond the
# transport's eager size (which waits for its receiver), or both exchange with a process that waits elsewhere
CROSSED = """
    import sys

    import numpy as np
    from pytavlo.distributed import CommController
    from pytavlo.tensor import QTensor

    ctrl = CommController("mpi")
    partner = ctrl.rank ^ 1
    big = QTensor(np.ones(1 << 18))
    if sys.argv[1] == "recv":
        ctrl.recv(QTensor(np.zeros(3)), partner)
    elif sys.argv[1] == "send":
        ctrl.send(big, partner)
    else:
        ctrl.send_recv(big, partner, QTensor(np.zeros(1 << 18)), partner) if ctrl.rank == 0 else ctrl.barrier()
    print("rank", ctrl.rank, "went on", flush=True)
"""
CROSSED_SECONDS = 15  # far above the time a rank that is only slow on two busy cores falls behind
CROSSED_JOBS = {mode: waiting_job("crossed " + mode, CROSSED, {
    "PYTAVLO_COLLECTIVE_TIMEOUT": str(CROSSED_SECONDS), "PYTAVLO_MPI_EXIT_TIMEOUT": str(CROSSED_SECONDS),
    "OMPI_MCA_mpi_yield_when_idle": "1"}, CROSSED_SECONDS, args=(mode,), n=2) for mode in ("recv", "send", "send_recv")}


@pytest.mark.parametrize("mode, what", [("recv", "recv from"), ("send", "send to"), ("send_recv", "send_recv from")])
def test_a_transfer_whose_partner_never_comes_ends_the_job_within_the_limit(world, waiting_jobs, mode, what):
    # they waited for ever, without a word
    if world.rank != 0:
        return
    done = waiting_jobs[CROSSED_JOBS[mode]]
    text = (r"rank \d raised CollectiveError: %s process \d waited %d s \(PYTAVLO_COLLECTIVE_TIMEOUT\) on rank \d: "
            r"the other process did not take part" % (what, CROSSED_SECONDS))
    assert done.returncode not in (0, 124, 137) and re.search(text, done.stderr), (done.returncode, done.stdout,
                                                                                  done.stderr[-1500:])
    assert "went on" not in done.stdout


def test_send_recv_with_sub_communicator_ranks(world):
    sub = _hastrel.comm.Split(world.rank % 2, world.rank)
    try:
        m, k = sub.Get_size(), sub.Get_rank()
        got = QTensor(np.zeros(1))
        world.send_recv(QTensor(np.array([float(world.rank)])), (k + 1) % m, got, (k - 1) % m, subcomm=sub)
        peers = sub.allgather(world.rank)
        assert got.data.item() == peers[(k - 1) % m]
    finally:
        sub.Free()


def test_model_level_reductions(world):
    from pytavlo.nn.module import Module
    from pytavlo.nn.parameter import Parameter
    from pytavlo.utils.initializer import zeros

    class Net(Module):
        def __init__(self):
            super().__init__()
            self.w = Parameter(shape=(2,), initializer=zeros)

    from pytavlo.tensor import no_grad

    net = Net()
    with no_grad():
        net.w.data.add_(float(world.rank))
    world.broadcast_model_params(net, world.size - 1)
    np.testing.assert_array_equal(np.asarray(net.w.data), [world.size - 1.0] * 2)
    acc = QTensor(np.array([float(world.rank)]))
    assert world.acc_allreduce(acc) is acc
    assert acc.data.item() == pytest.approx((world.size - 1) / 2)


def test_environment_queries_agree_with_mpi(world):
    from mpi4py import MPI

    assert (world.get_rank(), world.get_size()) == (MPI.COMM_WORLD.Get_rank(), MPI.COMM_WORLD.Get_size())
    assert _hastrel.get_size() == _hastrel.get_world_size() == world.size
    assert _hastrel.get_local_rank() == world.localrank
    hashes = _hastrel._allgather_host_name()
    assert len(hashes) == world.size and len(set(hashes.tolist())) == 1
    assert _hastrel.is_available() and _hastrel.is_initialized()
    assert world.get_device_num() == 0
    world.barrier()


def test_destroy_twice_and_the_initialised_flag(world):
    from pytavlo.distributed import CommController

    extra = CommController("mpi")
    assert extra.get_cpp_communicator() is not None
    extra.destroy()
    assert extra.get_cpp_communicator() is None
    extra.destroy()
    del extra
    assert _hastrel.is_initialized()  # the session's controller is still alive


def test_rank_and_world_size_given_to_an_mpi_controller_must_be_the_launchs(world):
    from pytavlo.distributed import CommController

    # every rank gets a wrong value in the refused rows, so every rank refuses before any collective
    for rank, size in [((world.rank + 1) % world.size, None), (None, world.size + 1),
                       (world.rank, world.size * 2), (0.0 + world.rank, None), (True, None)]:
        with pytest.raises(ValueError, match="disagrees with the MPI launch"):
            CommController("mpi", rank, size)
    for rank, size in [(world.rank, world.size), (np.int64(world.rank), None), (None, np.int32(world.size))]:
        ctrl = CommController("mpi", rank, size)
        assert (ctrl.rank, ctrl.size) == (world.rank, world.size)
        ctrl.destroy()
    world.barrier()
