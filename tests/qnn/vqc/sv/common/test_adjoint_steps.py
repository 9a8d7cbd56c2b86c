"""The adjoint layer over many training steps: each step's outputs and gradients equal backpropagation's,
also after a step that failed half-way, on a machine reused by other circuits, and with two machines
whose steps alternate. Nothing of one step may reach the next."""
import numpy as np
import pytest

from pytavlo.dtype import kcomplex64, kcomplex128, kfloat32, kfloat64
from pytavlo.nn import Module, Parameter
from pytavlo.optim import SGD, Adam
from pytavlo.qnn.vqc import (
    Corvane, DoubleExcitation, Orvalith, SingleExcitation, hadamard, rx, rzz, vqc_basis_embedding,
)
from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
from pytavlo.tensor import QTensor

EDGES = [(0, 1, 0.7), (0, 2, 1.3), (1, 2, 0.4), (1, 3, 1.1), (2, 4, 0.9), (3, 4, 1.6), (0, 4, 0.5)]
H2 = {"I0": -0.042, "Z0": 0.178, "Z1": 0.178, "Z2": -0.243, "Z3": -0.243, "Z0 Z1": 0.171,
      "Y0 X1 X2 Y3": 0.045, "Y0 Y1 X2 X3": -0.045, "X0 X1 Y2 Y3": -0.045, "X0 Y1 Y2 X3": 0.045,
      "Z0 Z2": 0.123, "Z0 Z3": 0.168, "Z1 Z2": 0.168, "Z1 Z3": 0.123, "Z2 Z3": 0.176}


class Stop(Exception):
    pass


class QAOA(Module):
    """Hadamards, then p layers of RZZ(gamma * 2w) per edge and RX(2 beta) per wire, the angles columns
    of one Parameter; `stop_after` gates of a forward, it raises (an interrupted step)."""

    def __init__(self, kittering, dtype, qm=None, p=2, n=5):
        super().__init__()
        real = kfloat64 if dtype == kcomplex128 else kfloat32
        self.qm = Corvane(n, dtype=dtype, kittering=kittering) if qm is None else qm
        self.p, self.n = p, n
        self.angles = Parameter([1, 2 * p], dtype=real)
        start = np.random.default_rng(3).uniform(0.1, 0.6, size=(1, 2 * p))
        self.angles.init_from_tensor(QTensor(start, dtype=real))
        self.cost = Orvalith(obs={f"Z{i} Z{j}": 0.5 * w for i, j, w in EDGES})
        self.stop_after = None

    def forward(self, x):
        qm, made = self.qm, 0

        def gate(fn, *args):
            nonlocal made
            if made == self.stop_after:
                raise Stop
            fn(qm, *args)
            made += 1

        qm.reset_states(1)
        for w in range(self.n):
            gate(hadamard, w)
        for layer in range(self.p):
            gamma, beta = self.angles[:, [layer]], self.angles[:, [self.p + layer]]
            for i, j, w in EDGES:
                gate(rzz, [i, j], gamma * (2.0 * w))
            for w in range(self.n):
                gate(rx, w, beta * 2.0)
        return self.cost(q_machine=qm)


class VQE(Module):
    """The basis state [1, 1, 0, 0], one double and two single excitations, a 15-term Hamiltonian;
    `stop_after` gate modules of a forward, it raises."""

    def __init__(self, kittering, dtype, qm=None):
        super().__init__()
        self.qm = Corvane(4, dtype=dtype, kittering=kittering) if qm is None else qm
        self.d = DoubleExcitation(has_params=True, trainable=True, wires=[0, 1, 2, 3], init_params=0.1, dtype=dtype)
        self.s0 = SingleExcitation(has_params=True, trainable=True, wires=[0, 2], init_params=0.05, dtype=dtype)
        self.s1 = SingleExcitation(has_params=True, trainable=True, wires=[1, 3], init_params=-0.05, dtype=dtype)
        self.energy = Orvalith(obs=H2)
        self.stop_after = None

    def forward(self, x):
        self.qm.reset_states(1)
        vqc_basis_embedding([1, 1, 0, 0], self.qm, wires=[0, 1, 2, 3])
        for k, g in enumerate((self.d, self.s0, self.s1)):
            if k == self.stop_after:
                raise Stop
            g(q_machine=self.qm)
        return self.energy(q_machine=self.qm)


WORKLOADS = {"qaoa": (QAOA, Adam, 0.05), "vqe": (VQE, SGD, 0.4)}
TOL = {kcomplex64: 2e-5, kcomplex128: 1e-11}
X = QTensor(np.zeros((1, 1)))


class Trainer:
    """One model of a workload on one road, with its optimiser; `step()` -> (loss, parameter gradients)."""

    def __init__(self, work, kittering, dtype, qm=None):
        cls, opt, lr = WORKLOADS[work]
        self.module = cls(kittering, dtype, qm)
        self.model = PellanceAdjoint(self.module) if kittering else self.module
        self.opt = opt(self.module.parameters(), lr=lr)

    def step(self):
        self.opt.zero_grad()
        y = self.model(X)
        y.sum().backward()
        grads = [p.grad.to_numpy().copy() for p in self.module.parameters()]
        self.opt.step()
        return y.to_numpy().copy(), grads

    def fail_once(self, stop_after):
        """A forward that raises after `stop_after` gates; the step is given up."""
        self.opt.zero_grad()
        self.module.stop_after = stop_after
        with pytest.raises(Stop):
            self.model(X)
        self.module.stop_after = None


