"""Bit groups of two processes under MPI: the group-scoped machine, the communication wrapper over an
MPI communicator and over a process group, and the group-scoped adjoint layer against the
single-process machine."""
import time

import numpy as np
import pytest
from mpi4py import MPI

from pytavlo.distributed.configs import comm
from pytavlo.distributed.hybrid.astrovane import Astrovane, HybridPellance, _HybridCommWrapper
from pytavlo.distributed.qubits_reorder import DistPellanceAdjoint, trendlow, vimberlow
from pytavlo.dtype import kcomplex64
from pytavlo.nn import Module
from pytavlo.qnn.vqc import Corvane
from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
from pytavlo.tensor import QTensor

from .random_circuit import N, Circuit

WORLD = MPI.COMM_WORLD
RANK, P = WORLD.Get_rank(), WORLD.Get_size()
GROUP = RANK // 2          # bit groups {0, 1} and, on 4 ranks, {2, 3}
BIT_RANK = RANK % 2


@pytest.fixture(scope="module")
def sub():
    c = WORLD.Split(GROUP, RANK)
    yield c
    c.Free()


def test_astrovane_layout_and_restored_functions():
    size_fn, rank_fn = vimberlow.get_size, vimberlow.get_rank
    qm = Astrovane(N, 2, BIT_RANK, "adjoint")
    assert (qm.world_size, qm.rank, qm.log_world_size, qm.local_qubit) == (2, BIT_RANK, 1, N - 1)
    assert (vimberlow.get_size(), vimberlow.get_rank()) == (P, RANK)
    assert Astrovane(N, 1, 0).world_size == 1
    with pytest.raises(AssertionError, match="The number of launched processes must be a power of 2, but get 3"):
        Astrovane(N, 3, 0)
    for bad in (-1, 2, 1.0):
        with pytest.raises(ValueError, match="bit_rank must be one of 0 .. bit_size - 1 = 1, got"):
            Astrovane(N, 2, bad)
    assert Astrovane(N, 2, np.int64(BIT_RANK)).rank == BIT_RANK
    assert (vimberlow.get_size, vimberlow.get_rank) == (size_fn, rank_fn)


def wrappers(sub):
    pair = [2 * GROUP + 1, 2 * GROUP]  # group rank 0 is the pair's higher global rank
    return [("mpi", _HybridCommWrapper(sub), BIT_RANK),
            ("group", _HybridCommWrapper(comm.new_group(pair)), pair.index(RANK))]


@pytest.mark.parametrize("kind", ["mpi", "group"])
def test_wrapper_scoped_to_the_group(sub, kind):
    _, w, me = next(x for x in wrappers(sub) if x[0] == kind)
    assert (w.get_size(), w.get_rank()) == (2, me)
    members = [2 * GROUP, 2 * GROUP + 1]
    for c_op, want in [("sum", sum(members)), ("avg", sum(members) / 2), ("AVG", sum(members) / 2)]:
        t = QTensor(np.array([RANK, 1.0]))
        w.all_reduce(t, c_op)
        np.testing.assert_allclose(np.asarray(t.data), [want, 2.0 if c_op == "sum" else 1.0])
    t = QTensor(np.array([RANK, 1.0]))
    with pytest.raises(ValueError, match="unsupported reduction"):
        w.all_reduce(t, "max")
    np.testing.assert_array_equal(np.asarray(t.data), [RANK, 1.0])
    # a large exchange in both directions at once: the transfers are ordered so that it completes
    other = 1 - me
    snd = QTensor(np.full(1 << 16, float(RANK)))
    rcv = QTensor(np.zeros(1 << 16))
    w.send_recv(send_buffer=snd, dest=other, recv_buffer=rcv, source=other)
    np.testing.assert_array_equal(np.asarray(rcv.data), np.full(1 << 16, float(members[1 - BIT_RANK])))
    w.Barrier()


def strided(values, holder):
    """`values` [3, 4] as a strided view of the transposed kind (a QTensor or a NumPy array)."""
    if holder == "qtensor":
        return QTensor(np.ascontiguousarray(values.T)).transpose([1, 0])
    return np.ascontiguousarray(values.T).T


