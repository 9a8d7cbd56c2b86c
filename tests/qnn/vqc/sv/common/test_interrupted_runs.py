"""A training step of a circuit model, or a state loaded into it, interrupted as any call of the
package into C returns (where the interpreter raises a signal's KeyboardInterrupt): the thread's
gradient mode is as it was, and the next steps of the model have the bits of an undisturbed one. Each
interrupted step is the first of a fresh model, whose measurement takes its first road (the one that
applies the gates) then."""
import numpy as np
import pytest

from pytavlo import _core
from pytavlo.dtype import kcomplex128
from pytavlo.nn import Module, ModuleList
from pytavlo.qnn.vqc import Corvane, Orvalith
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
from pytavlo.tensor import QTensor, cat
from tests.interrupts import Interrupt, interrupted_after_call

WIRES = 3


@pytest.fixture(autouse=True)
def _mode_back():
    # a case that finds the mode left off puts it back, so that the others start as usual
    yield
    _core.tavlo.set_grad_enabled(True)


def _model(adjoint, measurements):
    rng = np.random.default_rng(4)

    class Circuit(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(WIRES, dtype=kcomplex128, kittering="adjoint" if adjoint else "")
            rotations = [(b.RY, w) for w in range(WIRES)] + [(b.RZ, 0), (b.CRX, [0, 2])]
            self.gates = ModuleList([cls(has_params=True, trainable=True, wires=w, dtype=kcomplex128,
                                         init_params=rng.uniform(-3, 3, (1, 1))) for cls, w in rotations])
            self.meas = ModuleList([Orvalith(obs={f"Z{w}": 1.0, "X0 Y1": 0.5}) for w in range(measurements)])

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            for w in range(WIRES):
                b.rx(q_machine=self.qm, wires=w, params=x[:, [w]])
            for g in self.gates:
                g(q_machine=self.qm)
            b.cnot(q_machine=self.qm, wires=[0, 1])
            return cat([m(q_machine=self.qm) for m in self.meas], 1)

    circuit = Circuit()
    return (PellanceAdjoint(circuit) if adjoint else circuit), list(circuit.parameters())


def _step(model, params, x):
    for p in params:
        p.grad = None
    out = model(QTensor(x))
    out.sum().backward()
    return np.concatenate([out.to_numpy().ravel()] + [p.grad.to_numpy().ravel() for p in params]).tobytes()


@pytest.mark.parametrize("adjoint, measurements", [(True, 2), (False, 1)],
                         ids=["adjoint layer, two measurements", "backpropagation"])
def test_a_first_step_interrupted_after_any_call_leaves_the_mode_and_the_next_steps_as_they_were(adjoint,
                                                                                                 measurements):
    rng = np.random.default_rng(9)
    x, other = rng.uniform(0, 3, (2, WIRES)), rng.uniform(0, 3, (3, WIRES))
    model, params = _model(adjoint, measurements)
    want = _step(model, params, x), _step(model, params, other)
    calls = interrupted_after_call(None, lambda: _step(*_model(adjoint, measurements), other))
    for k in range(calls):
        model, params = _model(adjoint, measurements)
        try:
            interrupted_after_call(k, lambda m=model, p=params: _step(m, p, other))
        except Interrupt:
            pass
        assert _core.tavlo.is_grad_enabled(), f"interrupted after call {k}: gradient mode left off"
        assert (_step(model, params, x), _step(model, params, other)) == want, f"interrupted after call {k}"


def test_a_state_loaded_into_a_model_interrupted_after_any_call_leaves_the_mode_as_it_was():
    # the parameters' values are copied with recording switched off
    model, _ = _model(False, 1)
    state = _model(False, 1)[0].state_dict()
    calls = interrupted_after_call(None, lambda: model.load_state_dict(state))
    assert calls > 0
    for k in range(calls):
        try:
            interrupted_after_call(k, lambda: model.load_state_dict(state))
        except Interrupt:
            pass
        assert _core.tavlo.is_grad_enabled(), f"interrupted after call {k}: gradient mode left off"
