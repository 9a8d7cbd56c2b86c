"""The adjoint layer's short roads (the usual run's plan and replay read straight from the machine's
fields) against the general road they stand for: for every form of run, with the short roads taken
or switched off, the same outputs and gradients bit for bit, or the same error."""
import copy
import pickle

import numpy as np
import pytest

from pytavlo.dtype import kcomplex64, kcomplex128, kfloat32, kfloat64
from pytavlo.nn import Module, Parameter
from pytavlo.qnn.vqc import Corvane, Orvalith, cnot, rx, ry
from pytavlo.qnn.vqc.common.vantorel import orvalith
from pytavlo.qnn.vqc.sv.common import helmish
from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
from pytavlo.tensor import QTensor, no_grad

N = 3
SUM = {"Z0": 0.5, "X0 Y1": -0.3, "Z1 Z2": 0.8, "I0": 0.1}


class Circuit(Module):
    """RY of a Parameter's columns and of the input on every wire, a CNOT chain, a Pauli sum; `form`
    changes what the run does around its measurement."""

    def __init__(self, form, dtype):
        super().__init__()
        self.form = form
        self.real = kfloat64 if dtype == kcomplex128 else kfloat32
        self.qm = Corvane(N, dtype=dtype, kittering="adjoint")
        self.w = Parameter([1, N], dtype=self.real)
        self.w.init_from_tensor(QTensor(np.array([[0.3, -0.7, 1.1]]), dtype=self.real))
        self.meas = Orvalith(obs=[SUM, {"Y2": 1.0}] if form == "two sums" else SUM)
        self.other = Orvalith(obs={"X1": 1.0})

    def forward(self, x):
        qm, form = self.qm, self.form
        qm.reset_states(x.shape[0])
        if form == "state in the graph":  # the start a tensor that requires grad (the replay copies it)
            start = QTensor(qm.states.to_numpy(), dtype=qm.dtype)
            start.requires_grad = True
            qm.states = start * 1.0
        for w in range(N):
            ry(qm, w, x[:, [w]])
            if form != "nothing trained":  # else only the input is trained
                rx(qm, w, self.w[:, [w]])
        for w in range(N - 1):
            cnot(qm, [w, w + 1])
        if form == "measured before":
            self.other(q_machine=qm)
        y = self.meas(q_machine=qm)
        if form == "history read":
            assert len(qm.op_history) > 0  # the waiting records made
        elif form == "gate after":
            rx(qm, 0, self.w[:, [0]])
        elif form == "both returned":
            from pytavlo.tensor import tensor

            y = tensor.cat([y, self.other(q_machine=qm)], -1)
        return y


class OwnCall(Circuit):
    """A circuit module with a `__call__` of its own, which the layer must call as it is."""

    def __call__(self, x):
        self.calls = getattr(self, "calls", 0) + 1
        return Module.__call__(self, x * 0.5)


FORMS = ["usual", "two sums", "history read", "measured before", "gate after", "both returned", "nothing trained",
         "state in the graph", "own call"]


