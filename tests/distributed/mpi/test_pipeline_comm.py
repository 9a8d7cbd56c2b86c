"""The pipeline process-group facade over real MPI: barrier, point-to-point, world and bit-group
collectives."""
import numpy as np
import pytest

from pytavlo.distributed.configs import comm
from pytavlo.tensor import QTensor


def t_of(values):
    return QTensor(np.asarray(values, dtype=np.float64))


def data(t):
    return np.asarray(t.data)


@pytest.fixture(scope="module")
def ctrl(world):
    c = comm.get_global_CommController_for_deepspeed()
    assert comm.get_global_CommController_for_deepspeed() is c
    yield c


def test_initialized_and_barrier(ctrl):
    assert comm.is_initialized() is True
    assert comm.get_global_rank() == comm.get_rank() == ctrl.get_rank()
    assert comm.get_world_size() == ctrl.get_size()
    comm.barrier()


def test_cpu_send_recv(ctrl):
    rank, size = comm.get_rank(), comm.get_world_size()
    out = t_of([rank, rank + 0.5])
    inbox = t_of([0.0, 0.0])
    if rank % 2 == 0:
        if rank + 1 < size:
            comm.send(out, rank + 1)
            comm.recv(inbox, rank + 1)
            np.testing.assert_array_equal(data(inbox), [rank + 1, rank + 1.5])
    else:
        comm.recv(inbox, rank - 1)
        comm.send(out, rank - 1)
        np.testing.assert_array_equal(data(inbox), [rank - 1, rank - 0.5])


def test_world_collectives(ctrl):
    rank, size = comm.get_rank(), comm.get_world_size()
    t = t_of([rank, 1.0])
    comm.all_reduce(t)
    np.testing.assert_allclose(data(t), [sum(range(size)), size])
    t = t_of([rank, 1.0])
    comm.all_reduce(t, op="avg")
    np.testing.assert_allclose(data(t), [sum(range(size)) / size, 1.0])
    t = t_of([rank, 1.0])
    comm.reduce(t, size - 1, None)
    want = [sum(range(size)), size] if rank == size - 1 else [rank, 1.0]
    np.testing.assert_allclose(data(t), want)
    t = t_of([rank, rank])
    comm.broadcast(t, size - 1)
    np.testing.assert_array_equal(data(t), [size - 1, size - 1])
    out = t_of([9.0])
    g = comm.all_gather_into_tensor(out, t_of([[rank]]), None)
    np.testing.assert_array_equal(np.asarray(g.data).reshape(-1), np.arange(size))
    np.testing.assert_array_equal(data(out), [9.0])


def bit_groups(size):
    """The world split into two halves, each listed from its highest rank down (group rank 0 is the
    half's last global rank)."""
    half = size // 2
    return [comm.new_group(list(range(half - 1, -1, -1))), comm.new_group(list(range(size - 1, half - 1, -1)))]


def test_bit_group_collectives(ctrl):
    rank, size = comm.get_rank(), comm.get_world_size()
    groups = bit_groups(size)
    mine = groups[0] if rank in groups[0].get_ranks() else groups[1]
    members = sorted(mine.get_ranks())
    assert comm.get_world_size(mine) == len(members)
    assert comm.get_rank(mine) == mine.get_ranks().index(rank)
    # every process walks both groups in the same order; a non-member's tensor is left as it is
    for g in groups:
        member = rank in g.get_ranks()
        t = t_of([rank, 1.0])
        comm.all_reduce(t, group=g)
        want = [sum(g.get_ranks()), g.get_size()] if member else [rank, 1.0]
        np.testing.assert_allclose(data(t), want)

        t = t_of([rank, 1.0])
        comm.all_reduce(t, group=g, op="avg")
        want = [sum(g.get_ranks()) / g.get_size(), 1.0] if member else [rank, 1.0]
        np.testing.assert_allclose(data(t), want)

        # the reduce root is a global rank, as for broadcast: the group's lowest member
        root = min(g.get_ranks())
        t = t_of([rank, 1.0])
        comm.reduce(t, root, g)
        want = [sum(g.get_ranks()), g.get_size()] if rank == root else [rank, 1.0]
        np.testing.assert_allclose(data(t), want)

        t = t_of([rank, rank])
        comm.broadcast(t, root, g)
        want = [root, root] if member else [rank, rank]
        np.testing.assert_array_equal(data(t), want)

        got = comm.all_gather_into_tensor(None, t_of([[rank]]), g)
        if member:
            np.testing.assert_array_equal(np.asarray(got.data).reshape(-1), g.get_ranks())
    assert members == sorted(mine.get_ranks())


def test_unsupported_op_refused_everywhere(ctrl):
    t = t_of([1.0])
    with pytest.raises(ValueError, match="unsupported reduce op"):
        comm.all_reduce(t, group=bit_groups(comm.get_world_size())[0], op=comm.ReduceOp.MAX)
    np.testing.assert_array_equal(data(t), [1.0])