def values_of(buf):
    return buf.to_numpy() if isinstance(buf, QTensor) else np.asarray(buf)


@pytest.mark.parametrize("holder", ["qtensor", "array"])
@pytest.mark.parametrize("kind", ["mpi", "group"])
def test_the_wrappers_roads_write_into_strided_buffers(sub, monkeypatch, kind, holder):
    # without a communication controller the wrapper's MPI road, and its process-group road, reduce and
    # exchange through dense copies of strided buffers: their results must reach the caller's buffer, as
    # they do on the controller's road
    monkeypatch.setattr(_HybridCommWrapper, "_get_cc", classmethod(lambda cls: None))
    _, w, me = next(x for x in wrappers(sub) if x[0] == kind)
    members = [2 * GROUP, 2 * GROUP + 1] if kind == "mpi" else [2 * GROUP + 1, 2 * GROUP]  # by group rank

    def mine(r):
        return np.arange(12.0).reshape(3, 4) + 100 * r

    for c_op, scale in [("sum", 1.0), ("avg", 0.5)]:
        t = strided(mine(RANK), holder)
        w.all_reduce(t, c_op)
        np.testing.assert_array_equal(values_of(t), (mine(members[0]) + mine(members[1])) * scale)
    other = 1 - me
    rcv = strided(np.zeros((3, 4)), holder)
    w.send_recv(send_buffer=strided(mine(RANK), holder), dest=other, recv_buffer=rcv, source=other)
    np.testing.assert_array_equal(values_of(rcv), mine(members[other]))


@pytest.mark.parametrize("layout", ["duplicate", "swapped", "size"])
def test_a_machine_whose_layout_is_not_the_groups_is_refused_on_every_member(sub, layout):
    bit_size, bit_rank = {"duplicate": (2, 0), "swapped": (2, 1 - BIT_RANK), "size": (1, 0)}[layout]
    if layout == "swapped" and RANK % 2:
        bit_rank = BIT_RANK  # one member right, the other wrong
    with pytest.raises(ValueError, match="every member of the bit group must build its machine"):
        HybridPellance(DistPellanceAdjoint(Circuit(Astrovane(N, bit_size, bit_rank, "adjoint"), 1)), sub)


@pytest.mark.parametrize("bit_size, bit_rank", [(P, 0), (1, 0), (P, (RANK + 1) % P)])
def test_a_machine_that_is_not_its_processes_slice_is_refused_by_the_split_layer(bit_size, bit_rank):
    # over the world, without a bit group: two processes holding one slice would make a state of norm 2
    layer = DistPellanceAdjoint(Circuit(Astrovane(N, bit_size, bit_rank, "adjoint"), 1))
    with pytest.raises(ValueError, match="DistPellanceAdjoint: every process must build its machine over the %d "
                       "processes" % P):
        layer(QTensor(np.full((1, 2), 0.3)))


def test_a_group_barrier_waits_for_the_group_only(sub):
    # group 0 meets at its barrier, its second member late; group 1 runs no collective until rank 0 says
    # that the barrier is over, so a barrier that waited for the world would keep both groups waiting
    if P < 4:
        pytest.skip("needs two groups")
    w = _HybridCommWrapper(comm.new_group([2 * GROUP, 2 * GROUP + 1]))
    stamps = None
    if GROUP == 0:
        if RANK == 1:
            time.sleep(0.3)
        came = time.time()
        w.Barrier()
        stamps = (came, time.time())
        if RANK == 0:
            for r in range(2, P):
                WORLD.send("over", dest=r, tag=94)
    else:
        told = WORLD.irecv(source=0, tag=94)
        deadline = time.monotonic() + 30  # within the job's limit of a test, so that this failure is the one told
        done, message = told.test()
        while not done and time.monotonic() < deadline:
            time.sleep(0.01)
            done, message = told.test()
        assert done and message == "over", "group 0's barrier did not end within 30 s while group 1 stayed away"
    stamps = WORLD.allgather(stamps)
    # each member of group 0 left the barrier after both had come to it (one clock: the ranks share a host)
    if GROUP == 0:
        assert stamps[RANK][1] >= max(stamps[0][0], stamps[1][0]), stamps[:2]


