"""The record rule of the adjoint layer's record-only run (`brelvic.record_form`): each case a gate call
inside an adjoint layer's forward, which the rule records straight onto the machine's tape or leaves
to the full road; either way the records, the registry, the outputs and the gradients are those of
the full road (the rule turned off)."""
import contextlib
import re

import numpy as np
import pytest

from pytavlo import _core
from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.nn import Module, ModuleList
from pytavlo.nn.parameter import Parameter
from pytavlo.qnn.vqc import Corvane, Orvalith
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.common import silbane
from pytavlo.qnn.vqc.sv.common.helmish import AdjointRunningScope, PellanceAdjoint
from pytavlo.qnn.vqc.sv.native import corvane
from pytavlo.qnn.vqc.sv.native.corvane import not_save_op_history, not_just_define_op
from pytavlo.tensor import QTensor

BATCH = 2
_tv = _core.tavlo


class _SubMachine(Corvane):
    pass


class _OwnForwardRY(b.RY):
    def forward(self, *args, **kwargs):
        return b.RY.forward(self, *args, **kwargs)


class _Registry(dict):
    """A parameter registry of a class of its own, whose `get` the gate call uses."""

    def get(self, key, default=None):
        return dict.get(self, key, default)


def _with(gate, **attrs):
    for k, v in attrs.items():
        gate.__dict__[k] = v
    return gate


