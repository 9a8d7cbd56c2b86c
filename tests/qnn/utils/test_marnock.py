"""The layer over user Qiskit circuits, on real Qiskit circuits run by its reference primitives."""
import numpy as np
import pytest

qiskit = pytest.importorskip("qiskit")
from qiskit import QuantumCircuit  # noqa: E402
from qiskit.primitives import StatevectorEstimator  # noqa: E402
from qiskit.quantum_info import SparsePauliOp, Statevector  # noqa: E402

from pytavlo import _core  # noqa: E402
from pytavlo.dtype import kfloat32, kfloat64  # noqa: E402
from pytavlo.nn.module import Module  # noqa: E402
from pytavlo.qnn.utils import marnock as M  # noqa: E402
from pytavlo.tensor import QTensor  # noqa: E402
from tests.gradcheck import check_grad  # noqa: E402

CoreTensor = _core.Tensor


def angle_circuit(x, w):
    """Two qubits: inputs as RY angles, four weights."""
    qc = QuantumCircuit(2)
    qc.ry(x[0], 0)
    qc.ry(x[1], 1)
    qc.rz(w[0], 0)
    qc.ry(w[1], 0)
    qc.cx(0, 1)
    qc.ry(w[2], 1)
    qc.rx(w[3], 0)
    return qc


class AngleCircuits:
    """A user object whose run returns <Z0> and <Z1> through Qiskit's reference estimator."""

    observables = [SparsePauliOp("IZ"), SparsePauliOp("ZI")]

    def __init__(self):
        self.estimator = StatevectorEstimator()

    def run(self, x, w):
        job = self.estimator.run([(angle_circuit(x, w), self.observables)])
        return np.asarray(job.result()[0].data.evs)


def angle_reference(x, w):
    sv = Statevector(angle_circuit(x, w))
    return np.array([sv.expectation_value(o).real for o in AngleCircuits.observables])


class AmplitudeCircuits:
    """The layer's documented example: 16 features as the initial state of four qubits, 24 weights."""

    def __init__(self, num_qubits=4):
        self.n_qubits = num_qubits
        self.observable = SparsePauliOp("IIIZ")

    def circuit(self, x, w):
        x = np.asarray(x, dtype=np.float64)
        w = np.asarray(w, dtype=np.float64).reshape(self.n_qubits, 6)
        qc = QuantumCircuit(self.n_qubits)
        qc.initialize(x / np.linalg.norm(x), range(self.n_qubits))
        for q in range(self.n_qubits):
            qc.rz(w[q, 0], q)
            qc.ry(w[q, 1], q)
            qc.rz(w[q, 2], q)
        for layer in range(3):
            for q in range(self.n_qubits):
                qc.cx(q, (q + 1) % self.n_qubits)
            for q in range(self.n_qubits):
                qc.ry(w[q, 3 + layer], q)
        return qc

    def run(self, x, w):
        return Statevector(self.circuit(x, w)).expectation_value(self.observable).real


def layer_with(obj, weights):
    layer = M.MarnockV2(obj, len(weights))
    layer.m_para.data = CoreTensor(np.asarray(weights, dtype=np.float32))
    layer.m_para.requires_grad = True
    return layer


@pytest.fixture
def rng():
    return np.random.default_rng(7)


def test_forward_matches_qiskit(rng):
    w = rng.uniform(0, 2 * np.pi, 4)
    layer = layer_with(AngleCircuits(), w)
    w32 = np.array(layer.m_para.to_numpy(), dtype=np.float64)
    xs = rng.uniform(-1, 1, (3, 2))
    out = layer(QTensor(xs, dtype=kfloat64))
    assert out.shape == [3, 2] and out.dtype == kfloat64
    np.testing.assert_allclose(out.to_numpy(), [angle_reference(x, w32) for x in xs], atol=1e-12)
    for x in (xs[0], xs[:1]):  # one sample, 1-dimensional or a batch of one row
        single = layer(QTensor(x, dtype=kfloat32))
        assert single.shape == [1, 2] and single.dtype == kfloat32
        np.testing.assert_allclose(single.to_numpy()[0], angle_reference(xs[0], w32), atol=1e-6)


def test_documented_example_model(rng):
    class Model(Module):
        def __init__(self):
            super().__init__()
            self.qlayer = M.MarnockV2(AmplitudeCircuits(4), 24)

        def forward(self, x):
            return self.qlayer(x) * 0.5 + 0.5

    model = Model()
    assert [p.shape for p in model.parameters()] == [[24]]
    w = np.array(model.qlayer.m_para.to_numpy(), dtype=np.float64)
    xs = rng.uniform(0.1, 1, (2, 16))
    out = model(QTensor(xs))
    expect = [AmplitudeCircuits().run(x, w) * 0.5 + 0.5 for x in xs]
    np.testing.assert_allclose(out.to_numpy()[:, 0], expect, atol=1e-6)
    out.sum().backward()
    g = model.qlayer.m_para.grad
    assert g.shape == [24] and g.dtype == model.qlayer.m_para.dtype


