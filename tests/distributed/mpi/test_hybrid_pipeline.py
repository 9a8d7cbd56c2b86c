"""A two-stage hybrid model trained by the 1F1B schedule under MPI, against the same model trained in
one process.

One stage is a classical `Linear` layer, the other a circuit layer; the last stage computes the loss.
With the circuit last, stage 0 maps the inputs to one angle per wire; with the circuit first, its
forwards of two micro-batches are in flight before their backwards, and a `Linear` head follows it. The
ranks are split in half: the lower half is stage 0, the upper half stage 1. On 2 ranks each stage is
one rank and the circuit runs on the native machine under `PellanceAdjoint` (a split state needs at
least two processes); on 4 ranks the circuit's stage is one bit group that holds the circuit's state
split over its two members under `HybridPellance`, and the classical stage runs one replica for each
member. A small executor below
carries out each stage's instructions: activations and gradients travel between partner ranks with the
facade's `send`/`recv`, gradients accumulate over the micro-batches and the optimizer steps at the
schedule's closing step. The one-process run accumulates the same micro-batches' gradients on one
autograd graph.
"""
from collections import defaultdict

import numpy as np
import pytest
from mpi4py import MPI

from pytavlo.distributed.configs import comm
from pytavlo.distributed.hybrid.astrovane import Astrovane, HybridPellance
from pytavlo.distributed.hybrid.schedule import HybridTrainSchedule
from pytavlo.distributed.pp import schedule as pp
from pytavlo.distributed.qubits_reorder import DistPellanceAdjoint
from pytavlo.dtype import kcomplex64
from pytavlo.nn import Linear
from pytavlo.nn.loss import MeanSquaredError
from pytavlo.optim import SGD
from pytavlo.qnn.vqc import Corvane
from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
from pytavlo.tensor import QTensor
from pytavlo.utils.initializer import get_random_seed, set_random_seed

from .random_circuit import N, Circuit

WORLD = MPI.COMM_WORLD
RANK, P = WORLD.Get_rank(), WORLD.Get_size()
HALF = P // 2
STAGE = RANK // HALF if HALF else 0
PARTNER = RANK + HALF if STAGE == 0 else RANK - HALF  # the rank of the other stage this one talks to
STAGE_RANKS = [list(range(HALF)), list(range(HALF, P))]

pytestmark = pytest.mark.skipif(P < 2 or P & (P - 1) != 0,
                                reason="two stages of equal power-of-two size need 2, 4, 8 ... ranks")

N_IN = 3                    # input features
N_OUT = 2                   # the circuit's measured outputs, and the targets' width
MB, STEPS = 2, 4            # samples per micro-batch, training steps
# plain momentum: an adaptive step would blow the rounding noise of a vanishing gradient up to a full step
OPTIMIZER = dict(lr=0.2, momentum=0.5)
CIRCUIT_SEED = 7


def classical_stage(n_in, n_out, seed=11):
    """The classical stage, its initial values drawn alike wherever it is built."""
    rng = np.random.default_rng(seed)

    def drawn(bound):
        return lambda shape, dtype=None: QTensor(rng.uniform(-bound, bound, size=shape).astype(np.float32))

    return Linear(n_in, n_out, weight_initializer=drawn(1.0), bias_initializer=drawn(0.5))


# for each order of the stages: the classical stage's size, whether the circuit is stage 0, and the
# width of the activation between the stages
ORDERS = {"circuit last": ((N_IN, N), False, N), "circuit first": ((N_OUT, N_OUT), True, N_OUT)}


def native_layer():
    return PellanceAdjoint(Circuit(Corvane(N, dtype=kcomplex64, kittering="adjoint"), CIRCUIT_SEED))


def bit_group_layer(bit_comm):
    machine = Astrovane(N, comm.get_world_size(bit_comm), comm.get_rank(bit_comm), "adjoint")
    return HybridPellance(DistPellanceAdjoint(Circuit(machine, CIRCUIT_SEED)), bit_comm)


