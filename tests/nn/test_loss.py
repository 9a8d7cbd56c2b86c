import numpy as np
import pytest
import torch

from pytavlo.nn import loss as L
from pytavlo.tensor import QTensor


def q(a, grad=False):
    t = QTensor(np.asarray(a))
    if grad:
        t.requires_grad = True
    return t


def onehot(idx, c):
    return np.eye(c, dtype=np.int64)[idx]


def _mse(rng):
    t, o = rng.standard_normal((4, 3)), rng.standard_normal((4, 3))
    return L.MeanSquaredError(), t, o, lambda tt, to: torch.nn.functional.mse_loss(to, tt)


def _bce(rng):
    t, o = rng.random((4, 3)), rng.uniform(0.05, 0.95, (4, 3))
    return L.BinaryCrossEntropy(), t, o, lambda tt, to: torch.nn.functional.binary_cross_entropy(to, tt)


def _cce(rng):
    idx = rng.integers(0, 5, 4)
    return (L.CategoricalCrossEntropy(), onehot(idx, 5), rng.standard_normal((4, 5)),
            lambda tt, to: torch.nn.functional.cross_entropy(to, tt.double()))


def _sce(rng):
    idx = rng.integers(0, 5, 4)
    return (L.SoftmaxCrossEntropy(smoothing=0.1), onehot(idx, 5), rng.standard_normal((4, 5)),
            lambda tt, to: torch.nn.functional.cross_entropy(to, tt.argmax(1), label_smoothing=0.1))


def _nll(rng):
    o = torch.log_softmax(torch.tensor(rng.standard_normal((4, 5, 3))), 1).numpy()
    return L.NLL_Loss(), rng.integers(0, 5, (4, 3)), o, lambda tt, to: torch.nn.functional.nll_loss(to, tt)


def _ce(rng):
    return (L.CrossEntropyLoss(), rng.integers(0, 5, (4, 3)), rng.standard_normal((4, 5, 3)),
            lambda tt, to: torch.nn.functional.cross_entropy(to, tt))


