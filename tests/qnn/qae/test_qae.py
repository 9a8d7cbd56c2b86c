"""The quantum autoencoder layer over the SDK."""
import numpy as np
import pytest
import pymorsk3.core as vorp3

from pytavlo.qnn.qae import QAElayer
from pytavlo.qnn.qae.qae import SWAP_CIRCUITS, _zero_probability, paramterized_quautum_circuits
from pytavlo.tensor import QTensor, sums
from tests.qnn.sdk_layer_cases import central_differences, input_gradient_and_differences, set_weights, train


def _exact(layer, row, w):
    prog = paramterized_quautum_circuits(row, w, layer.qlist, layer.clist, layer.n_qubits, 1, layer.n_trash_qubits)
    return _zero_probability(vorp3.CPUQVM(), prog)


@pytest.mark.parametrize("trash, total, weights", [(2, 7, 60), (1, 3, 6), (1, 5, 36), (0, 3, 18)])
def test_construction(trash, total, weights):
    layer = QAElayer(trash, total)
    assert layer.weights.shape == [weights]
    assert (layer.qlist, layer.clist, layer.n_aux_qubits) == (list(range(total)), [0], 1)
    with pytest.raises(ValueError, match="machine only tested on cpu simulation"):
        QAElayer(trash, total, "gpu")
    with pytest.raises(TypeError):
        QAElayer(trash, "7")


def test_circuit_layout():
    # n_qubits 5, one trash qubit: three training qubits, six controlled triples, one controlled swap
    prog = paramterized_quautum_circuits(np.zeros(5), np.zeros(36), list(range(5)), [0], 5, 1, 1)
    assert prog is not None
    assert len(SWAP_CIRCUITS(None, None, list(range(5)), 5, 1, 1)) == 3
    with pytest.raises(IndexError, match="list index out of range"):
        paramterized_quautum_circuits(np.zeros(4), np.zeros(6), list(range(4)), [0], 4, 1, 2)


def test_forward_is_a_shot_fraction_of_the_swap_test():
    np.random.seed(4)
    layer = QAElayer(1, 5)
    x = np.random.uniform(0, np.pi, (2, 6))
    out = layer(QTensor(x)).to_numpy()
    assert out.shape == (2, 1)
    np.testing.assert_allclose(out * 100, np.round(out * 100), atol=1e-9)
    w = layer.weights.to_numpy()
    exact = [_exact(layer, x[b], w) for b in range(2)]
    np.testing.assert_allclose(out.ravel(), exact, atol=0.2)
    # no trash qubit: no swap, the auxiliary qubit always reads 0
    assert np.all(QAElayer(0, 3)(QTensor(x[:, :3])).to_numpy() == 1.0)


@pytest.mark.parametrize("batch", [1, 2])
def test_weight_gradient_equals_central_differences(batch):
    np.random.seed(5)
    layer = QAElayer(1, 5)
    # the layer draws its weights from the package's own generator, which the seed above does not
    # reach: written here, so that the check of the controlled rotations below reads known weights
    set_weights(layer.weights, np.random.uniform(0, 2 * np.pi, layer.weights.shape))
    x = np.random.uniform(0, np.pi, (batch, 5))
    g = np.random.normal(size=(batch, 1))
    layer(QTensor(x)).backward(QTensor(g))
    w = layer.weights.to_numpy().astype(np.float64)
    fd = central_differences(lambda v: sum(g[b, 0] * _exact(layer, x[b], v) for b in range(batch)), w)
    grad = layer.weights.grad.to_numpy()
    np.testing.assert_allclose(grad, fd, atol=1e-6)
    assert np.abs(fd[9:27]).max() > 1e-2  # the controlled rotations matter


@pytest.mark.parametrize("batch", [1, 2])
def test_input_gradient_equals_central_differences(batch):
    # a layer before the autoencoder gets the gradient of the swap test; the features of the
    # auxiliary and reference qubits (0 and 1) enter no gate
    np.random.seed(7)
    layer = QAElayer(1, 5)
    set_weights(layer.weights, np.random.uniform(0, 2 * np.pi, layer.weights.shape))  # (as above)
    x = np.random.uniform(0, np.pi, (batch, 5))
    w = layer.weights.to_numpy().astype(np.float64)
    got, fd = input_gradient_and_differences(layer, x, np.random.normal(size=(batch, 1)), lambda r: _exact(layer, r, w))
    assert np.all(fd[:, :2] == 0) and np.abs(fd[:, 2:]).max() > 1e-2
    np.testing.assert_allclose(got, fd, atol=1e-6)


def test_learns_to_compress():
    np.random.seed(6)
    layer = QAElayer(1, 4)
    rng = np.random.default_rng(0)
    x = np.zeros((4, 4))
    x[:, 2] = rng.uniform(1.5, 3.0, 4)
    x[:, 3] = x[:, 2]  # a state of two training qubits that one qubit can hold
    set_weights(layer.weights, rng.uniform(-1, 1, 18))
    losses = train(layer, layer.parameters(), x, lambda out: 1.0 - sums(out) / 4.0, steps=12, lr=0.2)
    # about 0.31 down to 0.05; the forward is a 100-shot estimate, so the first loss is compared
    # with the mean of the last three
    assert np.mean(losses[-3:]) < 0.5 * losses[0]
