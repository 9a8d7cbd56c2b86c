"""The controller's torch road: torch tensors under set_backend("torch") go through torch's distributed
package (gloo over the CPU), started beside the MPI job on the same ranks."""
import os
import socket

import numpy as np
import pytest
from mpi4py import MPI

from tests.distributed.mpi.pairs import exchange, partner

torch = pytest.importorskip("torch")

WORLD = MPI.COMM_WORLD
RANK, P = WORLD.Get_rank(), WORLD.Get_size()


@pytest.fixture(scope="module")
def torch_ctrl():
    import torch.distributed as dist

    from pytavlo.backends import get_backend_name, set_backend

    port = None
    if RANK == 0:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
    port = WORLD.bcast(port, 0)
    saved = {k: os.environ.get(k) for k in ("MASTER_ADDR", "MASTER_PORT", "RANK", "WORLD_SIZE")}
    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port), RANK=str(RANK), WORLD_SIZE=str(P))
    before = get_backend_name()
    set_backend("torch")
    try:
        from pytavlo.distributed import CommController

        yield CommController("gloo", RANK, P)
    finally:
        if dist.is_initialized():
            dist.destroy_process_group()
        set_backend(before)
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def mine(shape=(2, 3), dtype=torch.float64):
    return torch.arange(int(np.prod(shape)), dtype=dtype).reshape(shape) + 10 * RANK


def everyone(shape=(2, 3), dtype=torch.float64):
    return torch.stack([torch.arange(int(np.prod(shape)), dtype=dtype).reshape(shape) + 10 * r for r in range(P)])


@pytest.mark.parametrize("op", ["sum", "avg", "SUM"])
def test_all_reduce_and_reduce(torch_ctrl, op):
    from pytavlo.tensor import QTensor

    t = QTensor(mine())
    torch_ctrl.all_reduce(t, op)
    want = everyone().sum(0) / (P if op == "avg" else 1)
    assert torch.allclose(t.data, want)
    t = QTensor(mine())
    torch_ctrl.reduce(t, P - 1, "sum")
    assert torch.allclose(t.data, everyone().sum(0) if RANK == P - 1 else mine())


def test_broadcast_gathers_and_transfers(torch_ctrl):
    from pytavlo.tensor import QTensor

    t = QTensor(mine())
    torch_ctrl.broadcast(t, P - 1)
    assert torch.equal(t.data, everyone()[P - 1])
    from pytavlo.torch import TorchWrapperBackend

    with pytest.raises(AssertionError):  # the plain all-gather is refused over gloo
        torch_ctrl.all_gather(QTensor(mine()))
    backend = TorchWrapperBackend()
    assert torch.equal(backend.all_gather_to_tensor(QTensor(mine())), everyone())
    assert torch.equal(backend.all_gather_to_tensor(QTensor(torch.tensor(float(RANK)))),
                       torch.arange(P, dtype=torch.float32))  # a 0-d tensor
    assert torch.equal(torch_ctrl.all_gather_batch_first(QTensor(mine())).data,
                       torch.cat(list(everyone()), 1))
    right, left = (RANK + 1) % P, (RANK - 1) % P
    recv = QTensor(torch.zeros(4, dtype=torch.float64))
    torch_ctrl.send_recv(QTensor(torch.full((4,), float(RANK), dtype=torch.float64)), right, recv, left)
    assert recv.data.tolist() == [float(left)] * 4


@pytest.mark.parametrize("dtype", [torch.int64, torch.int32, torch.int8])
def test_integer_averages_are_the_sums_divided_toward_zero(torch_ctrl, dtype):
    # as on the MPI road; torch's own average of integers fails after the sum, leaving it in the tensor
    from pytavlo.tensor import QTensor

    def of(r):
        return torch.tensor([7 * (r % 2), -7 * (r % 2), -1 if r == 0 else 0, 20 + r, -20 - r], dtype=dtype)

    total = sum(of(r).to(torch.int64) for r in range(P))
    want = torch.div(total, P, rounding_mode="trunc").to(dtype)
    t = QTensor(of(RANK))
    torch_ctrl.all_reduce(t, "avg")
    assert torch.equal(t.data, want)
    t = QTensor(of(RANK))
    torch_ctrl.reduce(t, P - 1, "avg")
    assert torch.equal(t.data, want if RANK == P - 1 else of(RANK))


@pytest.mark.parametrize("shape", [(), (3,), (2, 3), (2, 3, 2)])
def test_the_batch_first_gather_has_the_mpi_roads_layout(torch_ctrl, shape):
    # [size] for a 0-d tensor, the blocks one after another for [n], side by side for [b, e], and
    # [b, size, ...] beyond
    from pytavlo.tensor import QTensor

    stacked = everyone(shape)
    if len(shape) <= 1:
        want = stacked.reshape(-1)
    elif len(shape) == 2:
        want = torch.cat(list(stacked), 1)
    else:
        want = stacked.transpose(0, 1)
    assert torch.equal(torch_ctrl.all_gather_batch_first(QTensor(mine(shape))).data, want)


