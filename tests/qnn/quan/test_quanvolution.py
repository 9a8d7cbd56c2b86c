import numpy as np
import pytest

from pytavlo.dtype import kfloat64, kint64
from pytavlo.nn import Linear, Module
from pytavlo.nn.loss import CrossEntropyLoss
from pytavlo.optim import Adam
from pytavlo.qnn.quan import Quanvolution
from pytavlo.qnn.quan.quanvolution import select_random, vqc_random_circuit
from pytavlo.qnn.vqc import Corvane
from pytavlo.tensor import QTensor, no_grad
from pytavlo.utils.initializer import set_random_seed
from tests.gradcheck import check_module_grad


def _images(*shape, seed=0):
    return QTensor(np.random.default_rng(seed).uniform(0, np.pi, shape).astype(np.float32))


@pytest.fixture
def gate_log(monkeypatch):
    """The gates vqc_random_circuit applies, as (name, wires), instead of applying them."""
    import pytavlo.qnn.quan.quanvolution as q

    log = []
    for name in ("rx", "ry", "rz", "cnot"):
        monkeypatch.setattr(q, name, lambda qm, wires, params=None, _n=name: log.append((_n, wires)))
    return log


@pytest.mark.parametrize("shape, strides, out", [
    ((3, 1, 28, 28), (2, 2), [3, 4, 14, 14]),
    ((2, 3, 8, 8), (2, 2), [2, 12, 4, 4]),
    ((2, 1, 29, 29), (2, 2), [2, 4, 14, 14]),
    ((2, 1, 5, 6), (1, 1), [2, 4, 4, 5]),
    ((1, 2, 4, 7), (2, 3), [1, 8, 2, 2]),
])
def test_output_shapes(shape, strides, out):
    layer = Quanvolution(4, 2, strides)
    assert layer.weights.shape == [4, 2]
    assert layer(_images(*shape)).shape == out


def test_output_layout_and_encoding_alone():
    # no random gates: each value is the Z expectation after RY(pixel), cos(pixel)
    layer = Quanvolution(1, 0, (1, 1))
    x = _images(2, 2, 3, 4).to_numpy()
    y = layer(QTensor(x)).to_numpy()
    for c in range(2):
        for q, (di, dj) in enumerate([(0, 0), (0, 1), (1, 0), (1, 1)]):
            np.testing.assert_allclose(y[:, 4 * c + q], np.cos(x[:, c, di:di + 2, dj:dj + 3]), atol=1e-6)


def test_one_filter_for_every_window_channel_and_call():
    set_random_seed(7)
    layer = Quanvolution(3, 3, (2, 2))
    patch = _images(1, 1, 2, 2).to_numpy()
    tiled = np.tile(patch, (1, 2, 3, 3))  # the same window everywhere, in two channels
    state = np.random.get_state()
    y = layer(QTensor(tiled)).to_numpy()
    per_window = y.reshape(2, 4, 9)
    np.testing.assert_allclose(per_window, np.broadcast_to(per_window[:1, :, :1], per_window.shape), atol=1e-6)
    np.testing.assert_array_equal(layer(QTensor(tiled)).to_numpy(), y)
    # NumPy's process-wide generator is left alone
    assert np.array_equal(np.random.get_state()[1], state[1]) and np.random.get_state()[2] == state[2]


def test_select_random():
    with pytest.raises(ValueError, match="Cannot sample 5 wires from 4 wires."):
        select_random(4, 5)
    assert sorted(select_random(4, 4)) == [0, 1, 2, 3]
    assert select_random(4, 3, 11) == select_random(4, 3, 11)
    assert select_random(4, 0) == []


def test_random_circuit_draws(gate_log):
    qm = Corvane(4)
    vqc_random_circuit(qm, QTensor(np.zeros((0, 3))), range(4))
    vqc_random_circuit(qm, QTensor(np.zeros((3, 0))), range(4))
    assert gate_log == []
    vqc_random_circuit(qm, QTensor(np.zeros((3, 4))), range(4), ratio_imprimitive=-1)
    assert len(gate_log) == 12 and all(name != "cnot" for name, _ in gate_log)
    gate_log.clear()
    vqc_random_circuit(qm, QTensor(np.zeros((5, 4))), [2], ratio_imprimitive=0.9)
    assert len(gate_log) == 20 and {w for _, w in gate_log} == {2}
    gate_log.clear()
    vqc_random_circuit(qm, QTensor(np.zeros((4, 4))), range(4), ratio_imprimitive=0.95)
    assert sum(name != "cnot" for name, _ in gate_log) == 16
    assert any(name == "cnot" for name, _ in gate_log)
    with pytest.raises(ValueError, match="ratio_imprimitive must be below 1"):
        vqc_random_circuit(qm, QTensor(np.zeros((1, 1))), range(4), ratio_imprimitive=1)


@pytest.mark.parametrize("seed", range(8))
def test_random_circuit_ends_for_every_seed(seed):
    set_random_seed(seed)
    layer = Quanvolution(2, 3, (2, 2))
    assert layer(_images(1, 1, 2, 2)).shape == [1, 4, 1, 1]


def test_bad_inputs():
    layer = Quanvolution(1, 1, (2, 2))
    with pytest.raises(AssertionError):
        layer(_images(1, 4, 4))
    with pytest.raises(ValueError, match="at least 2 x 2"):
        layer(_images(1, 1, 1, 4))
    with pytest.raises(ZeroDivisionError):
        Quanvolution(1, 1, (0, 2))(_images(1, 1, 4, 4))


def test_weights_dtype():
    layer = Quanvolution(2, 2, (2, 2), dtype=kfloat64)
    assert layer.weights.dtype == kfloat64


def test_gradients_match_finite_differences():
    set_random_seed(2)
    layer = Quanvolution(2, 2, (2, 2))
    x = QTensor(_images(2, 1, 4, 4, seed=3).to_numpy(), requires_grad=True)
    check_module_grad(lambda: layer(x), [layer.weights, x])


class _BarsStripes(Module):
    def __init__(self):
        super().__init__()
        self.quan = Quanvolution(2, 2, (2, 2))
        self.fc = Linear(16, 2)

    def forward(self, x):
        return self.fc(self.quan(x).reshape([x.shape[0], -1]))


def _bars_and_stripes(n, rng):
    """4x4 images of one bar (label 0) or one stripe (label 1) at angle pi, with a little noise. No
    linear map of the pixels tells them apart: the head depends on the parities that the
    circuit's CNOTs compute within each window."""
    images, labels = [], []
    for _ in range(n):
        label, k = int(rng.integers(2)), int(rng.integers(4))
        img = np.zeros((4, 4))
        if label == 0:
            img[:, k] = np.pi
        else:
            img[k, :] = np.pi
        images.append(img + rng.normal(0, 0.1, (4, 4)))
        labels.append(label)
    return np.array(images, np.float32)[:, None], np.array(labels)


def test_learns_bars_and_stripes():
    rng = np.random.default_rng(0)
    x_train, y_train = _bars_and_stripes(48, rng)
    x_test, y_test = _bars_and_stripes(48, rng)
    set_random_seed(1)  # a global seed whose random circuit holds CNOTs
    model = _BarsStripes()
    opt = Adam(model.parameters(), lr=0.1)
    loss = CrossEntropyLoss()
    for _ in range(30):
        opt.zero_grad()
        loss(QTensor(y_train, dtype=kint64), model(QTensor(x_train))).backward()
        opt.step()
    with no_grad():
        accuracy = np.mean(model(QTensor(x_test)).to_numpy().argmax(1) == y_test)
    assert accuracy >= 0.9
