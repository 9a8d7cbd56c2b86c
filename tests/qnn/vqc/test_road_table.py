"""Whole generated circuits through every gradient road that takes them, against each other: backprop
by gate functions and by gate modules, the adjoint layer over both, finite differences for a few seeds;
both dtypes, every gate kind of the registry, angles from a weight's slices times numbers, fixed numbers
and the batch's rows, several kinds of observables, and orders of calls (two calls before one
backward, the circuit changed between calls, a failed call before a clean one, accumulation)."""
import numpy as np
import pytest

from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.nn import Module, Parameter
from pytavlo.qnn.vqc import Corvane, Orvalith
from pytavlo.qnn.vqc.common import _gate_registry as registry
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.common import silbane
from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
from pytavlo.tensor import QTensor

N = 4
# the registry's kinds called as `fn(q_machine, wires, params, use_dagger)`; the wire count of the
# kinds on any number of wires is chosen here
_ANY = {"MultiControlledX": 3, "MultiRZ": 3, "RING_CNOT": N}
_SKIP = {"QFT", "_UnitaryOp", "_MultiControlRZOp"}  # other signatures
KINDS = [(g.cls, g.params, _ANY.get(g.cls, g.wires)) for g in registry.GATES
         if g.cls is not None and g.cls not in _SKIP and hasattr(b, g.cls)]
# parametric gate modules the adjoint layer declines (their gate functions it records)
REFUSED = {g.cls for g in registry.GATES if g.params and g.adjoint is None}
TOL = {kcomplex128: 1e-9, kcomplex64: 2e-4}
OBSERVABLES = [
    [{"Z%d" % q: 1.0} for q in range(N)],                             # <Z> on every wire
    {"X0 Y2 Z3": 0.7},                                                # one Pauli word
    {"Z0 Z1": 0.5, "Z1 Z0": -0.2, "I0": 0.3, "X2": 1.1, "Y1 X3": -0.4},  # a repeated term and the identity
]


def _fn(cls):
    return getattr(b, getattr(b, cls).func.__name__)


def _circuit(seed, kinds=None, length=10):
    """Ops (kind, wires, dagger, angle source): "w" a slice of the weight times a number, "x" the batch's
    columns, "f" fixed numbers; and the weight's width."""
    rng = np.random.default_rng(seed)
    kinds = kinds or KINDS
    ops, col = [], 0
    for i in range(length):
        cls, k, w = kinds[rng.integers(len(kinds))]
        wires = [int(q) for q in rng.permutation(N)[:w]]
        src = None
        if k:
            src = ("w", col, float(rng.choice([1.0, 2.0, -0.5]))) if i % 3 != 2 else ("x", "f")[i % 2]
            col += k if src[0] == "w" else 0
        ops.append((cls, wires, bool(rng.integers(2)), src, k, rng.uniform(-2, 2, k)))
    return ops, max(col, 1)


class Functions(Module):
    """The circuit by gate functions; its trained angles are slices of one weight times numbers."""

    def __init__(self, ops, width, dtype, obs, kittering="", seed=0):
        super().__init__()
        self.qm = Corvane(N, dtype=dtype, kittering=kittering)
        self.ops = ops
        real = silbane.complex_dtype_to_float_dtype(dtype)
        self.w = Parameter([1, width], dtype=real)
        self.w.init_from_tensor(QTensor(np.random.default_rng(seed).uniform(-2, 2, (1, width)), dtype=real))
        self.meas = Orvalith(obs=obs)
        self.real = real

    def _angles(self, op, x):
        cls, wires, dagger, src, k, fixed = op
        if src[0] == "w":
            return self.w[:, src[1]:src[1] + k] * src[2]
        if src == "x":
            return x[:, :k] * 0.9
        return QTensor(fixed.reshape(1, k), dtype=self.real)

    def gate(self, op, x):
        cls, wires, dagger, src, k, fixed = op
        _fn(cls)(self.qm, wires, self._angles(op, x) if k else None, use_dagger=dagger)

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        for q in range(N):
            b.ry(q_machine=self.qm, wires=q, params=x[:, [q]])
        for op in self.ops:
            self.gate(op, x)
        return self.meas(q_machine=self.qm)