def test_model_level_collectives_agree_on_torch_models(torch_ctrl):
    # the models' agreement takes the torch road too: equal models are reduced and broadcast, one of
    # another shape on the last rank is refused on every rank before anything is sent
    from pytavlo.distributed.hastrel._guard import CollectiveError
    from pytavlo.tensor import QTensor

    class Model:
        def __init__(self, shape):
            self.state = {"w": QTensor(mine(shape)), "b": QTensor(mine((3,)))}

        def state_dict(self):
            return self.state

    same = Model((2, 3))
    torch_ctrl.param_allreduce(same)
    assert torch.equal(same.state["w"].data, everyone().mean(0))
    torch_ctrl.broadcast_model_params(same, P - 1)
    assert torch.equal(same.state["w"].data, everyone().mean(0))
    other = Model((3, 2) if RANK == P - 1 else (2, 3))
    for call in (torch_ctrl.param_allreduce, torch_ctrl.broadcast_model_params):
        with pytest.raises(CollectiveError, match=r"entry 0 differs on rank\(s\) \[%d\]" % (P - 1)):
            call(other)
        assert torch.equal(other.state["w"].data, mine((3, 2) if RANK == P - 1 else (2, 3)))


# (sent shape, sent dtype, buffer shape, buffer dtype): torch's transports put a shorter message into
# the start of a longer buffer, and float32 values into a float64 buffer, and report success
MISFITS = [((2, 3), torch.float64, (3, 3), torch.float64), ((2, 3), torch.float32, (2, 3), torch.float64),
           ((3, 3), torch.float64, (2, 3), torch.float64), ((3,), torch.float64, (6,), torch.float32)]


@pytest.mark.parametrize("road", ["send/recv", "send_recv"])
@pytest.mark.parametrize("sent_shape, sent_dtype, shape, dtype", MISFITS)
def test_a_message_that_does_not_fill_the_buffer_is_refused(torch_ctrl, road, sent_shape, sent_dtype, shape, dtype):
    from pytavlo.tensor import QTensor

    if P % 2:
        pytest.skip("pairs of processes")
    other = partner(RANK)
    sent = QTensor(torch.arange(int(np.prod(sent_shape)), dtype=sent_dtype).reshape(sent_shape) + 1)
    box = QTensor(torch.full(shape, -7.0, dtype=dtype))
    nbytes = int(np.prod(sent_shape)) * sent.data.element_size()
    message = r"the message from process %d holds %d bytes of %s, the buffer \[%s\] \(%s\)" % (
        other, nbytes, str(sent_dtype)[6:], ", ".join(map(str, shape)), str(dtype)[6:])
    with pytest.raises(ValueError, match=message):
        exchange(torch_ctrl, road, sent, box, RANK)
    assert torch.equal(box.data, torch.full(shape, -7.0, dtype=dtype))  # left as it was
    # the refused message was taken off the line: the next one between the pair arrives whole
    got = QTensor(torch.zeros(2, dtype=torch.float64))
    exchange(torch_ctrl, road, QTensor(torch.tensor([RANK, 0.5], dtype=torch.float64)), got, RANK)
    assert got.data.tolist() == [other, 0.5]


# each call that writes its tensor in place, and the ranks it writes (the others keep their values)
IN_PLACE = {
    "all_reduce": (lambda c, b: c.all_reduce(b, "sum"), "all"),
    "all_reduce avg": (lambda c, b: c.all_reduce(b, "avg"), "all"),
    "reduce": (lambda c, b: c.reduce(b, 0, "sum"), "root"),
    "broadcast": (lambda c, b: c.broadcast(b, 0), "others"),
    "send_recv": (lambda c, b: exchange(c, "send_recv", _five(), b, RANK), "all"),
    "send/recv": (lambda c, b: exchange(c, "send/recv", _five(), b, RANK), "all"),
}


def _five():
    from pytavlo.tensor import QTensor

    return QTensor(torch.full((2, 3), 5.0, dtype=torch.float64))


@pytest.mark.parametrize("name", IN_PLACE)
def test_a_tensor_that_a_backward_still_needs_is_refused_there_once_a_collective_wrote_it(torch_ctrl, name):
    # torch's collectives and receives write the tensor without moving its write counter: the backward
    # took the new values for the old ones (a weight gradient of the sum where that of the own values is
    # right), where torch's own in-place writes are refused there; a rank not written keeps its gradient
    from pytavlo.tensor import QTensor

    call, written = IN_PLACE[name]
    if name.startswith("send") and P % 2:
        pytest.skip("pairs of processes")
    w = torch.ones(2, 3, dtype=torch.float64, requires_grad=True)
    buf = torch.full((2, 3), RANK + 1.0, dtype=torch.float64)
    y = (w * buf).sum()
    call(torch_ctrl, QTensor(buf))
    if {"all": True, "root": RANK == 0, "others": RANK != 0}[written]:
        with pytest.raises(RuntimeError, match="modified by an inplace operation"):
            y.backward()
    else:
        y.backward()
        assert torch.equal(w.grad, torch.full((2, 3), RANK + 1.0, dtype=torch.float64))
