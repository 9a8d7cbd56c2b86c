import os
import subprocess
import sys

import numpy as np
import pytest

from pytavlo.dtype import kint64
from pytavlo.nn.loss import CrossEntropyLoss
from pytavlo.optim import Adam
from pytavlo.qnn.selborne import QDRL
from pytavlo.tensor import QTensor, no_grad
from pytavlo.utils.initializer import set_random_seed
from tests.gradcheck import check_module_grad


def _x(*shape, seed=0):
    return QTensor(np.random.default_rng(seed).standard_normal(shape).astype(np.float32))


def test_import_changes_no_process_setting():
    code = ("import numpy as np, matplotlib; np.random.seed(5); state = np.random.get_state()[1].copy(); "
            "backend = matplotlib.get_backend(); import pytavlo.qnn.selborne.selborne; "
            "assert np.array_equal(np.random.get_state()[1], state); assert matplotlib.get_backend() == backend; "
            "print('ok')")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, MPLBACKEND="Agg"))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_shapes_and_parameters():
    model = QDRL(1)
    assert model(_x(4, 3)).shape == [4, 2]
    assert list(model.state_dict()) == ["w", "fc2.weights", "fc2.bias"]
    x = _x(7, 5).to_numpy()
    np.testing.assert_array_equal(model(QTensor(x)).to_numpy(), model(QTensor(x[:, :3].copy())).to_numpy())
    np.testing.assert_allclose(model(QTensor(x[:1])).to_numpy(), model(QTensor(x)).to_numpy()[:1], atol=1e-6)
    with pytest.raises(ValueError, match="wire"):
        QDRL(2)(_x(4, 3))


def test_no_rotation_about_y_keeps_the_basis_state():
    model = QDRL(1)
    with no_grad():
        model.w.data.mul_(QTensor(np.array([1, 0, 1, 1, 0, 1, 1, 0, 1.0]), dtype=model.w.dtype).data)
    x = _x(3, 3).to_numpy()
    x[:, 1] = 0
    want = model.fc2(QTensor(np.array([[1.0, 0.0]], np.float32))).to_numpy()
    np.testing.assert_allclose(model(QTensor(x)).to_numpy(), np.repeat(want, 3, 0), atol=1e-6)


def test_gradients_match_finite_differences():
    set_random_seed(3)
    model = QDRL(1)
    x = QTensor(_x(3, 3, seed=2).to_numpy(), requires_grad=True)
    check_module_grad(lambda: model(x), model.parameters() + [x])


def test_learns_setosa_and_versicolor():
    from sklearn.datasets import load_iris

    iris = load_iris()
    keep = iris.target < 2
    x = iris.data[keep][:, :3].astype(np.float32)
    x = (x - x.min(0)) / (x.max(0) - x.min(0)) * np.pi
    y = iris.target[keep]
    order = np.random.default_rng(0).permutation(len(x))
    x, y = x[order], y[order]
    set_random_seed(1)
    model = QDRL(1)
    opt = Adam(model.parameters(), lr=0.1)
    loss = CrossEntropyLoss()
    for _ in range(60):
        opt.zero_grad()
        loss(QTensor(y[:60], dtype=kint64), model(QTensor(x[:60]))).backward()
        opt.step()
    with no_grad():
        accuracy = np.mean(model(QTensor(x[60:])).to_numpy().argmax(1) == y[60:])
    assert accuracy >= 0.95