def _by_value(v):
    """A record's field in a form that compares by value: a tensor in it (a unitary's matrix) as its type,
    shape and entries, since the == of two tensors is a tensor of their elementwise equalities."""
    if isinstance(v, QTensor):
        return "tensor", str(v.dtype), v.to_numpy().tolist()
    if isinstance(v, dict):
        return {k: _by_value(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return type(v)(_by_value(x) for x in v)
    return v


def _real(dtype):
    return np.float32 if dtype == kcomplex64 else np.float64


_UNITARIES = {}


def _unitary(size, dtype, grad=False):
    """A random unitary [size, size] of `dtype`, the same object at every call (as a circuit keeps its
    matrix), so that the records of both roads hold the same matrix."""
    key = (size, dtype, grad)
    if key not in _UNITARIES:
        rng = np.random.default_rng(size)
        q, _ = np.linalg.qr(rng.standard_normal((size, size)) + 1j * rng.standard_normal((size, size)))
        _UNITARIES[key] = QTensor(q.astype(np.complex64 if dtype == kcomplex64 else np.complex128),
                                  requires_grad=grad)
    return _UNITARIES[key]


def _ry(dtype, **kw):
    return b.RY(has_params=True, trainable=True, init_params=0.3, wires=0, dtype=dtype, **kw)


def _module(make):
    """A row's call of one gate module `make(dtype)`, held by the circuit (its parameters trained)."""
    def setup(circuit, dtype):
        circuit.gates.append(make(dtype))
        return lambda qm, x: circuit.gates[0](q_machine=qm)
    return setup


def _function(call):
    """A row's gate-function call `call(qm, x, weight, dtype)`; the circuit's trained weight [1, 1]."""
    def setup(circuit, dtype):
        return lambda qm, x: call(qm, x, circuit.w, dtype)
    return setup


def _angles(value, dtype, rows=BATCH, grad=False, real=None):
    return QTensor(np.full((rows, 1), value, dtype=real or _real(dtype)), requires_grad=grad)


def _flag(name, value):
    """A context that sets a field of the machine for the gate call and puts it back."""
    @contextlib.contextmanager
    def ctx(qm, monkeypatch):
        before = qm.__dict__[name]
        qm.__dict__[name] = value
        try:
            yield
        finally:
            qm.__dict__[name] = before
    return ctx


def _set(name, value):
    """A context that sets a field of the machine by its attribute (`Corvane.__setattr__`) for the gate
    call and puts it back."""
    @contextlib.contextmanager
    def ctx(qm, monkeypatch):
        before = getattr(qm, name)
        setattr(qm, name, value)
        try:
            yield
        finally:
            setattr(qm, name, before)
    return ctx


def _replaced(name, make):
    """A context that replaces a field of the machine in its dict by `make(field)` for the rest of the run."""
    @contextlib.contextmanager
    def ctx(qm, monkeypatch):
        qm.__dict__[name] = make(qm.__dict__[name])
        yield
    return ctx


class _Indices(set):
    """The trained columns in a set of a class of its own."""


def _put_back(name, value):
    """A context that sets a field of the machine in its dict and puts it back, both before the gate call."""
    @contextlib.contextmanager
    def ctx(qm, monkeypatch):
        before = qm.__dict__[name]
        qm.__dict__[name] = value
        qm.__dict__[name] = before
        yield
    return ctx


def _patched(target, name):
    """A context that rebinds `target().name` to a wrapper of itself for the gate call."""
    @contextlib.contextmanager
    def ctx(qm, monkeypatch):
        target_now = target()
        real = getattr(target_now, name)
        with monkeypatch.context() as mp:
            mp.setattr(target_now, name, lambda *a, **kw: real(*a, **kw))
            yield
    return ctx


def _override(manager):
    @contextlib.contextmanager
    def ctx(qm, monkeypatch):
        with manager():
            yield
    return ctx


@contextlib.contextmanager
def _torch_current(qm, monkeypatch):
    with monkeypatch.context() as mp:
        mp.setattr(silbane, "global_backend_name", "torch")
        yield


@contextlib.contextmanager
def _states_reset(qm, monkeypatch):
    # the states reset inside the run, before the gate: a new op history, so a new tape and recorder
    qm.reset_states(BATCH)
    yield


@contextlib.contextmanager
def _measured(qm, monkeypatch):
    # a measurement recorded before the gate: the gate keeps the full road's record
    Orvalith({"Z0": 1.0})(q_machine=qm)
    yield


@contextlib.contextmanager
def _waiting(qm, monkeypatch):
    # a gate segment waiting (a gate applied by the plain road before the run's switches were set)
    qm.__dict__["_pending"] = _tv._GateSegment(qm._states.data, True)
    yield


@contextlib.contextmanager
def _tape_taken(qm, monkeypatch):
    corvane.take_record_tape(qm, qm.dtype)
    yield


# (case, the gate call, the context of the call or None, machine class, whether the call goes onto the
# tape straight: a gate function's call by the rule, a gate module's without its `forward`, which
# hands the gate to its function in the form that call takes); the rows past the first few each change
# one input of the rule from a call it records
RULE_CASES = [
    ("module: a rotation", _module(_ry), None, Corvane, True),
    ("module: a fixed gate", _module(lambda d: b.CNOT(wires=[1, 0], dtype=d)), None, Corvane, True),
    ("module: a daggered rotation, wires as a list",
     _module(lambda d: b.RZ(has_params=True, trainable=True, init_params=0.2, wires=[1], dtype=d, use_dagger=True)),
     None, Corvane, True),
    ("module: an input angle of the batch", _module(lambda d: b.RX(has_params=True, init_params=_angles(0.4, d),
                                                                   wires=1, dtype=d)), None, Corvane, True),
    ("module: a controlled rotation (its form)",
     _module(lambda d: b.CRX(has_params=True, trainable=True, init_params=0.4, wires=[0, 1], dtype=d)),
     None, Corvane, True),
    ("module: a Pauli-word rotation (its form)",
     _module(lambda d: b.RXX(has_params=True, trainable=True, init_params=0.2, wires=[0, 1], dtype=d)),
     None, Corvane, True),
    ("module: a rotation of four wires' two basis states (its form)",
     _module(lambda d: b.DoubleExcitation(has_params=True, trainable=True, init_params=0.6, wires=[2, 0, 3, 1],
                                          dtype=d)), None, lambda n, **kw: Corvane(4, **kw), True),
    ("module: U2 of an input of the batch (its form)",
     _module(lambda d: b.U2(has_params=True, init_params=QTensor(np.array([[0.3, -0.4], [1.2, 0.1]], _real(d))),
                            wires=2, dtype=d)), None, Corvane, True),
    ("module: a controlled phase, daggered (its form)",
     _module(lambda d: b.ControlledPhaseShift(has_params=True, trainable=True, init_params=-1.3, wires=[2, 1],
                                              dtype=d, use_dagger=True)), None, Corvane, True),
    ("module: a daggered excitation (its form)",
     _module(lambda d: b.SingleExcitation(has_params=True, trainable=True, init_params=0.9, wires=[2, 1], dtype=d,
                                          use_dagger=True)), None, Corvane, True),
    ("module: a form gate's per-instance forward (its form)",
     _module(lambda d: _with(b.RZZ(has_params=True, trainable=True, init_params=0.2, wires=[0, 1], dtype=d),
                             forward=b.RZZ(has_params=True, init_params=0.2, wires=[0, 1], dtype=d).forward)),
     None, Corvane, False),
    ("module: a form gate's hyper-parameters (its form)",
     _module(lambda d: _with(b.IsingXY(has_params=True, trainable=True, init_params=0.2, wires=[0, 1], dtype=d),
                             hyper_parameters={"unused": 1})), None, Corvane, False),
    ("module: a form gate, the torch backend current (its form)",
     _module(lambda d: b.IsingZZ(has_params=True, trainable=True, init_params=0.2, wires=[0, 1], dtype=d)),
     _torch_current, Corvane, False),
    ("module: a form gate's angles of one dimension (its form)",
     _module(lambda d: _with(b.U3(has_params=True, init_params=[0.1, 0.2, 0.3], wires=0, dtype=d),
                             params=QTensor(np.array([0.1, 0.2, 0.3], dtype=_real(d))))), None, Corvane, False),
    ("module: a per-instance gate function", _module(lambda d: _with(_ry(d), func=b.rz)), None, Corvane, True),
    ("module: a parameter registry of another class",
     _module(lambda d: (lambda g: _with(g, _parameters=_Registry(g._parameters)))(_ry(d))), None, Corvane, True),
    ("module: a subclass's forward",
     _module(lambda d: _OwnForwardRY(has_params=True, trainable=True, init_params=0.3, wires=0, dtype=d)),
     None, Corvane, False),
    ("module: a per-instance forward", _module(lambda d: _with(_ry(d), forward=_ry(d).forward)), None, Corvane, False),
    ("module: hyper-parameters", _module(lambda d: _with(_ry(d), hyper_parameters={"unused": 1})), None, Corvane,
     False),
    ("module: a torch form", _module(lambda d: _with(b.CNOT(wires=[0, 1], dtype=d), _tavlo_views={})), None, Corvane,
     False),
    ("module: a gate function without a road", _module(lambda d: b.RING_CNOT(wires=[0, 1, 2], dtype=d)),
     None, Corvane, False),
    ("module: a dagger that is not a bool", _module(lambda d: _with(_ry(d), use_dagger=np.bool_(False))), None,
     Corvane, False),
    ("module: wires of another type", _module(lambda d: _with(_ry(d), wires=(np.int64(0),))), None, Corvane, False),
    ("module: angles of one dimension",
     _module(lambda d: _with(b.RY(has_params=True, init_params=0.3, wires=0, dtype=d),
                             params=QTensor(np.array([0.3], dtype=_real(d))))), None, Corvane, False),
    ("module: the torch backend current", _module(_ry), _torch_current, Corvane, False),
    ("function: a rotation of the trained weight", _function(lambda qm, x, w, d: b.ry(qm, 1, w)), None, Corvane, True),
    ("function: the weight given to two gates",
     _function(lambda qm, x, w, d: (b.ry(qm, 1, w), b.phaseshift(qm, 0, w, use_dagger=True))), None, Corvane, True),
    ("function: an input column", _function(lambda qm, x, w, d: b.rz(qm, 1, x[:, 1:2])), None, Corvane, True),
    ("function: a one-row input on the batch (its broadcast)",
     _function(lambda qm, x, w, d: b.u1(qm, 0, _angles(0.9, d, rows=1, grad=True))), None, Corvane, True),
    ("function: a daggered fixed gate of three wires",
     _function(lambda qm, x, w, d: b.toffoli(qm, (2, 0, 1), use_dagger=True)), None, Corvane, True),
    ("function: a controlled rotation (its form)",
     _function(lambda qm, x, w, d: b.crz(qm, [1, 2], w)), None, Corvane, True),
    ("function: a controlled rotation of angles of the other precision (its elements)",
     _function(lambda qm, x, w, d: b.cry(qm, [2, 0], _angles(0.2, d, real=np.float64 if _real(d) is np.float32
                                                          else np.float32))), None, Corvane, True),
    ("function: a controlled phase (its form)",
     _function(lambda qm, x, w, d: b.controlledphaseshift(qm, [0, 2], w)), None, Corvane, True),
    ("function: a controlled phase of an input column, daggered (its form)",
     _function(lambda qm, x, w, d: b.controlledphaseshift(qm, [2, 1], x[:, 1:2], use_dagger=True)), None, Corvane,
     True),
    ("function: a controlled phase whose dagger is no bool (its elements)",
     _function(lambda qm, x, w, d: b.controlledphaseshift(qm, [0, 2], w, use_dagger=1)), None, Corvane, True),
    ("function: a controlled rotation of one angle a row in one axis (its elements)",
     _function(lambda qm, x, w, d: b.crx(qm, [0, 1], QTensor(np.array([0.3, -0.6], _real(d))))), None, Corvane,
     True),
    ("function: a controlled phase of one angle a row in one axis, daggered (its elements)",
     _function(lambda qm, x, w, d: b.controlledphaseshift(qm, [2, 1], QTensor(np.array([0.3, -0.6], _real(d))),
                                                          use_dagger=True)), None, Corvane, True),
    ("function: a controlled rotation of angles of three axes (refused)",
     _function(lambda qm, x, w, d: b.cry(qm, [0, 2], QTensor(np.full((1, 1, 1), 0.3, _real(d))))), None, Corvane,
     False),
    ("function: a controlled rotation of two angles a row (refused)",
     _function(lambda qm, x, w, d: b.crz(qm, [1, 0], QTensor(np.full((1, 2), 0.3, _real(d))))), None, Corvane,
     False),
    ("function: an excitation function (its form, the object's elements)",
     _function(lambda qm, x, w, d: b.single_excitation(qm, [2, 0], w)), None, Corvane, True),
    ("function: an excitation function of a number, daggered (its form, the object's elements)",
     _function(lambda qm, x, w, d: b.single_excitation(qm, [1, 2], 0.4, use_dagger=True)), None, Corvane, True),
    ("function: an excitation function of an angle per row (its form, the object's elements)",
     _function(lambda qm, x, w, d: b.double_excitation(qm, [3, 0, 2, 1], x[:, 1:2])), None,
     lambda n, **kw: Corvane(4, **kw), True),
    ("function: an excitation function of angles of one dimension (the object's elements)",
     _function(lambda qm, x, w, d: b.single_excitation(qm, [0, 1], QTensor(np.array([0.3], _real(d))))), None,
     Corvane, True),
    ("function: a Pauli-word rotation of wires of another type (its elements)",
     _function(lambda qm, x, w, d: b.rzz(qm, [np.int64(0), 1], w)), None, Corvane, True),
    ("function: a Pauli-word rotation of angles of one dimension (its form)",
     _function(lambda qm, x, w, d: b.rzz(qm, [0, 1], QTensor(np.array([0.3], _real(d))))), None, Corvane, True),
    ("function: a Pauli-word rotation of an input column (its form)",
     _function(lambda qm, x, w, d: b.isingzz(qm, [2, 1], x[:, 1:2])), None, Corvane, True),
    ("function: a rotation of two basis states, daggered (its form)",
     _function(lambda qm, x, w, d: b.isingxy(qm, [0, 2], w, use_dagger=True)), None, Corvane, True),
    ("function: a Z word on any wires (its form)",
     _function(lambda qm, x, w, d: b.multirz(qm, [2, 0, 1], w)), None, Corvane, True),
    ("function: U3 of a one-row input on the batch (its form)",
     _function(lambda qm, x, w, d: b.u3(qm, 1, QTensor(np.array([[0.3, -0.2, 0.8]], _real(d)), requires_grad=True))),
     None, Corvane, True),
    ("function: U3 of angles given as one dimension (its form)",
     _function(lambda qm, x, w, d: b.u3(qm, 1, QTensor(np.array([0.3, -0.2, 0.8], _real(d))))), None, Corvane, True),
    ("function: a unitary on two wires", _function(lambda qm, x, w, d: b.unitary(qm, [2, 0], _unitary(4, d))), None,
     Corvane, True),
    ("function: a daggered unitary on one wire given as an int",
     _function(lambda qm, x, w, d: b.unitary(qm, 1, _unitary(2, d), use_dagger=True)), None, Corvane, True),
    ("function: a unitary of a matrix of the other precision (cast to the machine's first)",
     _function(lambda qm, x, w, d: b.unitary(qm, [0, 1], _unitary(4, kcomplex128 if d == kcomplex64 else kcomplex64))),
     None, Corvane, True),
    ("function: a unitary on three wires",
     _function(lambda qm, x, w, d: b.unitary(qm, [1, 2, 0], _unitary(8, d))), None, Corvane, False),
    ("function: a unitary whose matrix needs a gradient",
     _function(lambda qm, x, w, d: b.unitary(qm, [0, 1], _unitary(4, d, grad=True))), None, Corvane, False),
    ("function: a unitary of a repeated wire", _function(lambda qm, x, w, d: b.unitary(qm, [1, 1], _unitary(4, d))),
     None, Corvane, False),
    ("function: a unitary of a bool wire", _function(lambda qm, x, w, d: b.unitary(qm, [True, 0], _unitary(4, d))),
     None, Corvane, False),
    ("function: a unitary of wires of another type",
     _function(lambda qm, x, w, d: b.unitary(qm, [np.int64(2), 0], _unitary(4, d))), None, Corvane, False),
    ("function: a unitary of a wire past the machine",
     _function(lambda qm, x, w, d: b.unitary(qm, [0, 3], _unitary(4, d))), None, Corvane, False),
    ("function: a unitary of wires given as a string",
     _function(lambda qm, x, w, d: b.unitary(qm, "01", _unitary(4, d))), None, Corvane, False),
    ("function: a unitary, the library's gate call rebound",
     _function(lambda qm, x, w, d: b.unitary(qm, [0, 1], _unitary(4, d))), _patched(lambda: b, "quantum_gate_op"),
     Corvane, False),
    ("function: a Pauli-word rotation of a repeated wire",
     _function(lambda qm, x, w, d: b.rxx(qm, [1, 1], w)), None, Corvane, False),
    ("function: a Pauli-word rotation of wires as a tuple", _function(lambda qm, x, w, d: b.rzz(qm, (2, 0), w)), None,
     Corvane, True),
    ("function: a Pauli-word rotation of a bool wire", _function(lambda qm, x, w, d: b.rzz(qm, [True, 2], w)), None,
     Corvane, False),
    ("function: a Pauli-word rotation of a negative wire", _function(lambda qm, x, w, d: b.rzz(qm, [0, -1], w)), None,
     Corvane, False),
    ("function: a Pauli-word rotation of a wire past the machine",
     _function(lambda qm, x, w, d: b.rzz(qm, [3, 0], w)), None, Corvane, False),
    ("function: a Pauli-word rotation, its matrix source rebound (its elements)",
     _function(lambda qm, x, w, d: b.rzz(qm, [0, 1], w)), _patched(lambda: b, "rzz_matrix"), Corvane, True),
    ("function: a Pauli-word rotation whose dagger is no bool (made a bool)",
     _function(lambda qm, x, w, d: b.rzz(qm, [1, 2], w, use_dagger=np.bool_(True))), None, Corvane, True),
    ("function: a rotation of its wire in a list", _function(lambda qm, x, w, d: b.rx(qm, [2], w)), None, Corvane,
     True),
    ("function: a rotation of a negative wire", _function(lambda qm, x, w, d: b.rx(qm, -1, w)), None, Corvane, False),
    ("function: a rotation of a bool wire", _function(lambda qm, x, w, d: b.rx(qm, True, w)), None, Corvane, False),
    ("function: U2 given three angles", _function(lambda qm, x, w, d: b.u2(qm, 0, QTensor(np.zeros((1, 3), _real(d))))),
     None, Corvane, False),
    ("function: a dagger of NumPy's bool (made a bool)",
     _function(lambda qm, x, w, d: b.rx(qm, 2, w, use_dagger=np.bool_(True))), None, Corvane, True),
    ("function: the states reset in the run", _function(lambda qm, x, w, d: b.ry(qm, 1, w)), _states_reset, Corvane,
     True),
    ("function: the tape handed over in the run", _function(lambda qm, x, w, d: b.ry(qm, 1, w)), _tape_taken,
     Corvane, True),
    ("function: angles of the other precision",
     _function(lambda qm, x, w, d: b.ry(qm, 1, _angles(0.2, d, real=np.float64 if _real(d) is np.float32
                                                        else np.float32))), None, Corvane, False),
    ("function: angles given as a list", _function(lambda qm, x, w, d: b.ry(qm, 1, [0.2])), None, Corvane, False),
    ("function: wires of another type", _function(lambda qm, x, w, d: b.ry(qm, np.int64(1), w)), None, Corvane,
     False),
    ("function: a wire past the machine", _function(lambda qm, x, w, d: b.ry(qm, 3, w)), None, Corvane, False),
    ("function: a repeated wire", _function(lambda qm, x, w, d: b.cnot(qm, [1, 1])), None, Corvane, False),
    ("function: a fixed gate given angles", _function(lambda qm, x, w, d: b.cnot(qm, [0, 1], w)), None, Corvane,
     False),
    ("machine: a subclass", _function(lambda qm, x, w, d: b.ry(qm, 1, w)), None, _SubMachine, False),
    ("machine: no recorder", _function(lambda qm, x, w, d: b.ry(qm, 1, w)), _flag("_recorder", None), Corvane,
     False),
    ("machine: not record-only", _function(lambda qm, x, w, d: b.ry(qm, 1, w)), _flag("_just_defined", False),
     Corvane, False),
    ("machine: no op history", _function(lambda qm, x, w, d: b.ry(qm, 1, w)), _flag("_save_op_history_flag", False),
     Corvane, False),
    ("machine: inside a measurement", _function(lambda qm, x, w, d: b.ry(qm, 1, w)),
     _flag("_if_op_within_measure_proc", True), Corvane, False),
    ("machine: not the adjoint mode", _function(lambda qm, x, w, d: b.ry(qm, 1, w)), _flag("_kittering", "other"),
     Corvane, False),
    ("machine: circuit text", _function(lambda qm, x, w, d: b.ry(qm, 1, w)), _flag("save_ir", True), Corvane, False),
    ("machine: qubits reordered", _function(lambda qm, x, w, d: b.rzx(qm, [0, 1], w)), _flag("use_qr", True), Corvane,
     False),
    ("machine: no decomposition", _function(lambda qm, x, w, d: b.ry(qm, 1, w)), _flag("_enable_decompose", False),
     Corvane, False),
    ("machine: no decomposition, a form gate", _function(lambda qm, x, w, d: b.rxx(qm, [0, 1], w)),
     _flag("_enable_decompose", False), Corvane, False),
    ("machine: not record-only, by its setter", _function(lambda qm, x, w, d: b.ry(qm, 1, w)),
     _set("_just_defined", False), Corvane, False),
    ("machine: inside a measurement, by its attribute", _function(lambda qm, x, w, d: b.rxx(qm, [0, 1], w)),
     _set("_if_op_within_measure_proc", True), Corvane, False),
    ("machine: circuit text, by its attribute", _function(lambda qm, x, w, d: b.cnot(qm, [0, 1])),
     _set("save_ir", True), Corvane, False),
    ("machine: a field changed and put back before the gate", _function(lambda qm, x, w, d: b.ry(qm, 1, w)),
     _put_back("_just_defined", False), Corvane, True),
    ("machine: a parameter registry of another class, a form gate",
     _function(lambda qm, x, w, d: b.rzz(qm, [0, 1], w)), _replaced("params_dict", _Registry), Corvane, True),
    ("machine: trained columns in a set of another class",
     _function(lambda qm, x, w, d: b.rx(qm, 2, w)), _replaced("train_params_indices", _Indices), Corvane, True),
    ("machine: a column count of another type",
     _function(lambda qm, x, w, d: b.rz(qm, 1, x[:, 1:2])), _replaced("total_params", np.int64), Corvane, True),
    ("machine: a gate after a measurement", _function(lambda qm, x, w, d: b.ry(qm, 1, w)), _measured, Corvane, False),
    ("machine: a form gate after a measurement",
     _function(lambda qm, x, w, d: b.u3(qm, 1, QTensor(np.full((1, 3), 0.4, _real(d))))), _measured, Corvane, False),
    ("machine: gates waiting", _function(lambda qm, x, w, d: b.ry(qm, 1, w)), _waiting, Corvane, False),
    ("machine: no recorder, a form gate", _module(lambda d: b.IsingYY(has_params=True, trainable=True,
                                                                      init_params=0.2, wires=[0, 1], dtype=d)),
     _flag("_recorder", None), Corvane, False),
    ("override: gates applied", _function(lambda qm, x, w, d: b.ry(qm, 1, w)), _override(not_just_define_op), Corvane,
     False),
    ("override: no op history", _function(lambda qm, x, w, d: b.cnot(qm, [0, 1])), _override(not_save_op_history),
     Corvane, False),
    ("a rebound library name", _module(_ry), _patched(lambda: b, "quantum_gate_op"), Corvane, False),
    ("a rebound matrix source", _function(lambda qm, x, w, d: b.ry(qm, 1, w)), _patched(lambda: b, "ry_matrix"),
     Corvane, False),
    ("a rebound matrix source of a form gate (its elements)", _function(lambda qm, x, w, d: b.crx(qm, [0, 1], w)),
     _patched(lambda: b, "crx_matrix"), Corvane, True),
    ("a rebound library name, a form gate (its elements)", _function(lambda qm, x, w, d: b.ryy(qm, [0, 1], w)),
     _patched(lambda: b, "check_wires_valid"), Corvane, False),
    ("a rebound state update, a form gate", _module(lambda d: b.U3(has_params=True, trainable=True,
                                                                   init_params=[[0.1, 0.2, 0.3]], wires=0, dtype=d)),
     _patched(lambda: b._utils, "_default_apply_operation"), Corvane, False),
    ("a rebound state update", _module(_ry), _patched(lambda: b._utils, "_default_apply_operation"), Corvane, False),
    ("the backend's state update rebound", _function(lambda qm, x, w, d: b.ry(qm, 1, w)),
     _patched(lambda: b.global_backend, "_apply_operation"), Corvane, False),
]


class _Circuit(Module):
    """An RY embedding of the input's first column and a Hadamard, then the row's gate call, then
    <Z> on every wire."""

    def __init__(self, dtype, setup, context, machine, monkeypatch):
        super().__init__()
        self.qm = machine(3, dtype=dtype, kittering="adjoint")
        self.w = Parameter((1, 1), dtype=b.kfloat32 if dtype == kcomplex64 else b.kfloat64)
        self.w.copy_value_from(np.array([[0.7]], dtype=_real(dtype)))
        self.gates = ModuleList([])
        self.call = setup(self, dtype)
        self.context = context or (lambda qm, mp: contextlib.nullcontext())
        self.monkeypatch = monkeypatch
        self.measure = Orvalith({"Z0": 1.0, "Z1": 0.5, "Z2": -0.3, "X1 Y2": 0.2})
        self.taped = []

    def forward(self, x):
        qm = self.qm
        qm.reset_states(x.shape[0])
        b.ry(qm, 0, x[:, 0:1])
        b.hadamard(qm, 2)
        with self.context(qm, self.monkeypatch):
            rec = corvane.run_recorder(qm)
            before = None if rec is None else (rec.tape, len(rec.tape))
            self.call(qm, x)
            rec = corvane.run_recorder(qm)
            self.taped.append(before is not None and rec is not None
                              and len(rec.tape) > (before[1] if rec.tape is before[0] else 0))
        return self.measure(q_machine=qm)


def _step(dtype, case, monkeypatch, rule):
    """(whether the gate call went onto the tape straight, without a gate module's `forward`; the
    records and the registry; the outputs and gradients), or (the error, None, None)."""
    _, setup, context, machine, _ = case
    forwards = []
    real = silbane._check_op_dtype_with_qm  # read by `forward` alone
    with monkeypatch.context() as mp:
        mp.setattr(silbane, "_check_op_dtype_with_qm", lambda *a: (forwards.append(a[0]), real(*a))[1])
        if not rule:  # the full road: nothing recorded straight, a gate function's gate recorded whole
            mp.setattr(b, "record_form", lambda *args: None)
            mp.setattr(b, "decomposed_record", None)
        circuit = _Circuit(dtype, setup, context, machine, monkeypatch)
        layer = PellanceAdjoint(circuit)
        x = QTensor(np.array([[0.3, -0.8], [1.1, 0.25]], dtype=_real(dtype)), requires_grad=True)
        try:
            y = layer(x)
            y.sum().backward()
        except (AssertionError, TypeError, ValueError, RuntimeError) as e:
            return (type(e), str(e)), None, None
    qm = circuit.qm
    assert qm.__dict__.get("_recorder") is None  # the run's recorder goes with the run
    records = [({k: _by_value(r[k]) for k in ("name", "wires", "use_dagger", "hyper_parameters")},
                None if r["params"] is None else r["params"].to_numpy()) for r in qm.op_history]
    registry = ((qm.total_params, qm.total_train_params, sorted(qm.train_params_indices)),
                [{k: v for k, v in e.items() if k != "value"} for e in qm.params_dict.values()])
    grads = [None if t is None else t.to_numpy() for t in [y, x.grad] + [p.grad for p in circuit.parameters()]]
    # a gate module's call is straight only without its `forward` (a decomposed gate function's
    # elements are applied by theirs)
    module = case[0].startswith("module")
    return [t and not (module and forwards) for t in circuit.taped], (records, registry), grads


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("case", RULE_CASES, ids=[c[0] for c in RULE_CASES])
def test_the_record_rule_records_straight_only_where_it_allows_with_the_full_roads_outcome(monkeypatch, dtype, case):
    taped, recorded, grads = _step(dtype, case, monkeypatch, rule=True)
    full_taped, full_recorded, full_grads = _step(dtype, case, monkeypatch, rule=False)
    if grads is None:  # refused: by the full road, with its error
        assert taped == full_taped, case[0]
        return
    assert taped == [case[4]], case[0]
    assert full_taped == [False]
    assert full_grads is not None, full_taped
    records, registry = recorded
    full_records, full_registry = full_recorded
    tol = 1e-5 if dtype == kcomplex64 else 1e-12
    if _by_elements(case[0]):
        # the gate's one entry (or its elements) against the elements of the full road (or its gate
        # recorded whole): the same records before the gate, outputs and gradients
        assert [r[0] for r in records[:2]] == [r[0] for r in full_records[:2]]
        _assert_close(grads, full_grads, 1e-4 if dtype == kcomplex64 else 1e-10)
        return
    assert [r[0] for r in records] == [r[0] for r in full_records]
    for (_, a), (_, c) in zip(records, full_records, strict=True):
        assert (a is None and c is None) or np.array_equal(a, c)
    # the full road registers each use of a one-row tensor on a batch as its broadcast, where the
    # record road registers the tensor itself, once for all its uses (tests/qnn/vqc/sv/common/test_adjoint_tape.py)
    if "one-row input" not in case[0] and "two gates" not in case[0]:
        assert registry == full_registry
    _assert_close(grads, full_grads, tol)


@pytest.mark.parametrize("case", RULE_CASES, ids=[c[0] for c in RULE_CASES])
def test_the_record_rule_judges_every_call_where_the_interpreter_keeps_no_dict_versions(monkeypatch, case):
    # the rule's verdict on the machine's fields and the library's names is kept only while their dicts
    # keep their versions; with no versions to read, every call is judged whole, with the same outcome
    monkeypatch.setattr(b, "_DICT_VERSION", lambda *dicts: -1)
    taped, recorded, grads = _step(kcomplex128, case, monkeypatch, rule=True)
    monkeypatch.undo()
    kept_taped, kept_recorded, kept_grads = _step(kcomplex128, case, monkeypatch, rule=True)
    assert taped == kept_taped, case[0]
    if grads is None:
        assert recorded == kept_recorded
        return
    assert [r[0] for r in recorded[0]] == [r[0] for r in kept_recorded[0]]
    assert recorded[1] == kept_recorded[1]
    for a, c in zip(grads, kept_grads, strict=True):
        assert (a is None and c is None) or np.array_equal(a, c)


def test_the_latest_version_of_dicts_changes_with_their_contents_alone():
    version = _core.tavlo._dict_version
    if version({}) < 0:
        pytest.skip("this interpreter keeps no dict versions")
    d, e, value = {"a": 1, "b": [2]}, {"a": 1, "b": [2]}, object()
    assert version(d) != version(e)  # no two dicts share one
    # (change, whether the version moves)
    changes = [(lambda: d.get("a"), False), (lambda: d["b"].append(3), False), (lambda: d.update(a=1), False),
               (lambda: d.__setitem__("a", 2), True), (lambda: d.__setitem__("c", value), True),
               (lambda: d.__setitem__("c", value), False), (lambda: d.pop("c"), True),
               (lambda: d.update(b=[2]), True), (lambda: d.setdefault("z", 0), True), (d.clear, True)]
    for change, moves in changes:
        before = version(d)
        change()
        assert (version(d) != before) is moves, (change, moves)
    # of several dicts: moves when any one of them changes, whichever changed last before
    f = {"x": 1}
    for target in (d, e, f, e):
        before = version(d, e, f)
        target["new"] = object()
        assert version(d, e, f) != before
        before = version(d, e, f)
        target.get("new"), target.setdefault("new", None)
        assert version(d, e, f) == before
    assert version([]) == version(None) == version(d, []) == version() == -1


def _by_elements(name):
    """Whether a row's gate goes onto the tape in another shape than the full road's record: a gate
    module of a form of its own (one entry, where its `forward` makes its elements) or a gate recorded
    as its elements (where the full road records it whole)."""
    return ("(its elements)" in name or "the object's elements)" in name
            or (name.startswith("module") and "(its form" in name))


def _assert_close(grads, full_grads, tol):
    for a, c in zip(grads, full_grads, strict=True):
        assert (a is None) == (c is None)
        if a is not None:
            np.testing.assert_allclose(a, c, rtol=tol, atol=tol)


def test_the_run_keeps_its_recorder_only_while_it_runs():
    qm = Corvane(2, dtype=kcomplex128, kittering="adjoint")
    assert qm._recorder is None and corvane.run_recorder(qm) is None
    with AdjointRunningScope(qm):
        assert qm._recorder is not None  # in the run, its recorder made at its first gate
        outer = corvane.run_recorder(qm)
        assert outer.tape is corvane.record_tape(qm, qm.dtype) and (outer.num_wires, outer.double) == (2, True)
        with AdjointRunningScope(qm):
            # the tape of this history is there: the inner run's own recorder over it at once
            assert qm._recorder is not outer and qm._recorder.tape is outer.tape
            qm.reset_states(2)  # the inner run's own history and tape
            inner = corvane.run_recorder(qm).tape
        # the outer run records on, onto the machine's tape now
        assert corvane.run_recorder(qm).tape is inner is corvane.record_tape(qm, qm.dtype) is not outer.tape
        qm.reset_states(3)  # a new run's history: a new tape, and a recorder over it
        assert corvane.run_recorder(qm).tape is corvane.record_tape(qm, qm.dtype) is not inner
        twin = qm.__getstate__()
        assert twin["_recorder"] is None and qm._recorder is not None  # a copy is outside the run
    assert qm._recorder is None


def test_a_layer_run_inside_a_run_gives_it_back_its_recorder_switches_and_outputs():
    class Circuit(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(2, dtype=kcomplex128, kittering="adjoint")
            self.w = Parameter([1, 2], dtype=b.kfloat64)

        def forward(self, x):
            self.qm.reset_states(1)
            b.ry(self.qm, 0, self.w[:, [0]])
            b.rx(self.qm, 1, self.w[:, [1]])
            return Orvalith(obs={"Z0": 1.0, "X0 Y1": 0.5})(q_machine=self.qm)

    circuit = Circuit()
    layer, qm = PellanceAdjoint(circuit), circuit.qm
    x = QTensor(np.zeros((1, 1)))
    before = (qm._just_defined, qm._save_op_history_flag, qm._in_qadjoint)
    alone = layer(x).to_numpy()  # the usual call: the run's own recorder and outputs go with it
    assert qm._recorder is None and "_measured_outputs" not in qm.__dict__
    assert (qm._just_defined, qm._save_op_history_flag, qm._in_qadjoint) == before
    with AdjointRunningScope(qm):
        outer_outputs = qm._measured_outputs
        switches = (qm._just_defined, qm._save_op_history_flag, qm._in_qadjoint)
        inner = layer(x).to_numpy()
        # the outer run records on (a recorder over the machine's tape), keeps its own outputs' list
        # and its switches
        assert corvane.run_recorder(qm) is not None and qm._measured_outputs is outer_outputs == []
        assert (qm._just_defined, qm._save_op_history_flag, qm._in_qadjoint) == switches
    assert qm._recorder is None and "_measured_outputs" not in qm.__dict__
    np.testing.assert_array_equal(inner, alone)


@pytest.mark.parametrize("wires, message", [
    ([1, 1], r"^unitary: repeated wires in \[1, 1\]$"),
    ([True, 0], r"^unitary: wires must be an integer or a list of integers, got \[True, 0\]$"),
    ("01", r"^unitary: wires must be an integer or a list of integers, got '01'$"),
])
def test_a_unitary_the_rule_declines_for_its_wires_is_refused_by_the_wire_check(monkeypatch, wires, message):
    # the record rule runs before the wire check and declines these wires; the check still refuses them
    case = ("a unitary", _function(lambda qm, x, w, d: b.unitary(qm, wires, _unitary(4, d))), None, Corvane, False)
    error, _, grads = _step(kcomplex128, case, monkeypatch, rule=True)
    assert grads is None
    assert error[0] is ValueError and re.search(message, error[1]), error


@pytest.mark.parametrize("record, taken", [(b._record_adjoint_gate, True), (b._record_whole, False)])
def test_a_controlled_rotation_of_other_angles_goes_as_its_elements_from_a_function_only(record, taken):
    # angles of the other precision: the rule sends a gate function's call to the decomposition's
    # elements; a gate object's call declines them (its `forward` makes them) and leaves no trace
    qm = Corvane(3, dtype=kcomplex64, kittering="adjoint")
    angles = _angles(0.2, kcomplex64, rows=1, real=np.float64)
    got = None
    with AdjointRunningScope(qm):
        qm.reset_states(BATCH)
        assert b.record_form("cry", "cry_matrix", 2, qm, [2, 0], angles, False)[0] == "elements"
        before = (len(qm.op_history), qm.total_params, dict(qm.params_dict))
        got = record("cry", "cry_matrix", 2, qm, [2, 0], angles, False)
        after = (len(qm.op_history), qm.total_params, dict(qm.params_dict))
    assert got is taken
    assert (after != before) is taken


_REGISTERED = QTensor(np.zeros((1, 1)))


def _fields(registered=None):
    """The registry part of a machine's fields in the middle of a run: two angles counted, one trained."""
    fields = {"total_params": 2, "total_train_params": 1, "train_params_indices": {1}, "params_dict": {}}
    if registered is not None:
        fields["params_dict"][id(registered)] = {"value": registered, "total_params": 1, "total_train_params": 0,
                                                  "input_or_w": "input", "params_num": 1, "uses": [(0, 1)]}
    return fields


def _registry_state(fields, ready):
    return ({k: v for k, v in fields.items() if k != "params_dict"},
            [(key, list(e.items())) for key, e in fields["params_dict"].items()], list(ready))


@pytest.mark.parametrize("k, trained, weight, kept", [
    (1, 8, False, True), (1, 0, False, True), (3, 8, True, True), (2, 0, True, False), (1, 8, False, False)])
def test_a_new_angle_tensor_is_registered_by_the_core_as_by_the_road_written_out(k, trained, weight, kept):
    # the entry (its keys in the full road's order), the column counts, the trained columns, the column
    # handed back, and the kept verdict moved on to the dicts' latest version (or left unjudged)
    params = Parameter((1, k)) if weight else QTensor(np.zeros((1, k)), requires_grad=bool(trained))
    states = []
    for register in (b._REGISTER_ANGLES, lambda f, r, *a: b._register_as_itself(f, r, *a[:4])):
        fields = _fields()
        ready = ["recorder", 0 if kept else None]
        column = register(fields, ready, params, k, trained, weight, b._G, b._UTILS_NAMES)
        if kept:
            assert ready[1] == _tv._dict_version(fields, b._G, b._UTILS_NAMES)
            ready[1] = "moved"
        states.append((column, _registry_state(fields, ready)))
    assert states[0] == states[1]
    assert states[0][0] == (1 if trained else -1)


@pytest.mark.parametrize("fields", [
    _fields(registered=_REGISTERED), dict(_fields(), params_dict=_Registry()),
    dict(_fields(), total_params=np.int64(2)), dict(_fields(), train_params_indices=_Indices({1})),
    {"total_params": 2, "params_dict": {}}])
def test_the_core_leaves_a_registered_tensor_and_fields_of_another_form_to_the_road_written_out(fields):
    before = _registry_state(fields, ["recorder", 0])
    assert b._REGISTER_ANGLES(fields, ["recorder", 0], _REGISTERED, 1, 8, False, b._G) is None
    assert _registry_state(fields, ["recorder", 0]) == before