def _run(form, dtype, steps=2):
    """Each step's (outputs, parameter gradient, input gradient), or the error of the first step."""
    model = (OwnCall if form == "own call" else Circuit)(form, dtype)
    layer = PellanceAdjoint(model)
    out = []
    try:
        for k in range(steps):
            x = QTensor(np.array([[0.2, 0.4, -0.1], [1.0, -0.5, 0.3]]) * (k + 1), dtype=model.real)
            x.requires_grad = True
            model.w.grad = None
            y = layer(x)
            y.backward(QTensor(np.ones(y.shape), dtype=model.real))
            grad = model.w.grad  # none where only the input is trained
            out.append((y.to_numpy(), None if grad is None else grad.to_numpy(), x.grad.to_numpy()))
        with no_grad():  # outputs alone, no plan
            out.append((layer(x).to_numpy(),))
    except (ValueError, AssertionError, RuntimeError) as e:
        return type(e), str(e)
    if form == "own call":
        assert model.calls == steps + 1
    return out


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("form", FORMS)
def test_short_roads_give_the_general_roads_results(monkeypatch, form, dtype):
    taken, replayed, measured = [], [], []
    plan, replay, measure = helmish._kept_form_plan, helmish._replay_taped, orvalith._taped_measure
    monkeypatch.setattr(helmish, "_kept_form_plan", lambda qm, y: taken.append(plan(qm, y)) or taken[-1])
    monkeypatch.setattr(helmish, "_replay_taped", lambda d, data: replayed.append(replay(d, data)) or replayed[-1])
    monkeypatch.setattr(orvalith, "_taped_measure",
                        lambda d, st, sums: measured.append(measure(d, st, sums)) or measured[-1])
    short = _run(form, dtype)
    monkeypatch.setattr(helmish, "_kept_form_plan", lambda qm, y: None)
    monkeypatch.setattr(helmish, "_replay_taped", lambda d, data: None)
    monkeypatch.setattr(orvalith, "_taped_measure", lambda d, st, sums: None)
    monkeypatch.setattr(PellanceAdjoint, "__call__", Module.__call__)  # the layer called as any module
    general = _run(form, dtype)
    if isinstance(general, tuple):
        assert short == general  # the same error, raised by the general road in both runs
        return
    assert isinstance(short, list) and len(short) == len(general) == 3
    for got, want in zip(short, general, strict=True):
        for g, w in zip(got, want, strict=True):
            assert (g is None) is (w is None)
            np.testing.assert_array_equal(g, w)
    # the short roads are taken where the run is the usual one, and decline where anything differs
    assert any(p is not None for p in taken) is (form in ("usual", "two sums", "measured before", "nothing trained",
                                                          "state in the graph", "own call"))
    # the replay of a kept sum's measurement goes with the measurement into one core call; the first
    # step's (the sums not yet prepared) and a state in the graph take the replay alone
    assert any(r is not None for r in replayed) is (form != "state in the graph")
    assert any(m is not None for m in measured) is (form != "state in the graph")


class _OwnForward(PellanceAdjoint):
    def forward(self, x):
        return super().forward(x) * 2.0


def _instance_forward(layer):
    layer.forward = lambda x: PellanceAdjoint.forward(layer, x) * 3.0
    return layer


# calls of the layer that its own `__call__` hands to `Module.__call__`: each gives what that gives
CALLS = {
    "a tensor": (PellanceAdjoint, lambda layer: layer, lambda x: (x,), {}),
    "an array": (PellanceAdjoint, lambda layer: layer, lambda x: (x.to_numpy(),), {}),
    "a subclass's forward": (_OwnForward, lambda layer: layer, lambda x: (x,), {}),
    "an instance's forward": (PellanceAdjoint, _instance_forward, lambda x: (x,), {}),
    "no input": (PellanceAdjoint, lambda layer: layer, lambda x: (), {}),
    "an extra argument": (PellanceAdjoint, lambda layer: layer, lambda x: (x, 1), {}),
    "a keyword": (PellanceAdjoint, lambda layer: layer, lambda x: (x,), {"scale": 2}),
}


def _called(monkeypatch, how, general):
    cls, setup, args, kwargs = CALLS[how]
    with monkeypatch.context() as m:
        if general:
            m.setattr(PellanceAdjoint, "__call__", Module.__call__)
        model = Circuit("usual", kcomplex128)
        layer = setup(cls(model))
        x = QTensor(np.array([[0.2, 0.4, -0.1]]), dtype=kfloat64)
        try:
            y = layer(*args(x), **kwargs)
            y.backward(QTensor(np.ones(y.shape), dtype=kfloat64))
        except TypeError as e:
            return type(e), str(e)
        return y.to_numpy(), model.w.grad.to_numpy()


@pytest.mark.parametrize("how", list(CALLS))
def test_layer_call_is_the_module_call(monkeypatch, how):
    got, want = _called(monkeypatch, how, False), _called(monkeypatch, how, True)
    if isinstance(want[0], type):
        assert got == want
        return
    for g, w in zip(got, want, strict=True):
        np.testing.assert_array_equal(g, w)


