"""The data re-uploading model over the SDK."""
import numpy as np
import pytest
import pymorsk3.core as vorp3

from pytavlo.qnn.qdrl import vmodel
from pytavlo.qnn.qdrl.tavlo_model import _probabilities, build_circult, qdrl_circuit
from pytavlo.tensor import QTensor
from tests.qnn.sdk_layer_cases import central_differences, input_gradient_and_differences, mse, set_weights, train


def _exact(row, w):
    return np.array(_probabilities(vorp3.CPUQVM(), build_circult(w, row, [0]), [0]))


def test_construction():
    model = vmodel([7, 7])
    assert (model.delta, model.num_layers, model.n_qubits, model.last) == (1e-4, 3, [0], [])
    assert model.params.shape == [9]
    assert vmodel(None, num_layers=5).params.shape == [15]


@pytest.mark.parametrize("num_layers", [2, 3, 5])
def test_forward_uses_every_layer(num_layers):
    rng = np.random.default_rng(num_layers)
    model = vmodel(None, num_layers=num_layers)
    w = rng.uniform(-2, 2, 3 * num_layers)
    set_weights(model.params, w)
    x = rng.uniform(-2, 2, (3, 5))
    out = model(QTensor(x)).to_numpy()
    expected = np.array([_exact(x[b, :3], w) for b in range(3)])
    np.testing.assert_allclose(out, expected, atol=1e-6)
    np.testing.assert_allclose(model.last, expected.reshape(-1), atol=1e-6)
    # the last weight enters the circuit
    w2 = w.copy()
    w2[-2] += 0.5
    set_weights(model.params, w2)
    assert np.abs(model(QTensor(x)).to_numpy() - out).max() > 1e-3


def test_weight_gradient_equals_central_differences():
    rng = np.random.default_rng(7)
    model = vmodel(None, num_layers=4)
    w = rng.uniform(-2, 2, 12)
    set_weights(model.params, w)
    x = rng.uniform(-2, 2, (3, 3))
    g = rng.normal(size=(3, 2))
    y = model(QTensor(x))
    model(QTensor(x[:1]))  # a later forward must not change the gradient of the first
    y.backward(QTensor(g))
    fd = central_differences(lambda v: sum(g[b] @ _exact(x[b], v) for b in range(3)), w)
    np.testing.assert_allclose(model.params.grad.to_numpy(), fd, atol=1e-6)


@pytest.mark.parametrize("batch", [1, 3])
def test_input_gradient_equals_central_differences(batch):
    # a layer before the model (or an input that requires grad) gets the gradient of the circuit;
    # features past the third enter no gate
    rng = np.random.default_rng(10 + batch)
    model = vmodel(None)
    w = rng.uniform(-2, 2, 9)
    set_weights(model.params, w)
    x = rng.uniform(-2, 2, (batch, 4))
    got, fd = input_gradient_and_differences(model, x, rng.normal(size=(batch, 2)), lambda r: _exact(r, w))
    assert np.abs(fd[:, :3]).min() > 1e-3 and np.all(fd[:, 3] == 0)
    np.testing.assert_allclose(got, fd, atol=1e-6)


def test_repeated_rows_double_the_gradient():
    rng = np.random.default_rng(8)
    model = vmodel(None)
    x = rng.uniform(-2, 2, (2, 3))
    g = rng.normal(size=(2, 2))
    model(QTensor(x)).backward(QTensor(g))
    once = model.params.grad.to_numpy().copy()
    model.params.grad = None
    model(QTensor(np.vstack([x, x]))).backward(QTensor(np.vstack([g, g])))
    np.testing.assert_allclose(model.params.grad.to_numpy(), 2 * once, rtol=1e-5)


def test_qdrl_circuit():
    m = vorp3.CPUQVM()
    np.testing.assert_allclose(qdrl_circuit(np.zeros(3), np.zeros(9), [0], None, m), [1, 0], atol=1e-12)
    np.testing.assert_allclose(qdrl_circuit(np.array([[0, np.pi, 0]]), np.zeros((1, 9)), [0], None, m), [0, 1],
                               atol=1e-12)
    with pytest.raises(IndexError):
        qdrl_circuit(np.zeros(3), np.zeros(8), [0], None, m)


def test_learns_two_classes():
    rng = np.random.default_rng(9)
    x = np.vstack([rng.normal(0.6, 0.2, (4, 3)), rng.normal(-0.6, 0.2, (4, 3))])
    target = np.vstack([np.tile([1.0, 0.0], (4, 1)), np.tile([0.0, 1.0], (4, 1))])
    model = vmodel(None)
    set_weights(model.params, rng.uniform(-1, 1, 9))
    losses = train(model, model.parameters(), x, mse(target), steps=15, lr=0.2)
    assert losses[-1] < 0.5 * losses[0]  # about 0.38 down to 0.01