def batches(micro, seed=5):
    """One training batch cut into micro-batches (inputs [micro, MB, N_IN], targets [micro, MB, 2]),
    for each training step."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, size=(micro, MB, N_IN)).astype(np.float32)
    y = np.stack([np.tanh(x.sum(axis=2)), x[:, :, 0] * x[:, :, 1]], axis=2).astype(np.float32)
    return [(x, y)] * STEPS


def values(module):
    return [p.to_numpy().copy() for p in module.parameters()]


def train_in_one_process(micro, order):
    sizes, circuit_first, _ = ORDERS[order]
    first, second = classical_stage(*sizes), native_layer()
    if circuit_first:
        first, second = second, first
    loss_fn = MeanSquaredError()
    opt = SGD(list(first.parameters()) + list(second.parameters()), **OPTIMIZER)
    curve = []
    for x, y in batches(micro):
        total = 0.0
        for k in range(micro):
            loss = loss_fn(QTensor(y[k]), second(first(QTensor(x[k])))) * (1.0 / micro)
            loss.backward()
            total += loss.item()
        opt.step()
        opt.zero_grad()
        curve.append(total)
    return curve, values(first), values(second)


class StageExecutor:
    """Carries out the instructions of one stage of a two-stage pipeline.

    Each buffer slot holds one micro-batch in flight: its input (received or loaded), output, loss
    and the gradient received for its output. A slot is taken when its micro-batch enters the stage
    and given up after its backward pass; taking a slot still in use is an executor error.
    """

    def __init__(self, stage_id, module, replica_group, micro, width, circuit):
        self.stage_id = stage_id
        self.module = module
        self.width, self.circuit = width, circuit  # the activation's width; whether the module is the circuit
        self.replica_group = replica_group
        self.micro = micro
        self.schedule = HybridTrainSchedule(micro, 2, stage_id)
        self.opt = SGD(module.parameters(), **OPTIMIZER)
        self.loss_fn = MeanSquaredError()
        self.slots = defaultdict(dict)
        self.curve = []
        self.handlers = {
            pp.LoadMicroBatch: self.load, pp.RecvActivation: self.recv_activation,
            pp.ForwardPass: self.forward, pp.SendActivation: self.send_activation,
            pp.RecvGrad: self.recv_grad, pp.BackwardPass: self.backward, pp.SendGrad: self.send_grad,
            pp.ReduceTiedGrads: self.reduce_tied_grads, pp.ReduceGrads: self.reduce_grads,
            pp.OptimizerStep: self.optimizer_step,
        }

    def train(self, data):
        for x, y in data:
            self.x, self.y = x, y
            self.loaded, self.total, self.backwards = 0, 0.0, 0
            for cmds in self.schedule:
                for cmd in cmds:
                    self.handlers[type(cmd)](cmd)
            assert self.loaded == self.micro and self.backwards == self.micro
            assert all(not slot for slot in self.slots.values())
            if self.stage_id == 1:
                self.curve.append(self.total)

    def take(self, cmd, **entries):
        slot = self.slots[cmd.buffer_id]
        assert not slot, "buffer %d still holds a micro-batch" % cmd.buffer_id
        slot.update(entries)

    def load(self, cmd):
        k = self.loaded
        self.loaded += 1
        if self.stage_id == 0:
            self.take(cmd, x=QTensor(self.x[k]))
        else:
            slot = self.slots[cmd.buffer_id]
            assert "x" in slot, "the last stage loads the targets of the activation it received"
            slot["y"] = QTensor(self.y[k])

    def recv_activation(self, cmd):
        x = QTensor(np.zeros((MB, self.width), dtype=np.float32))
        comm.recv(x, PARTNER)
        x.requires_grad = True
        self.take(cmd, x=x)

    def forward(self, cmd):
        slot = self.slots[cmd.buffer_id]
        slot["out"] = self.module(slot["x"])
        if self.stage_id == 1:
            slot["loss"] = self.loss_fn(slot["y"], slot["out"]) * (1.0 / self.micro)
            self.total += slot["loss"].item()

    def send_activation(self, cmd):
        comm.send(self.slots[cmd.buffer_id]["out"], PARTNER)

    def recv_grad(self, cmd):
        g = QTensor(np.zeros((MB, self.width), dtype=np.float32))
        comm.recv(g, PARTNER)
        self.slots[cmd.buffer_id]["grad"] = g

    def backward(self, cmd):
        slot = self.slots[cmd.buffer_id]
        if self.stage_id == 1:
            slot["loss"].backward()
        else:
            slot["out"].backward(slot["grad"])
            slot.clear()
        self.backwards += 1

    def send_grad(self, cmd):
        slot = self.slots[cmd.buffer_id]
        comm.send(slot["x"].grad, PARTNER)
        slot.clear()

    def reduce_tied_grads(self, cmd):
        pass  # no parameter is shared between the stages

    def reduce_grads(self, cmd):
        # the classical stage's replicas average their gradients; the bit group of the circuit's stage
        # has summed its circuit gradients inside the adjoint layer already
        if not self.circuit:
            for p in self.module.parameters():
                comm.all_reduce(p.grad, group=self.replica_group, op="avg")

    def optimizer_step(self, cmd):
        self.opt.step()
        self.opt.zero_grad()


@pytest.fixture(scope="module", autouse=True)
def random_in_step():
    """The stages build different modules, and a gate draws from the package's generator even when
    given its angle; reseeding afterwards leaves that generator in step on every rank again."""
    seed = get_random_seed()
    yield
    set_random_seed(seed)


@pytest.fixture(scope="module")
def groups(world):
    gs = [comm.new_group(r) for r in STAGE_RANKS]
    # a group's communicator is made collectively over the world: every rank makes both here
    for g in gs:
        comm.all_reduce(QTensor(np.zeros(1)), group=g)
    return gs


@pytest.mark.parametrize("order", list(ORDERS))
@pytest.mark.parametrize("micro", [1, 3, 4])
def test_two_stage_pipeline_gives_the_one_process_loss_curve(groups, micro, order):
    sizes, circuit_first, width = ORDERS[order]
    circuit = STAGE == (0 if circuit_first else 1)
    if circuit:
        module = native_layer() if HALF == 1 else bit_group_layer(groups[STAGE])
    else:
        module = classical_stage(*sizes)
    before = values(module)
    stage = StageExecutor(STAGE, module, groups[STAGE], micro, width, circuit)
    stage.train(batches(micro))

    curve, first_ref, second_ref = train_in_one_process(micro, order)
    assert curve[-1] < curve[0]
    if STAGE == 1:
        np.testing.assert_allclose(stage.curve, curve, rtol=1e-6)
    # one rank per stage repeats the one-process arithmetic; a split state sums its amplitudes in
    # another order, in single precision
    atol = 0 if HALF == 1 else 1e-6
    got, want = values(module), first_ref if STAGE == 0 else second_ref
    assert len(got) == len(want) > 0
    assert max(np.abs(g - b0).max() for g, b0 in zip(got, before, strict=True)) > 1e-2
    for g, w in zip(got, want, strict=True):
        np.testing.assert_allclose(g, w, rtol=1e-6, atol=atol)