@pytest.mark.parametrize("case", [_mse, _bce, _cce, _sce, _nll, _ce], ids=["mse", "bce", "cce", "sce", "nll", "ce"])
def test_losses_match_torch_value_and_gradient(case, rng):
    loss, t, o, ref = case(rng)
    out = q(o, grad=True)
    value = loss(q(t), out)
    value.backward()
    to = torch.tensor(o, requires_grad=True)
    expect = ref(torch.tensor(t), to)
    expect.backward()
    np.testing.assert_allclose(value.to_numpy(), expect.detach().numpy(), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(out.grad.to_numpy(), to.grad.numpy(), rtol=1e-9, atol=1e-12)



F = torch.nn.functional
# (loss, target, output, torch's value) over a batch of no samples
_EMPTY_BATCHES = {
    "mse": (L.MeanSquaredError(), np.zeros((0, 3)), np.zeros((0, 3)), F.mse_loss),
    "bce": (L.BinaryCrossEntropy(), np.zeros((0, 3)), np.zeros((0, 3)), F.binary_cross_entropy),
    "cce": (L.CategoricalCrossEntropy(), np.zeros((0, 3)), np.zeros((0, 3)), F.cross_entropy),
    "sce probabilities": (L.SoftmaxCrossEntropy(smoothing=0.1), np.zeros((0, 3)), np.zeros((0, 3)),
                          lambda o, t: F.cross_entropy(o, t, label_smoothing=0.1)),
    "sce indices": (L.SoftmaxCrossEntropy(smoothing=0.1), np.zeros(0, dtype=np.int64), np.zeros((0, 3)),
                    lambda o, t: F.cross_entropy(o, t, label_smoothing=0.1)),
    "nll": (L.NLL_Loss(), np.zeros((0, 2), dtype=np.int64), np.zeros((0, 3, 2)), F.nll_loss),
    "ce": (L.CrossEntropyLoss(), np.zeros(0, dtype=np.int64), np.zeros((0, 3)), F.cross_entropy),
}


@pytest.mark.parametrize("name", list(_EMPTY_BATCHES))
def test_mean_over_an_empty_batch_is_nan(name):
    # a batch of no samples has no mean: a loss of 0 would read as a perfect fit
    loss, t, o, ref = _EMPTY_BATCHES[name]
    assert np.isnan(ref(torch.tensor(o), torch.tensor(t)).item())
    out = q(o, grad=True)
    value = loss(q(t), out)
    assert np.isnan(value.item())
    value.backward()
    assert out.grad.shape == list(o.shape)

def test_quantum_losses(rng):
    o = rng.uniform(0.5, 2.0, (3, 2))
    fid = L.fidelityLoss()
    np.testing.assert_allclose(fid(q(o)).to_numpy(), np.mean(1 / o, 0, keepdims=True))
    assert fid.target is None
    target = [1, 2]
    alone = fid(q(o), None).to_numpy()
    np.testing.assert_allclose(fid(target, q(o)).to_numpy(), alone)
    assert fid.target is target
    assert fid(q(o[:, 0])).shape == [1]
    np.testing.assert_allclose(L.qgrnnLoss()(q(o)).to_numpy(), -o.sum())
    np.testing.assert_allclose(L.qgrnnLoss()(None, q(o)).to_numpy(), -o.sum())


def test_calling_conventions():
    assert L.MSELoss is L.MeanSquaredError
    with pytest.raises(NotImplementedError, match="^Loss must implement forward\\(target, output\\)$"):
        L.Loss()(q([1.0]), q([1.0]))
    with pytest.raises(TypeError):
        L.MeanSquaredError()(q([1.0]))
    t, o = q([1.0, 2.0]), q([0.5, 1.0])
    mse = L.MeanSquaredError()
    assert mse(output=o, target=t).item() == mse(t, o).item() == pytest.approx(0.625)
    sce = L.SoftmaxCrossEntropy("s", 1)
    assert (sce.name, sce.smoothing, type(sce.smoothing)) == ("s", 1.0, float)
    assert L.SoftmaxCrossEntropy().smoothing == 0.0


@pytest.mark.parametrize("name", [5, None, type("S", (str,), {})("x")])
@pytest.mark.parametrize("cls", [L.MeanSquaredError, L.qgrnnLoss, L.SoftmaxCrossEntropy, L.CrossEntropyLoss])
def test_name_must_be_str(cls, name):
    with pytest.raises(TypeError, match="name"):
        cls(name)


def test_validation_reshapes_and_refuses(rng):
    cce = L.CategoricalCrossEntropy()
    cce(q(onehot(2, 5)), q(rng.standard_normal(5)))
    assert cce.output.shape == [1, 5] and cce.target.shape == [1, 5]
    nll = L.NLL_Loss()
    nll(q(np.array([1])), q(np.log(np.full(3, 1 / 3))))
    assert nll.output.shape == [1, 3] and nll.target.shape == [1]
    ce = L.CrossEntropyLoss()
    v = ce(q(np.array([2])), q(np.array([0.1, 0.2, 0.3])))
    expect = torch.nn.functional.cross_entropy(torch.tensor([[0.1, 0.2, 0.3]]), torch.tensor([2]))
    assert v.item() == pytest.approx(expect.item())
    mse = L.MeanSquaredError()
    mse(q([1.0, 2.0]), q([1.0, 2.0]))
    assert mse.output.shape == [2]
    before = (cce.target, cce.output)
    for lossobj in (L.CategoricalCrossEntropy(), L.SoftmaxCrossEntropy(), cce):
        with pytest.raises(RuntimeError, match="not support multi-dimension input"):
            lossobj(q(np.zeros((2, 3, 4))), q(np.zeros((2, 3, 4))))
    assert (cce.target, cce.output) == before
    ce(q(np.zeros((2, 4), dtype=np.int64)), q(np.zeros((2, 3, 4))))


# a real output against a complex target of its shape: cast to the output's type, the target lost
# its imaginary part unseen (torch refuses such a target)
_COMPLEX_TARGETS = {
    "mse": (L.MeanSquaredError, "mse_loss", [[0.2, 0.7]]),
    "bce": (L.BinaryCrossEntropy, "bce_loss", [[0.2, 0.7]]),
    "cross entropy over probabilities": (L.CategoricalCrossEntropy, "sce_loss", [[0.2, 0.7]]),
}


@pytest.mark.parametrize("backend", ["pytavlo-ad", "torch"])
@pytest.mark.parametrize("case", list(_COMPLEX_TARGETS.values()), ids=list(_COMPLEX_TARGETS))
def test_a_complex_target_is_refused_on_both_backends(case, backend):
    from pytavlo.backends import set_backend

    cls, op, output = case
    set_backend(backend)
    try:
        with pytest.raises(TypeError, match="^" + op + ": the target must be real for a real output, got kcomplex64"):
            cls()(QTensor(np.array([[0.5j, 0.5 + 0.5j]], np.complex64)), QTensor(np.array(output, np.float32)))
        # a real target of any kind is taken, as before
        cls()(QTensor(np.array([[0.0, 1.0]])), QTensor(np.array(output, np.float32)))
    finally:
        set_backend("pytavlo-ad")


def test_loss_needs_native_backend_operation(monkeypatch):
    import pytavlo.nn.loss as mod

    class NoLosses:
        pass

    monkeypatch.setattr(mod, "global_backend", NoLosses)
    with pytest.raises(AttributeError, match="mse_forward"):
        L.MeanSquaredError()(q([1.0]), q([1.0]))