@pytest.mark.parametrize("ranks, message", [([0, 0, 1], "rank 0 is listed more than once"),
                                            ([0, 1, 7], "rank 7 is outside the world of %d processes" % P),
                                            ([-1], "rank -1 is outside"), ([0.0], "ranks must be integers")])
def test_new_group_refuses_bad_rank_lists(ranks, message):
    with pytest.raises(ValueError, match=message):
        comm.new_group(ranks)


def _run(qm, layer_of, seed, x):
    m = Circuit(qm, seed)
    layer = layer_of(m)
    xt = QTensor(x, requires_grad=True)
    y = layer(xt)
    (y * QTensor(np.array([[1.0, -0.5]]))).sum().backward()
    return y.to_numpy(), [p.grad.to_numpy().copy() for p in m.parameters()] + [xt.grad.to_numpy().copy()]


@pytest.mark.parametrize("kind", ["mpi", "group"])
def test_each_group_trains_its_own_state(sub, kind):
    bit_comm = sub if kind == "mpi" else comm.new_group([2 * GROUP, 2 * GROUP + 1])
    # one circuit everywhere (its construction draws alike on every rank); each group its own inputs
    seed = 7
    x = np.random.default_rng(seed + GROUP).uniform(size=(2, 3))
    saved = trendlow.qr_Comm_OP
    layers = []

    def hybrid(m):
        layers.append(HybridPellance(DistPellanceAdjoint(m), bit_comm))
        return layers[-1]

    y, grads = _run(Astrovane(N, 2, BIT_RANK, "adjoint"), hybrid, seed, x)
    assert trendlow.qr_Comm_OP is saved
    assert list(layers[0].parameters()) == list(layers[0].adjoint_layer.parameters())
    y_ref, grads_ref = _run(Corvane(N, dtype=kcomplex64, kittering="adjoint"), PellanceAdjoint, seed, x)
    np.testing.assert_allclose(y, y_ref, atol=1e-5)
    assert len(grads) == len(grads_ref) > 1
    for a, r in zip(grads, grads_ref, strict=True):
        np.testing.assert_allclose(a, r, atol=1e-5)


def test_forward_restores_the_reorder_controller_on_error(sub):
    class Failing(Module):
        def __init__(self):
            super().__init__()
            self.qm = Astrovane(N, 2, BIT_RANK, "adjoint")

        def forward(self, x):
            assert trendlow.qr_Comm_OP is layer._bit_wrapper
            raise RuntimeError("boom")

    saved = trendlow.qr_Comm_OP
    layer = HybridPellance(Failing(), sub)
    assert layer.adjoint_layer.qm.get_custom_comm() is layer._bit_wrapper
    with pytest.raises(RuntimeError, match="boom"):
        layer(QTensor(np.zeros((1, 1))))
    assert trendlow.qr_Comm_OP is saved


@pytest.mark.parametrize("batch", [1, 3])
def test_a_tensor_given_to_several_gates_gets_every_use(sub, batch):
    from .random_circuit import shared_uses_grads

    x = np.random.default_rng(50 + batch + GROUP).uniform(-2, 2, size=(batch, 2)).astype(np.float32)
    y, grads = shared_uses_grads(Astrovane(N, 2, BIT_RANK, "adjoint"),
                                 lambda m: HybridPellance(DistPellanceAdjoint(m), sub), x)
    y_ref, grads_ref = shared_uses_grads(Corvane(N, dtype=kcomplex64), None, x)
    np.testing.assert_allclose(y, y_ref, atol=1e-5)
    for a, r in zip(grads, grads_ref, strict=True):
        np.testing.assert_allclose(a, r, atol=1e-5)



def _z_on_every_wire(qm, seed):
    from pytavlo.qnn.vqc import Orvalith

    m = Circuit(qm, seed, depth=24)
    m.meas = Orvalith(obs=[{"Z%d" % w: 1.0} for w in range(N)])
    return m


