"""One process, two backends: what one backend keeps or decides does not reach the other after
`set_backend`, in either order of the switches."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from pytavlo.backends import set_backend
from tests.torch.conftest import on_backend

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _as_array(t):
    return np.asarray(t.to_numpy() if hasattr(t, "to_numpy") else t.detach().numpy())


def _derivative(gate_name, angle):
    from pytavlo.qnn.vqc import common  # noqa: F401  # the gate classes
    from pytavlo.qnn.vqc.common import brelvic
    from pytavlo.qnn.vqc.common.silbane import operation_derivative

    gate = getattr(brelvic, gate_name)(has_params=True, trainable=True, wires=0, init_params=angle)
    return gate.generator(), operation_derivative(gate)


PAULI = {"RX": np.array([[0, 1], [1, 0]]), "RY": np.array([[0, -1j], [1j, 0]]), "RZ": np.diag([1, -1])}


@pytest.mark.parametrize("first, then", [("pytavlo-ad", "torch"), ("torch", "pytavlo-ad")])
@pytest.mark.parametrize("gate_name", sorted(PAULI))
def test_memoised_generators_belong_to_the_backend_of_the_call(first, then, gate_name):
    # the first call memoises the generator under one backend; after the switch, the gate's
    # generator and derivative are tensors of the other one, with d/dt exp(-i t P / 2)
    on_backend(first, lambda: _derivative(gate_name, 0.3))

    def after():
        from pytavlo.tensor import zeros

        gen, deriv = _derivative(gate_name, 0.3)
        want_type = type(zeros([1]).data)
        return type(gen.data), want_type, _as_array(deriv)

    got_type, want_type, deriv = on_backend(then, after)
    assert got_type is want_type
    p = PAULI[gate_name]
    want = -0.5j * p @ (np.cos(0.15) * np.eye(2) - 1j * np.sin(0.15) * p)
    np.testing.assert_allclose(deriv.reshape(2, 2), want, atol=1e-6)


# a hybrid classifier's loss and gradients, printed as the bits of float32 values
_TRAINING = """
import numpy as np
from pytavlo.nn import Linear, Module
from pytavlo.nn.loss import MeanSquaredError
from pytavlo.qnn.vqc import CNOT, RY, RZ, Corvane, Orvalith, vqc_angle_embedding
from pytavlo.tensor import QTensor


class Model(Module):
    def __init__(self):
        super().__init__()
        self.qm = Corvane(2)
        self.gates = [RY(has_params=True, trainable=True, wires=q, init_params=0.3 + q) for q in (0, 1)]
        self.gates += [RZ(has_params=True, trainable=True, wires=q, init_params=0.7 - q) for q in (0, 1)]
        for i, g in enumerate(self.gates):
            setattr(self, "g%d" % i, g)
        self.cnot = CNOT(wires=[0, 1])
        self.measure = Orvalith(obs={"Z0": 1.0, "X1": 0.5})
        self.head = Linear(1, 1)

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        vqc_angle_embedding(x, [0, 1], self.qm, "X")
        for g in self.gates:
            g(q_machine=self.qm)
        self.cnot(q_machine=self.qm)
        return self.head(self.measure(q_machine=self.qm))


def bits():
    x = np.linspace(-1.2, 1.1, 16, dtype=np.float32).reshape(8, 2)
    y = np.sign(x[:, :1] * x[:, 1:]).astype(np.float32)
    model = Model()
    with_head = [np.array([[0.8]], np.float32), np.array([0.1], np.float32)]
    model.head.weights.data = QTensor(with_head[0]).data
    model.head.bias.data = QTensor(with_head[1]).data
    loss = MeanSquaredError()(QTensor(y), model(QTensor(x)))
    loss.backward()
    values = [loss.to_numpy().ravel()] + [p.grad.to_numpy().ravel() for p in model.parameters()]
    return np.concatenate(values).astype(np.float32).view(np.uint32).tolist()