def test_weight_and_input_gradients_match_finite_differences(rng):
    layer = M.MarnockV2(AngleCircuits(), 4)
    w = rng.uniform(0, 2 * np.pi, 4)
    for xs in (rng.uniform(-1, 1, 2), rng.uniform(-1, 1, (3, 2))):
        check_grad(lambda xc, wc: M.qiskitFun.apply(xc, wc, layer), [xs, w], rtol=1e-5, atol=1e-7)


def test_amplitude_example_weight_gradient(rng):
    layer = M.MarnockV2(AmplitudeCircuits(4), 24)
    x = rng.uniform(0.1, 1, (1, 16))
    xc = CoreTensor(x)
    check_grad(lambda wc: M.qiskitFun.apply(xc, wc, layer), [rng.uniform(0, 2 * np.pi, 24)], atol=1e-7)


class Recorder:
    """A user object that records its calls: output = [sum(x) * sum(w), prod(x)]."""

    def __init__(self):
        self.calls = []

    def run(self, **kw):
        x = np.array(kw["x"])
        self.calls.append({k: np.array(v) for k, v in kw.items()})
        w = kw.get("w")
        s = float(np.sum(w)) if w is not None else 1.0
        return np.array([np.sum(x) * s, np.prod(x)])


def test_call_order_and_count():
    rec = Recorder()
    layer = layer_with(rec, [0.5, 1.0, 1.5])
    x = QTensor(np.array([[1.0, 2.0], [3.0, 4.0]]))
    out = layer(x)
    assert len(rec.calls) == 2
    np.testing.assert_array_equal(rec.calls[1]["x"], [3.0, 4.0])
    rec.calls.clear()
    out.backward(QTensor(np.ones((2, 2))))
    B, P, F = 2, 3, 2
    assert len(rec.calls) == 2 * B * P + 2 * B * F
    # weights first (plus before minus, samples outer), then the input features
    w0 = np.array([0.5, 1.0, 1.5], dtype=np.float32)
    np.testing.assert_allclose(rec.calls[0]["w"] - w0, [np.pi / 2, 0, 0], atol=1e-6)
    np.testing.assert_allclose(rec.calls[1]["w"] - w0, [-np.pi / 2, 0, 0], atol=1e-6)
    np.testing.assert_allclose(rec.calls[2 * B * P]["x"] - [1.0, 2.0], [np.pi / 2, 0])
    np.testing.assert_allclose(rec.calls[2 * B * P + 1]["x"] - [1.0, 2.0], [-np.pi / 2, 0])
    assert layer.m_para.grad.dtype == kfloat32  # the weights' type, not the core's float64 default


def test_integer_inputs_give_float_outputs():
    rec = Recorder()
    layer = layer_with(rec, [0.25, 0.5])
    out = layer(QTensor(np.array([[1, 2], [3, 4]])))
    assert out.dtype == kfloat32  # the default float type: an integer type would cut the values
    np.testing.assert_allclose(out.to_numpy(), [[2.25, 2.0], [5.25, 12.0]])
    out.sum().backward()
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), [10 * np.pi / 2] * 2, rtol=1e-6)


def test_weightless_layer_runs_on_inputs_alone():
    rec = Recorder()
    layer = M.MarnockV2(rec, 0)
    assert layer.m_para is None
    x = QTensor(np.array([1.0, 2.0]), requires_grad=True)
    out = layer(x)
    np.testing.assert_allclose(out.to_numpy(), [[3.0, 2.0]])
    assert "w" not in rec.calls[0]
    out.backward(QTensor(np.ones((1, 2))))
    assert x.grad.shape == [2]


def test_shapes_and_errors():
    rec = Recorder()
    layer = layer_with(rec, [0.1, 0.2])
    with pytest.raises(ValueError, match="^ input for pellance should be 2 dim \\[batch , input\\]$"):
        layer(QTensor(np.zeros((1, 2, 2))))
    assert rec.calls == []
    empty = layer(QTensor(np.zeros((0, 2))))
    assert empty.shape[0] == 0 and rec.calls == []
    x = CoreTensor(np.ones(2))
    w = CoreTensor(np.ones(2))
    with pytest.raises(ValueError, match="if_calc_x_grad should be 1 or 0"):
        M._grad_cir(CoreTensor(np.ones((1, 2))), rec, x, w, 2)
    assert M.Marnock is M.MarnockV2


def test_backend_without_the_hook(monkeypatch):
    layer = M.MarnockV2(Recorder(), 1)
    monkeypatch.setattr(M, "global_backend", object())
    with pytest.raises(AttributeError):
        layer(QTensor(np.ones(2)))