def _group_of(groups):
    """(group index, this process's rank in it, the group's communicator, an MPI one to free or None)."""
    if groups == "interleaved process group":  # {0, 2} and {1, 3}, each ranked from its higher member
        members = [RANK % 2 + 2, RANK % 2]
        return RANK % 2, members.index(RANK), comm.new_group(members), None
    sub = WORLD.Split(RANK % 2, RANK) if groups == "interleaved" else WORLD.Split(0, P - 1 - RANK)
    return (RANK % 2 if groups == "interleaved" else 0), sub.Get_rank(), sub, sub


@pytest.mark.parametrize("call", ["hybrid", "layer alone"])
@pytest.mark.parametrize("groups", ["interleaved", "interleaved process group", "world reversed"])
def test_groups_whose_ranks_are_not_the_world_order_measure_and_sweep_with_their_own_ranks(groups, call):
    # interleaved: groups {0, 2} and {1, 3}; world reversed: one group of every process, ranked from the
    # last. A rank in the group is then not the world rank (modulo the group's size), so a sign of a Z,
    # a slice or an exchange partner taken from the world rank would show in <Z> of the global qubits
    # and in the gradients of the gates on them. The split layer the HybridPellance holds, called on its
    # own, exchanges over the group too.
    if groups.startswith("interleaved") and P < 4:
        pytest.skip("needs two groups of two")
    group, bit_rank, bit_comm, to_free = _group_of(groups)
    size = P if groups == "world reversed" else 2
    assert bit_rank == {"interleaved": RANK // 2, "world reversed": P - 1 - RANK}.get(groups, 1 - RANK // 2)
    try:
        seed, weights = 11, QTensor(np.linspace(1.0, -1.0, N)[None, :])
        x = np.random.default_rng(seed + group).uniform(-1, 1, size=(2, 3))

        def split_layer(m):
            layer = DistPellanceAdjoint(m)
            hybrid = HybridPellance(layer, bit_comm)
            return hybrid if call == "hybrid" else layer

        results = []
        for qm, layer_of in [(Astrovane(N, size, bit_rank, "adjoint"), split_layer),
                             (Corvane(N, dtype=kcomplex64, kittering="adjoint"), PellanceAdjoint)]:
            m = _z_on_every_wire(qm, seed)
            xt = QTensor(x, requires_grad=True)
            y = layer_of(m)(xt)
            (y * weights).sum().backward()
            results.append((y.to_numpy(), [p.grad.to_numpy().copy() for p in m.parameters()] + [xt.grad.to_numpy()]))
        (y, grads), (y_ref, grads_ref) = results
        np.testing.assert_allclose(y, y_ref, atol=1e-5)
        assert len(grads) == len(grads_ref) > 1
        for a, r in zip(grads, grads_ref, strict=True):
            np.testing.assert_allclose(a, r, atol=1e-5)
    finally:
        if to_free is not None:
            to_free.Free()


@pytest.mark.parametrize("call", ["all_reduce", "send_recv"])
@pytest.mark.parametrize("kind", ["mpi", "group"])
def test_a_buffer_a_backward_still_needs_is_refused_there_once_the_wrapper_wrote_it(sub, monkeypatch, kind, call):
    # without a communication controller the wrapper wrote a dense tensor through a NumPy view of its
    # memory: a backward that kept the tensor took the reduced or received values for its own
    from pytavlo.dtype import kfloat64
    from pytavlo.nn import Linear

    monkeypatch.setattr(_HybridCommWrapper, "_get_cc", classmethod(lambda cls: None))
    _, w, me = next(x for x in wrappers(sub) if x[0] == kind)
    lin = Linear(3, 2, dtype=kfloat64)
    buf = QTensor(np.full((2, 3), RANK + 1.0))
    y = lin(buf)
    if call == "all_reduce":
        w.all_reduce(buf, "sum")
    else:
        w.send_recv(send_buffer=QTensor(np.full((2, 3), RANK + 1.0)), dest=1 - me, recv_buffer=buf, source=1 - me)
    with pytest.raises(RuntimeError, match="modified by an in-place operation"):
        y.sum().backward()