"""


def test_circuit_modules_imported_under_torch_compute_as_a_fresh_native_process():
    # the circuit modules are first imported while the torch backend is chosen; back on the native
    # backend, the same training step gives the bits of a process that never switched
    namespace = {}
    exec(_TRAINING, namespace)
    want = namespace["bits"]()
    child = textwrap.dedent("""
        from pytavlo.backends import set_backend
        set_backend("torch")
        exec(TRAINING)
        set_backend("pytavlo-ad")
        print(bits())
    """).replace("TRAINING", repr(_TRAINING))
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, env=env, timeout=300,
                         cwd=ROOT)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str(want)


def _gate_calls():
    from pytavlo.qnn.vqc import cnot, hadamard, ry, s
    from pytavlo.tensor import QTensor

    return {"hadamard": lambda qm: hadamard(qm, 0), "s": lambda qm: s(qm, 1), "cnot": lambda qm: cnot(qm, [0, 1]),
            "ry": lambda qm: ry(qm, 1, QTensor([0.5], requires_grad=True))}


@pytest.mark.parametrize("made, used", [("pytavlo-ad", "torch"), ("torch", "pytavlo-ad")])
@pytest.mark.parametrize("gate", ["hadamard", "s", "cnot", "ry"])
def test_gates_refuse_states_made_under_the_other_backend_and_leave_no_trace(made, used, gate):
    from pytavlo.qnn.vqc import Corvane, Orvalith

    def machine():
        qm = Corvane(2)
        qm.reset_states(1)
        return qm

    old = on_backend(made, machine)
    owner = "native" if made == "pytavlo-ad" else "torch"

    def mixed():
        with pytest.raises(TypeError) as refused:
            _gate_calls()[gate](old)
        return str(refused.value)

    message = on_backend(used, mixed)

    def circuit():
        # the gate road that keeps operators per matrix (taken while the machine keeps its op history)
        qm = machine()
        qm.set_save_op_history_flag(True)
        calls = _gate_calls()
        for name in ("hadamard", "s", "cnot"):
            calls[name](qm)
        return _as_array(Orvalith(obs={"X0": 1.0, "Z0 Z1": 0.5, "Y1": 0.25})(q_machine=qm))

    # H on wire 0, S on wire 1 and a CNOT from |00>: (|00> + |11>)/sqrt 2, where <X0> = <Y1> = 0, <Z0 Z1> = 1
    for backend in (made, used):
        np.testing.assert_allclose(on_backend(backend, circuit), [[0.5]], atol=1e-6)
    assert f"machine's state belongs to the {owner} backend" in message


@pytest.mark.parametrize("optimizer", ["SGD", "Adam", "AdamW", "RMSProp", "Adagrad", "Adadelta", "Adamax"])
def test_native_optimizers_refuse_parameters_of_a_model_made_under_torch(optimizer):
    # the model is made and differentiated under the torch backend; a native optimizer given its
    # parameters after the switch used to skip them all and return, the model left as it was
    def made():
        from pytavlo.nn import Linear
        from pytavlo.tensor import QTensor

        model = Linear(3, 2)
        model(QTensor(np.ones((4, 3), np.float32))).sum().backward()
        return model, [_as_array(p).copy() for p in model.parameters()]

    model, before = on_backend("torch", made)
    import pytavlo.optim as optim

    opt = getattr(optim, optimizer)(model.parameters(), lr=0.1)
    with pytest.raises(TypeError, match="belongs to the torch backend"):
        opt.step()
    after = on_backend("torch", lambda: [_as_array(p) for p in model.parameters()])
    for b, a in zip(before, after, strict=True):
        np.testing.assert_array_equal(b, a)


def _native_calls():
    from pytavlo.nn import Linear
    from pytavlo.nn.loss import CrossEntropyLoss, MeanSquaredError
    from pytavlo.tensor import QTensor

    own = QTensor(np.ones((4, 3), np.float32))
    return {
        "Linear": lambda old: Linear(3, 2)(old),
        "mse-output": lambda old: MeanSquaredError()(own, old),
        "mse-target": lambda old: MeanSquaredError()(old, own),
        "CrossEntropyLoss": lambda old: CrossEntropyLoss()(own, old),
    }


@pytest.mark.parametrize("call", ["Linear", "mse-output", "mse-target",
                                  "CrossEntropyLoss"])
def test_native_modules_refuse_tensors_made_under_torch_by_name(call):
    from pytavlo.tensor import QTensor

    old = on_backend("torch", lambda: QTensor(np.full((4, 3), 0.5, np.float32)))
    with pytest.raises(TypeError, match="this tensor belongs to the torch backend"):
        _native_calls()[call](old)


def teardown_module():
    set_backend("pytavlo-ad")
