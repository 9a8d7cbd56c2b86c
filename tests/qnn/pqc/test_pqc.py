"""The parameterized-circuit layer over the SDK."""
import numpy as np
import pytest
import pymorsk3.core as vorp3
from sklearn.datasets import make_classification

from pytavlo.qnn.pqc import PQCLayer
from pytavlo.qnn.pqc.pqc import Hamiltonian, _parashift_grad, cnot_rz_rep_cir, paramterized_quautum_circuits
from pytavlo import _core
from pytavlo.tensor import QTensor
from tests.qnn.sdk_layer_cases import central_differences, input_gradient_and_differences, mse, set_weights, train


def _exact(x_row, w, words, rep, n=4):
    prog = paramterized_quautum_circuits(x_row, w, list(range(n)), rep)
    return np.array([vorp3.expval_pauli_operator(prog, Hamiltonian(word)) for word in words])


def test_construction():
    layer = PQCLayer("cpu", 4.9, 2, "Z0  Z1")
    assert layer.qlist == [0, 1, 2, 3] and layer._rep == 2
    assert layer.weights.shape == [12] and not layer.weights.to_numpy().any()
    assert layer.measure_qubits == ["Z0", "", "Z1"]
    assert [name for name, _ in layer.named_parameters()] == ["weights"]
    for machine in ("CPU", "gpu"):
        with pytest.raises(ValueError, match="machine only tested on cpu simulation"):
            PQCLayer(machine)
    with pytest.raises(TypeError, match="machine"):
        PQCLayer(None)
    with pytest.raises(TypeError, match="quantum_number"):
        PQCLayer("cpu", "4")


def test_forward_values_order_and_types():
    rng = np.random.default_rng(1)
    layer = PQCLayer("cpu", 5, 1, "X0 Y1 Z4")
    w = rng.uniform(-2, 2, 10)
    set_weights(layer.weights, w)
    x = rng.uniform(-2, 2, (3, 8))
    out = layer(QTensor(x))
    assert out.shape == [3, 3] and out.dtype == QTensor(x).dtype
    expected = np.array([_exact(x[b], w, ["X0", "Y1", "Z4"], 1, 5) for b in range(3)])
    np.testing.assert_allclose(out.to_numpy(), expected, atol=1e-6)
    np.testing.assert_allclose(layer.history_expectation, expected.reshape(-1), atol=1e-6)
    out32 = layer(QTensor(x[:1].astype(np.float32)))
    assert out32.dtype == QTensor(np.zeros(1, np.float32)).dtype and out32.shape == [1, 3]
    # features beyond the seventh change nothing
    x2 = x.copy()
    x2[:, 7] += 1.0
    np.testing.assert_allclose(layer(QTensor(x2)).to_numpy(), out.to_numpy())


@pytest.mark.parametrize("batch", [1, 3])
def test_weight_gradient_equals_central_differences(batch):
    rng = np.random.default_rng(2)
    words, rep = ["X0", "Y2", "Z3"], 2
    layer = PQCLayer("cpu", 4, rep, " ".join(words))
    w = rng.uniform(-2, 2, 12)
    set_weights(layer.weights, w)
    x = rng.uniform(-2, 2, (batch, 7))
    g = rng.normal(size=(batch, 3))
    out = layer(QTensor(x))
    out.backward(QTensor(g))
    fd = central_differences(lambda v: sum(g[b] @ _exact(x[b], v, words, rep) for b in range(batch)), w)
    np.testing.assert_allclose(layer.weights.grad.to_numpy(), fd, atol=1e-7)
    assert np.abs(fd).max() > 0.1


@pytest.mark.parametrize("batch", [1, 3])
def test_input_gradient_equals_central_differences(batch):
    # a layer before this one gets the gradient of the circuit; the eighth feature enters no gate
    rng = np.random.default_rng(4)
    words, rep = ["X0", "Z3"], 1
    layer = PQCLayer("cpu", 4, rep, " ".join(words))
    w = rng.uniform(-2, 2, 8)
    set_weights(layer.weights, w)
    x = rng.uniform(-2, 2, (batch, 8))
    got, fd = input_gradient_and_differences(layer, x, rng.normal(size=(batch, 2)), lambda r: _exact(r, w, words, rep))
    assert np.all(fd[:, 7] == 0) and np.abs(fd).max() > 0.1
    np.testing.assert_allclose(got, fd, atol=1e-7)


def test_gradient_with_another_shift_is_not_halved():
    rng = np.random.default_rng(3)
    w = rng.uniform(-2, 2, 8)
    x = rng.uniform(-2, 2, (2, 7))
    g = np.ones((2, 1))
    grad = _parashift_grad(_core.Tensor(g), paramterized_quautum_circuits, _core.Tensor(x), _core.Tensor(w),
                           [0, 1, 2, 3], 1, ["X1"], [], delta=0.3)
    fd = central_differences(lambda v: sum(_exact(x[b], v, ["X1"], 1)[0] for b in range(2)), w)
    np.testing.assert_allclose(np.array(grad), fd, atol=1e-7)
    with pytest.raises(TypeError, match="history_expectation"):
        _parashift_grad(g, paramterized_quautum_circuits, _core.Tensor(x), _core.Tensor(w), [0, 1, 2, 3], 1,
                        ["X1"], (), 0.3)


def test_circuit_shapes():
    # the trainable block reads n * (rep + 1) weights; one qubit gets no CNOT
    assert len(cnot_rz_rep_cir([0, 1, 2, 3], np.zeros(16), 3)) == 25
    assert len(cnot_rz_rep_cir([0], np.zeros(4), 3)) == 4
    assert len(cnot_rz_rep_cir([0, 1], np.zeros(2), 0)) == 2
    with pytest.raises(IndexError):
        paramterized_quautum_circuits(np.zeros(7), np.zeros(3), [0, 1, 2], 0)


def test_learns_a_generated_classification_set():
    x, y = make_classification(n_samples=12, n_features=7, n_informative=4, n_redundant=0, random_state=3)
    x = np.pi * (x - x.mean(0)) / (3 * x.std(0))
    target = (2.0 * y - 1.0).reshape(-1, 1)
    layer = PQCLayer("cpu", 4, 2, "Y2")
    set_weights(layer.weights, np.random.default_rng(0).uniform(-0.5, 0.5, 12))
    losses = train(layer, layer.parameters(), x, mse(target), steps=15, lr=0.2)
    assert losses[-1] < 0.8 * losses[0]  # about 0.97 down to 0.67