def _records_run(dtype, hold, read_copy=False):
    """(the gates' records waiting after the forward, the history as read then, its second read, the
    output and gradients, the history of a copy of the machine made before the read) of the second step
    of the usual run (the first prepares the measurement's sums); with `hold` a reader holds the
    history list from the reset on."""
    model = Circuit("usual", dtype)
    qm, layer, held = model.qm, PellanceAdjoint(model), []
    reset = qm.reset_states

    def reset_and_hold(batch):
        reset(batch)
        if hold:
            held.append(qm.op_history)

    object.__setattr__(qm, "reset_states", reset_and_hold)
    x = QTensor(np.array([[0.2, 0.4, -0.1], [1.0, -0.5, 0.3]]), dtype=model.real)
    x.requires_grad = True
    layer(x).backward(QTensor(np.ones([2, 1]), dtype=model.real))
    model.w.grad = x.grad = None
    held.clear()
    y = layer(x)
    waiting = len(qm.__dict__["_gate_records"])
    copied = copy.deepcopy(qm).op_history if read_copy else None
    first = qm.op_history
    second = list(qm.op_history)
    y.backward(QTensor(np.ones(y.shape), dtype=model.real))
    assert not hold or held[0] is first  # the reader's list holds every record
    return waiting, first, second, [y.to_numpy(), model.w.grad.to_numpy(), x.grad.to_numpy()], copied


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_records_made_when_the_history_is_read_are_those_made_at_once(dtype):
    # the records of the gates taken onto the tape wait while nothing but the machine holds the history
    # list, and are made when it is read: the records a reader holding the list saw made at once, key
    # for key in the same order, the same objects at every read, the same outputs and gradients
    waiting, lazy, again, results, copied = _records_run(dtype, hold=False, read_copy=True)
    held_waiting, eager, _, held_results, _ = _records_run(dtype, hold=True)
    assert (waiting, held_waiting) == (2 * N + N - 1, 0)
    assert len(lazy) == len(eager) == len(copied) > waiting
    assert [r["name"] for r in lazy][:4] == ["ry", "rx", "ry", "rx"]
    assert all(a is b for a, b in zip(lazy, again, strict=True))
    for rec, want, other in zip(lazy, eager, copied, strict=True):
        assert list(rec) == list(want) == list(other)
        for key in rec:
            a, b, c = rec[key], want[key], other[key]
            assert type(a) is type(b) is type(c), key
            if isinstance(a, QTensor):
                assert (a.dtype, a.requires_grad) == (b.dtype, b.requires_grad) == (c.dtype, c.requires_grad)
                np.testing.assert_array_equal(a.to_numpy(), b.to_numpy())
                np.testing.assert_array_equal(a.to_numpy(), c.to_numpy())
            else:
                assert a == b == c, key
    for got, want in zip(results, held_results, strict=True):
        np.testing.assert_array_equal(got, want)


def test_waiting_records_go_with_the_run():
    # a reset (or a new history) drops the records still waiting with the run they belong to
    model = Circuit("usual", kcomplex128)
    layer, qm = PellanceAdjoint(model), model.qm
    for _ in range(2):  # the first step prepares the measurement's sums
        layer(QTensor(np.array([[0.2, 0.4, -0.1]]), dtype=kfloat64))
    assert qm.__dict__["_gate_records"]
    qm.reset_states(1)
    assert qm.op_history == [] and not qm.__dict__["_gate_records"]
    layer(QTensor(np.array([[0.2, 0.4, -0.1]]), dtype=kfloat64))
    qm.op_history = [{"name": "mine"}]
    assert qm.op_history == [{"name": "mine"}]


