"""`Function`: user-defined differentiable operations on core tensors."""
import numpy as np
import pytest

from pytavlo import _core
from pytavlo.native.autograd import Function, no_grad
from pytavlo.tensor import QTensor
from tests.gradcheck import check_grad

CoreTensor = _core.Tensor


class Scale(Function):
    """y = k * x * w (elementwise), k a plain number."""

    @staticmethod
    def forward(ctx, x, w, k):
        ctx.save_for_backward(x, w)
        ctx.k = k
        return CoreTensor(k * np.array(x) * np.array(w))

    @staticmethod
    def backward(ctx, g):
        x, w = ctx.saved_tensors
        g = np.array(g)
        return CoreTensor(ctx.k * g * np.array(w)), CoreTensor(ctx.k * g * np.array(x)), None


def test_gradients_of_every_tensor_input(rng):
    check_grad(lambda x, w: Scale.apply(x, w, 3.0), [rng.standard_normal(4), rng.standard_normal(4)])


def test_preprocess_and_recording_rules():
    x = QTensor(np.ones(2), requires_grad=True)
    xc, w, k = Scale.preprocess(x, None, 2.0)
    assert xc is x.data and w is None and k == 2.0
    y = Scale.apply(xc, CoreTensor(np.ones(2)), 2.0)
    assert y.requires_grad and y.grad_fn_name == "ScaleBackward"
    with no_grad():
        assert not Scale.apply(xc, CoreTensor(np.ones(2)), 2.0).requires_grad
    assert not Scale.apply(CoreTensor(np.ones(2)), CoreTensor(np.ones(2)), 2.0).requires_grad


def test_backward_must_answer_every_input():
    class Short(Scale):
        @staticmethod
        def backward(ctx, g):
            return (g,)

    x = CoreTensor(np.ones(2))
    x.requires_grad = True
    y = Short.apply(x, CoreTensor(np.ones(2)), 1.0)
    with pytest.raises(ValueError, match="Short.backward returned 1 gradients for 3 inputs of forward"):
        _core.tavlo.autograd.backward([y], [CoreTensor(np.ones(2))], False, False, [])
