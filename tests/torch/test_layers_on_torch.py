"""Layers, activations and losses of the earlier issues give the same numbers under both backends."""
import numpy as np
import pytest

from tests.torch.conftest import on_backend as _run

_rng = np.random.default_rng(3)
X = _rng.standard_normal((5, 4)).astype(np.float32)
P = (_rng.random((5, 3)) * 0.8 + 0.1).astype(np.float32)
P = P / P.sum(1, keepdims=True)
LABELS = np.array([0, 2, 1, 1, 0], dtype=np.int64)


def _activations():
    import pytavlo.nn.activation as A

    return [A.ReLu(), A.Gelu(), A.HardSigmoid(), A.Softsign(), A.Softplus(), A.LeakyReLu(0.2), A.ELU(0.5),
            A.Sigmoid(), A.Tanh(), A.Softmax()]


def _losses():
    import pytavlo.nn.loss as L

    cases = [
        (L.MeanSquaredError, P, np.ones_like(P) / 3),
        (L.BinaryCrossEntropy, P, (P > 0.3).astype(np.float32)),
        (L.CategoricalCrossEntropy, P, np.eye(3, dtype=np.float32)[LABELS]),
        (L.SoftmaxCrossEntropy, X[:, :3], np.eye(3, dtype=np.float32)[LABELS]),
        (L.CrossEntropyLoss, X[:, :3], LABELS),
        (L.NLL_Loss, np.log(P), LABELS),
    ]
    return [c for c in cases if c[0] is not None]




@pytest.mark.parametrize("index", range(10))
def test_activations_agree(torch_backend, index):
    from pytavlo.tensor import QTensor

    def go():
        layer = _activations()[index]
        x = QTensor(X, requires_grad=True)
        y = layer(x)
        (y * y).sum().backward()
        return y.to_numpy(), x.grad.to_numpy()

    native, torch_out = _run("pytavlo-ad", go), _run("torch", go)
    for a, b in zip(native, torch_out, strict=False):
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("index", range(6))
def test_losses_agree(torch_backend, index):
    from pytavlo.dtype import kint64
    from pytavlo.tensor import QTensor

    def go():
        cls, out, target = _losses()[index]
        o = QTensor(out, requires_grad=True)
        t = QTensor(target, dtype=kint64) if target.dtype == np.int64 else QTensor(target)
        loss = cls()(t, o)
        loss.backward()
        return loss.to_numpy(), o.grad.to_numpy()

    native, torch_out = _run("pytavlo-ad", go), _run("torch", go)
    for a, b in zip(native, torch_out, strict=False):
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-6)
