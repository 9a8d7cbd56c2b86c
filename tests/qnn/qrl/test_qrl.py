import numpy as np
import pytest

from pytavlo.nn.loss import MeanSquaredError
from pytavlo.optim import Adam
from pytavlo.qnn.qrl import QRLModel
from pytavlo.qnn.qrl.circuit import encoder
from pytavlo.tensor import QTensor, no_grad
from pytavlo.utils.initializer import set_random_seed
from tests.gradcheck import check_module_grad


def test_layout():
    model = QRLModel(4)
    assert model.weights.shape == [2, 4, 3]
    assert model.ma.obs == [{"Z0": 1.0}, {"Z1": 1.0}, {"Z2": 1.0}, {"Z3": 1.0}]
    out = model(QTensor(np.array([[0.0], [3.0], [9.0]])))
    assert out.shape == [3, 4] and np.all(np.abs(out.to_numpy()) <= 1 + 1e-6)


@pytest.mark.parametrize("sample, wires", [
    ([0.0], []), ([1.0], [-1]), ([6.0], [-2, -3]), ([[5.0]], [-1, -3]),
    ([1.0, 0.0, 1.0], [0, 2]), ([0.2, 0.9], [1]),
])
def test_encoder(sample, wires):
    assert encoder(QTensor(np.array(sample))) == wires


@pytest.mark.parametrize("bad", [[-1.0], [1.5], [np.nan]])
def test_encoder_refuses(bad):
    with pytest.raises(ValueError, match="non-negative whole state number"):
        encoder(QTensor(np.array(bad)))


def test_rows_are_independent_and_the_encoding_is_the_basis_state():
    set_random_seed(0)
    model = QRLModel(3, 1)
    states = QTensor(np.array([[0.0], [5.0], [2.0]]))
    out = model(states).to_numpy()
    np.testing.assert_allclose(model(QTensor(np.array([[2.0], [0.0], [5.0]]))).to_numpy(), out[[2, 0, 1]], atol=1e-6)
    # a state of the register and its 0/1 vector are the same sample
    np.testing.assert_allclose(model(QTensor(np.array([[1.0, 0.0, 1.0]]))).to_numpy(), out[1:2], atol=1e-6)
    with no_grad():
        model.weights.fill_(0.0)
    # one layer of zero angles: only the CNOT ring acts, |101> -> |111> -> |110> -> |110>
    np.testing.assert_allclose(model(QTensor(np.array([[5.0]]))).to_numpy(), [[-1.0, -1.0, 1.0]], atol=1e-6)


def test_out_of_range_position_fails():
    model = QRLModel(2)
    with pytest.raises(IndexError):
        model(QTensor(np.array([[4.0]])))  # 0b100 needs three wires


@pytest.mark.parametrize("sample", [[1.0, 0.0], [0.0, 1.0, 1.0, 0.0]])
def test_a_vector_of_another_width_is_refused(sample):
    # two entries for three wires would set |100>, four would set a wire the register lacks
    with pytest.raises(ValueError, match="one entry per qubit"):
        QRLModel(3)(QTensor(np.array([sample])))


def test_gradients_match_finite_differences():
    set_random_seed(1)
    model = QRLModel(2, 2)
    check_module_grad(lambda: model(QTensor(np.array([[0.0], [1.0], [3.0]]))), [model.weights])


def test_learns_values_of_states():
    x = QTensor(np.array([[0.0], [1.0], [2.0], [3.0]]))
    set_random_seed(7)
    with no_grad():
        target = QRLModel(2, 2)(x).to_numpy()  # values that the model can reach
    set_random_seed(2)
    model = QRLModel(2, 2)

    def mse():
        with no_grad():
            return float(np.mean((model(x).to_numpy() - target) ** 2))

    initial = mse()
    opt = Adam(model.parameters(), lr=0.1)
    loss = MeanSquaredError()
    for _ in range(40):
        opt.zero_grad()
        loss(QTensor(target), model(x)).backward()
        opt.step()
    assert mse() <= 0.3 * initial
