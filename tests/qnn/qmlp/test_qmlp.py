import numpy as np
import pytest

from pytavlo.dtype import kfloat64, kint64
from pytavlo.nn.loss import CrossEntropyLoss
from pytavlo.optim import Adam
from pytavlo.qnn.qmlp import QMLPModel
from pytavlo.qnn.qmlp.qmlp import build_qmlp_vqc, vqc_crot_cir, vqc_rot_cir
from pytavlo.tensor import QTensor, no_grad
from pytavlo.utils.initializer import set_random_seed
from tests.gradcheck import check_module_grad


def _x(*shape, seed=0):
    return QTensor(np.random.default_rng(seed).uniform(0, 1, shape).astype(np.float32))


def test_model_layout():
    model = QMLPModel(4, 10, 4, (2, 2), (2, 2))
    assert model(_x(8, 16, 32, 32)).shape == [8, 10]
    assert list(model.state_dict()) == ["quantum_circuit.w", "linear.weights", "linear.bias"]
    assert model.quantum_circuit.w.shape == [32]
    assert build_qmlp_vqc(3).w.shape == [24]
    assert list(QMLPModel(2.7, 3, 2, 2, 2, use_bias=None).state_dict()) == ["quantum_circuit.w", "linear.weights"]
    assert QMLPModel(4, 2, 4, 2, 2, dtype=kfloat64).linear.weights.dtype == kfloat64
    with pytest.raises(TypeError, match="Argument 'num_qubits' has incorrect type"):
        QMLPModel(4, 2, "4", 2, 2)


def test_circuit_reads_only_the_first_features():
    circuit = build_qmlp_vqc(3)
    x = _x(5, 6).to_numpy()
    other = x.copy()
    other[:, 3:] = 7.0
    np.testing.assert_array_equal(circuit(QTensor(x)).to_numpy(), circuit(QTensor(other)).to_numpy())
    one = circuit(QTensor(x[:1])).to_numpy()
    np.testing.assert_allclose(one, circuit(QTensor(x)).to_numpy()[:1], atol=1e-6)


def test_blocks_apply_the_gates_in_order(monkeypatch):
    import pytavlo.qnn.qmlp.qmlp as q

    log = []
    monkeypatch.setattr(q, "crx", lambda q_machine, wires, params: log.append(("crx", wires, params.to_numpy())))
    monkeypatch.setattr(q, "rot", lambda q_machine, wires, params: log.append(("rot", wires, params.to_numpy())))
    w = QTensor(np.arange(10.0))
    vqc_crot_cir(None, w, [2, 5, 7])
    vqc_rot_cir(None, w, [2, 5])
    assert [(n, wi) for n, wi, _ in log] == [("crx", [2, 5]), ("crx", [5, 7]), ("crx", [7, 2]), ("rot", 2), ("rot", 5)]
    assert [list(p) for _, _, p in log] == [[0], [1], [2], [0, 1, 2], [3, 4, 5]]


def test_gradients_match_finite_differences():
    set_random_seed(4)
    model = QMLPModel(3, 2, 3, (2, 2), (2, 2))
    x = QTensor(_x(2, 1, 4, 4, seed=1).to_numpy(), requires_grad=True)
    check_module_grad(lambda: model(x), model.parameters() + [x])


def test_learns_digits_zero_and_one():
    from sklearn.datasets import load_digits

    digits = load_digits()
    keep = digits.target < 2
    x = digits.images[keep].astype(np.float32)[:, None] / 16.0 * np.pi
    y = digits.target[keep]
    order = np.random.default_rng(0).permutation(len(x))
    x, y = x[order], y[order]
    set_random_seed(1)
    # pooling windows of 8 x 2 pixels: four column bands of the image, one per qubit
    model = QMLPModel(4, 2, 4, (8, 2), (8, 2))
    opt = Adam(model.parameters(), lr=0.1)
    loss = CrossEntropyLoss()
    for _ in range(60):
        opt.zero_grad()
        loss(QTensor(y[:120], dtype=kint64), model(QTensor(x[:120]))).backward()
        opt.step()
    with no_grad():
        accuracy = np.mean(model(QTensor(x[120:])).to_numpy().argmax(1) == y[120:])
    assert accuracy >= 0.9