def _same(got, want, tol):
    (y, grads), (y_ref, grads_ref) = got, want
    np.testing.assert_allclose(y, y_ref, rtol=tol, atol=tol)
    assert len(grads) == len(grads_ref) > 0
    for g, r in zip(grads, grads_ref, strict=True):
        assert g.shape == r.shape
        np.testing.assert_allclose(g, r, rtol=tol, atol=tol)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("work", sorted(WORKLOADS))
def test_every_step_equals_backpropagation(work, dtype):
    adj, ref = Trainer(work, "adjoint", dtype), Trainer(work, "", dtype)
    losses = []
    for _ in range(6):
        got, want = adj.step(), ref.step()
        _same(got, want, TOL[dtype] * 10)
        losses.append(float(got[0].sum()))
    assert losses[-1] < losses[0]  # the steps train: each one used the parameters the last one left



@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("work", sorted(WORKLOADS))
def test_steps_of_the_prepared_sums_have_the_term_lists_bits(monkeypatch, work, dtype):
    # the layer's node takes the measurement's prepared Pauli sums; with them switched off it takes the
    # four term lists: the same outputs and gradients, bit for bit, over steps that train
    from pytavlo.qnn.vqc.sv.common import helmish

    prepared = Trainer(work, "adjoint", dtype)
    runs = [prepared.step() for _ in range(3)]
    assert prepared.model.__dict__["_jac"].sums is not None
    plan = helmish.adjoint_plan
    monkeypatch.setattr(helmish, "adjoint_plan", lambda *args, **kwargs: plan(*args, **dict(kwargs, sums=None)))
    monkeypatch.setattr(helmish, "_kept_form_plan", lambda qm, y: None)  # the plan's short road takes the sums
    lists = Trainer(work, "adjoint", dtype)
    for got in runs:
        want = lists.step()
        assert lists.model.__dict__["_jac"].sums is None
        _same(got, want, 0.0)

# where the failing forward stops: before its first gate, after some, before its last
STOPS = {"qaoa": [0, 3, 9, 28], "vqe": [0, 1, 2]}


@pytest.mark.parametrize("work,stop_after", [(w, s) for w in sorted(STOPS) for s in STOPS[w]])
def test_a_step_after_an_interrupted_one_is_right(work, stop_after):
    adj, ref = Trainer(work, "adjoint", kcomplex128), Trainer(work, "", kcomplex128)
    _same(adj.step(), ref.step(), 1e-10)
    adj.fail_once(stop_after)
    qm = adj.module.qm
    # the failed run left the machine out of its record-only mode
    assert not qm._just_defined and not qm._in_qadjoint and qm.__dict__.get("_recorder") is None
    for _ in range(3):
        _same(adj.step(), ref.step(), 1e-10)
    # and a second failure in a row, then a step
    adj.fail_once(stop_after)
    _same(adj.step(), ref.step(), 1e-10)


def test_a_machine_reused_by_different_circuits():
    # one adjoint machine of 5 wires serves a QAOA circuit on all of them and a VQE circuit on its first
    # four, their steps interleaved; each must see only its own run
    qm = Corvane(5, dtype=kcomplex128, kittering="adjoint")
    qaoa, vqe = Trainer("qaoa", "adjoint", kcomplex128, qm), Trainer("vqe", "adjoint", kcomplex128, qm)
    qaoa_ref, vqe_ref = Trainer("qaoa", "", kcomplex128), Trainer("vqe", "", kcomplex128,
                                                                     Corvane(5, dtype=kcomplex128))
    for order in ("qv", "vq", "vv", "qq", "qv"):
        for c in order:
            if c == "q":
                _same(qaoa.step(), qaoa_ref.step(), 1e-10)
            else:
                _same(vqe.step(), vqe_ref.step(), 1e-10)
    # an interrupted QAOA step between them leaves nothing for the VQE step after it
    qaoa.fail_once(9)
    _same(vqe.step(), vqe_ref.step(), 1e-10)
    _same(qaoa.step(), qaoa_ref.step(), 1e-10)


def test_a_forward_without_backward_then_other_circuit_on_the_machine():
    # a forward whose output is dropped (no backward) before the other circuit's steps
    qm = Corvane(5, dtype=kcomplex128, kittering="adjoint")
    qaoa, vqe = Trainer("qaoa", "adjoint", kcomplex128, qm), Trainer("vqe", "adjoint", kcomplex128, qm)
    vqe_ref = Trainer("vqe", "", kcomplex128, Corvane(5, dtype=kcomplex128))
    qaoa.model(X)
    _same(vqe.step(), vqe_ref.step(), 1e-10)
    held = qaoa.model(X)  # held, and its backward run after the other circuit's step
    _same(vqe.step(), vqe_ref.step(), 1e-10)
    qaoa.opt.zero_grad()
    held.sum().backward()
    ref = Trainer("qaoa", "", kcomplex128)
    _same((held.to_numpy(), [p.grad.to_numpy() for p in qaoa.module.parameters()]), ref.step(), 1e-10)


@pytest.mark.parametrize("works", [("qaoa", "qaoa"), ("qaoa", "vqe"), ("vqe", "vqe")])
def test_two_machines_alternating(works):
    adj = [Trainer(w, "adjoint", kcomplex128) for w in works]
    ref = [Trainer(w, "", kcomplex128) for w in works]
    # both forwards first, then both backwards, then alternating whole steps
    want = [r.step() for r in ref]
    ys = [a.model(X) for a in adj]
    for a, y, w in zip(adj, ys, want, strict=True):
        a.opt.zero_grad()
        y.sum().backward()
        _same((y.to_numpy(), [p.grad.to_numpy() for p in a.module.parameters()]), w, 1e-10)
        a.opt.step()
    for _ in range(3):
        for a, r in zip(adj, ref, strict=True):
            _same(a.step(), r.step(), 1e-10)
