"""The quantum linear layer over the SDK."""
import numpy as np
import pytest
import pymorsk3.core as vorp3
from sklearn.datasets import make_moons

from pytavlo.nn.linear import Linear
from pytavlo.nn.module import Module
from pytavlo.qnn.ballendry import Ballendry
from pytavlo.qnn.ballendry.ballendry import ballendry_circuit
from pytavlo.tensor import QTensor
from pytavlo.utils.initializer import set_random_seed
from tests.qnn.sdk_layer_cases import central_differences, mse, train


def test_construction_and_errors():
    layer = Ballendry(6, 2)
    assert (layer.quantum_number, layer.out_dim, list(layer.qlist)) == (6, 2, list(range(6)))
    assert isinstance(layer.machine, vorp3.CPUQVM) and layer.parameters() == []
    Ballendry(6, 2, "CPU")
    for machine in ("gpu", "Cpu", ""):
        with pytest.raises(ValueError, match="machine only tested on cpu simulation"):
            Ballendry(6, 2, machine)
    with pytest.raises(ValueError, match="Input feature dim and input channels not same."):
        layer(QTensor(np.zeros((4, 5))))


def test_forward_values():
    rng = np.random.default_rng(1)
    layer = Ballendry(4, 2)
    x = rng.uniform(-2, 2, (3, 4))
    out = layer(QTensor(x)).to_numpy()
    assert out.shape == (3, 2) and np.all(np.abs(out) <= 1 + 1e-12)
    np.testing.assert_allclose(out, [ballendry_circuit(r, 4, range(4), vorp3.CPUQVM(), 2) for r in x])


def test_input_gradient_is_per_feature():
    rng = np.random.default_rng(2)
    layer = Ballendry(4, 2)
    x = rng.uniform(-2, 2, (3, 4))
    g = rng.normal(size=(3, 2))
    xt = QTensor(x, requires_grad=True)
    layer(xt).backward(QTensor(g))
    grad = xt.grad.to_numpy()
    for b in range(3):
        fd = central_differences(lambda v, b=b: g[b] @ np.array(ballendry_circuit(v, 4, range(4), vorp3.CPUQVM(), 2)),
                                 x[b])
        np.testing.assert_allclose(grad[b], fd, atol=1e-6)
    assert np.abs(grad[:, 0] - grad[:, 1]).max() > 1e-3  # not one value copied into every feature


class _Classifier(Module):
    def __init__(self):
        super().__init__()
        self.fc = Linear(2, 3)
        self.q = Ballendry(3, 1)

    def forward(self, x):
        return self.q(self.fc(x))


def test_learns_moons_through_a_linear_layer():
    set_random_seed(3)
    x, y = make_moons(n_samples=12, noise=0.1, random_state=0)
    x = x.astype(np.float32)
    target = (2.0 * y - 1.0).reshape(-1, 1).astype(np.float32)
    model = _Classifier()
    losses = train(model, model.parameters(), x, mse(target), steps=15, lr=0.1)
    assert losses[-1] < 0.7 * losses[0]  # about 0.88 down to 0.54