class EveryForm(Module):
    """A gate of every form the tape takes straight (rotations with and without dagger, Pauli words, pairs
    of basis states, controlled rotations of the batch's angles, gates of several angles, fixed gates),
    then a Pauli sum; with `hold` the forward holds the history list from the reset on, so that every
    record is made at once; with `fail` it raises after the gates."""

    def __init__(self, dtype, hold, fail=False):
        super().__init__()
        self.real = kfloat64 if dtype == kcomplex128 else kfloat32
        self.qm = Corvane(4, dtype=dtype, kittering="adjoint")
        self.w = Parameter([1, 12], dtype=self.real)
        self.w.init_from_tensor(QTensor(np.linspace(-1.0, 1.3, 12)[None], dtype=self.real))
        self.meas = Orvalith(obs={"Z0": 0.5, "X1 Y2": -0.3, "Z2 Z3": 0.8})
        self.hold, self.fail = hold, fail

    def forward(self, x):
        from pytavlo.qnn import vqc

        qm, w = self.qm, self.w
        qm.reset_states(x.shape[0])
        held = qm.op_history if self.hold else None
        vqc.ry(qm, 0, x[:, [0]])
        vqc.rx(qm, 1, w[:, [0]], use_dagger=True)
        vqc.hadamard(qm, 2)
        vqc.isingxx(qm, [0, 1], w[:, [1]])
        vqc.rzz(qm, [2, 3], x[:, [2]])
        vqc.crx(qm, [0, 2], w[:, [2]])
        vqc.cry(qm, [2, 1], x[:, [1]])
        vqc.cz(qm, [0, 3], use_dagger=True)
        vqc.u3(qm, 1, w[:, 3:6])
        vqc.single_excitation(qm, [1, 2], w[:, [9]])
        vqc.controlledphaseshift(qm, [3, 0], x[:, [0]])
        vqc.toffoli(qm, [0, 1, 2])
        vqc.t(qm, 1, use_dagger=True)
        vqc.multirz(qm, [0, 2, 3], w[:, [11]])
        if self.fail:
            raise RuntimeError("stopped after the gates")
        del held
        return self.meas(q_machine=qm)


def _every_form_run(dtype, hold, fail=False):
    """(the records waiting after the second step's forward, the history then, a deep copy's and an
    unpickled copy's history, the outputs and gradients), or, with `fail`, the history after the error."""
    model = EveryForm(dtype, hold)
    layer, qm = PellanceAdjoint(model), model.qm
    x = QTensor(np.array([[0.2, 0.4, -0.1], [1.0, -0.5, 0.3]]), dtype=model.real)
    x.requires_grad = True
    layer(x).backward(QTensor(np.ones([2, 1]), dtype=model.real))  # the first step prepares the sums
    model.w.grad = x.grad = None
    if fail:
        model.fail = True
        with pytest.raises(RuntimeError, match="stopped"):
            layer(x)
        return len(qm.__dict__["_gate_records"]), qm.op_history
    y = layer(x)
    waiting = len(qm.__dict__["_gate_records"])
    copies = [copy.deepcopy(qm).op_history, pickle.loads(pickle.dumps(qm)).op_history]
    history = qm.op_history
    y.backward(QTensor(np.ones(y.shape), dtype=model.real))
    return waiting, history, copies, [y.to_numpy(), model.w.grad.to_numpy(), x.grad.to_numpy()]


def _same_records(got, want):
    assert len(got) == len(want)
    for rec, other in zip(got, want, strict=True):
        assert list(rec) == list(other)
        for key in rec:
            a, b = rec[key], other[key]
            assert type(a) is type(b), key
            if isinstance(a, QTensor):
                assert (a.dtype, a.requires_grad) == (b.dtype, b.requires_grad), key
                np.testing.assert_array_equal(a.to_numpy(), b.to_numpy())
            elif key != "params_with_autograd":  # the caller's own tensors, compared by the values above
                assert a == b, key


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_waiting_records_of_every_form_are_those_made_at_once(dtype):
    # every recording form leaves its record waiting and makes it, when the history is read, a copy or
    # a pickle is made, as the record made at once: keys in order, values, the tape's angle copies
    waiting, lazy, copies, results = _every_form_run(dtype, hold=False)
    held_waiting, eager, _, held_results = _every_form_run(dtype, hold=True)
    assert held_waiting == 0 and waiting == 14
    assert [r["name"] for r in lazy][:4] == ["ry", "rx", "hadamard", "isingxx"]
    _same_records(lazy, eager)
    for other in copies:
        _same_records(other, eager)
    for got, want in zip(results, held_results, strict=True):
        np.testing.assert_array_equal(got, want)


def test_waiting_records_survive_an_error_in_the_forward():
    # a forward that raises after its gates leaves their records to the next reader of the history
    waiting, lazy = _every_form_run(kcomplex128, hold=False, fail=True)
    held_waiting, eager = _every_form_run(kcomplex128, hold=True, fail=True)
    assert held_waiting == 0 and waiting == 14
    _same_records(lazy, eager)