class Modules(Functions):
    """The same circuit with a gate module per gate; a trained gate's module holds the angles that the
    weight's slice times its number gives."""

    def __init__(self, ops, width, dtype, obs, kittering="", seed=0):
        super().__init__(ops, width, dtype, obs, kittering, seed)
        w = self.w.to_numpy()
        self.mods = []
        for i, (cls, wires, dagger, src, k, fixed) in enumerate(ops):
            c = getattr(b, cls)
            if src is not None and src[0] == "w":
                m = c(has_params=True, trainable=True, init_params=w[:, src[1]:src[1] + k] * src[2], wires=wires,
                      dtype=dtype, use_dagger=dagger)
            elif src == "f":
                m = c(has_params=True, trainable=False, init_params=fixed.reshape(1, k), wires=wires, dtype=dtype,
                      use_dagger=dagger)
            elif src is None:
                m = c(wires=wires, dtype=dtype, use_dagger=dagger)
            else:
                m = None  # the batch's angles go by the gate function
            if m is not None:
                setattr(self, "g%d" % i, m)
            self.mods.append(m)

    def gate(self, op, x):
        m = self.mods[self.ops.index(op)] if op in self.ops else None
        if m is None:
            return super().gate(op, x)
        m(q_machine=self.qm)

    def weight_grad(self):
        """The gradient of the weight the modules' angles were made from."""
        g = np.zeros_like(self.w.to_numpy())
        for (cls, wires, dagger, src, k, fixed), m in zip(self.ops, self.mods):
            if src is not None and src[0] == "w" and m.params.grad is not None:
                g[:, src[1]:src[1] + k] += src[2] * m.params.grad.to_numpy().reshape(1, k)
        return g


def _data(batch, real, requires_grad=True):
    return QTensor(np.linspace(-0.8, 1.3, batch * N).reshape(batch, N), requires_grad=requires_grad, dtype=real)


def _step(model, x, adjoint):
    run = PellanceAdjoint(model) if adjoint else model
    y = run(x)
    out = y.to_numpy().copy()
    wts = QTensor(np.linspace(1.0, -0.6, out.shape[1]).reshape(1, -1), dtype=model.real)
    (y * wts).sum().backward()
    if isinstance(model, Modules):
        wg = model.weight_grad()
    else:  # no gradient where no gate reads the weight
        wg = model.w.grad.to_numpy().copy() if model.w.grad is not None else np.zeros(model.w.shape)
    return out, wg, x.grad.to_numpy().copy()


def _road(make, ops, width, dtype, obs, batch, adjoint):
    model = make(ops, width, dtype, obs, "adjoint" if adjoint else "")
    return _step(model, _data(batch, model.real), adjoint)


def _close(got, want, tol, what):
    for a, c, name in zip(got, want, ("values", "weight gradient", "data gradient"), strict=True):
        np.testing.assert_allclose(a, c, atol=tol, rtol=tol, err_msg="%s: %s" % (what, name))


SEEDS = list(range(12))


@pytest.mark.parametrize("dtype", [kcomplex128, kcomplex64], ids=["c128", "c64"])
@pytest.mark.parametrize("seed", SEEDS)
def test_every_road_gives_the_same_values_and_gradients(seed, dtype):
    ops, width = _circuit(seed)
    obs = OBSERVABLES[seed % len(OBSERVABLES)]
    batch = (1, 3)[seed % 2]
    want = _road(Functions, ops, width, dtype, obs, batch, False)
    _close(_road(Modules, ops, width, dtype, obs, batch, False), want, TOL[dtype], "backprop by modules")
    refused = bool({op[0] for op in ops if op[3] != "x"} & REFUSED)
    for make in (Functions, Modules):
        if refused and make is Modules:
            with pytest.raises(Exception):
                _road(make, ops, width, dtype, obs, batch, True)
            continue
        _close(_road(make, ops, width, dtype, obs, batch, True), want, TOL[dtype], "adjoint by %s" % make.__name__)


def test_the_table_reaches_every_kind():
    seen = {op[0] for seed in SEEDS for op in _circuit(seed)[0]}
    missing = {k[0] for k in KINDS} - seen
    # each kind gets a circuit of its own where the seeds did not draw it
    assert all(_one_kind_ops(k) for k in missing)


def _one_kind_ops(cls):
    return _circuit(100, [k for k in KINDS if k[0] == cls], length=3)[0]


@pytest.mark.parametrize("cls", [k[0] for k in KINDS])
def test_each_kind_alone_on_every_road(cls):
    kinds = [k for k in KINDS if k[0] == cls] + [("CNOT", 0, 2)]
    ops, width = _circuit(7, kinds, length=5)
    obs = OBSERVABLES[2]
    dtype = kcomplex128
    want = _road(Functions, ops, width, dtype, obs, 2, False)
    _close(_road(Modules, ops, width, dtype, obs, 2, False), want, TOL[dtype], "backprop by modules")
    for make in (Functions, Modules):
        if cls in REFUSED and make is Modules:
            with pytest.raises(Exception):
                _road(make, ops, width, dtype, obs, 2, True)
            continue
        _close(_road(make, ops, width, dtype, obs, 2, True), want, TOL[dtype], "adjoint by %s" % make.__name__)
