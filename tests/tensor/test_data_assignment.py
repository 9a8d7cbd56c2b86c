"""Assigning `data` of a tensor that is a leaf requiring grad (a parameter) keeps it trainable."""
import numpy as np
import pytest

from pytavlo import _core
from pytavlo.nn import Linear
from pytavlo.nn.parameter import Parameter
from pytavlo.optim import SGD, Adam
from pytavlo.tensor import QTensor, no_grad
from pytavlo.utils.initializer import zeros

CoreTensor = _core.Tensor
START = np.array([1.0, -2.0, 3.0])


def _leaf(kind):
    if kind == "parameter":
        p = Parameter((3,), initializer=zeros, dtype=_core.QTensorDtype.kfloat64)
        p.copy_value_from(START)
        return p
    return QTensor(START.copy(), requires_grad=True)


def _inplace(p):
    p.data *= 0.5


def _product(p):
    p.data = p.data * 0.5


def _product_no_grad(p):
    with no_grad():
        p.data = p.data * 0.5


def _inplace_no_grad(p):
    with no_grad():
        p.data *= 0.5


def _fresh(p):
    p.data = QTensor(START * 0.5).data


def _fresh_core(p):
    p.data = CoreTensor(START * 0.5, p.data.device, p.data.dtype)


def _reshaped(p):
    p.data = QTensor(np.arange(6.0).reshape(2, 3)).data


# (idiom, values after it, whether the gradient accumulated before it is kept)
IDIOMS = [
    (_inplace, START * 0.5, True),
    (_product, START * 0.5, True),
    (_product_no_grad, START * 0.5, True),
    (_inplace_no_grad, START * 0.5, True),
    (_fresh, START * 0.5, True),
    (_fresh_core, START * 0.5, True),
    (_reshaped, np.arange(6.0).reshape(2, 3), False),
]


@pytest.mark.parametrize("kind", ["parameter", "tensor"])
@pytest.mark.parametrize("idiom,values,keeps_grad", IDIOMS, ids=[i[0].__name__.strip("_") for i in IDIOMS])
def test_assigned_data_keeps_training(kind, idiom, values, keeps_grad):
    p = _leaf(kind)
    (p * p).sum().backward()  # a gradient 2 * START accumulated before the write
    idiom(p)
    assert p.is_leaf and p.requires_grad
    np.testing.assert_allclose(p.to_numpy(), values)
    if keeps_grad:
        np.testing.assert_allclose(p.grad.to_numpy(), 2 * START)
    else:
        assert p.grad is None  # a gradient of the old shape cannot be added to
    (p * p).sum().backward()
    expected = 2 * values + (2 * START if keeps_grad else 0)
    np.testing.assert_allclose(p.grad.to_numpy(), expected)
    SGD([p], lr=0.25).step()
    np.testing.assert_allclose(p.to_numpy(), values - 0.25 * expected)


def _adam_reference(p, steps, lr=0.1, b1=0.9, b2=0.999, eps=1e-8):
    """Adam on the loss sum(p * p), with `p` halved before the last step."""
    m = v = 0
    for t in range(1, steps + 1):
        if t == steps:
            p = p * 0.5
        g = 2 * p
        m = b1 * m + (1 - b1) * g
        v = b2 * v + (1 - b2) * g * g
        p = p - lr * (m / (1 - b1**t)) / (np.sqrt(v / (1 - b2**t)) + eps)
    return p, m


def test_adam_state_follows_the_written_parameter():
    p = _leaf("parameter")
    opt = Adam([p], lr=0.1)
    for step in range(3):
        if step == 2:
            _product(p)  # hand-written decay between the steps
        opt.zero_grad()
        (p * p).sum().backward()
        opt.step()
    expected, moment = _adam_reference(START, 3)
    np.testing.assert_allclose(p.to_numpy(), expected, rtol=1e-6)
    state = opt.state[p]
    assert state["step"] == 3
    np.testing.assert_allclose(state["ms"].to_numpy(), moment, rtol=1e-6)
    again = Adam([p], lr=0.1)
    again.load_state_dict(opt.state_dict())
    np.testing.assert_allclose(again.state[p]["ms"].to_numpy(), moment, rtol=1e-6)


def test_state_dict_round_trip_after_a_write():
    m = Linear(2, 1)
    for p in m.parameters():
        with no_grad():
            p.data = p.data * 0.5
    other = Linear(2, 1)
    other.load_state_dict(m.state_dict())
    for mine, theirs in zip(m.parameters(), other.parameters(), strict=True):
        np.testing.assert_array_equal(theirs.to_numpy(), mine.to_numpy())
        assert theirs.requires_grad and theirs.is_leaf
    out = other(QTensor([[1.0, 2.0]])).sum()
    out.backward()
    assert all(p.grad is not None for p in other.parameters())


def test_other_assignments_store_the_value_itself():
    # a leaf that requires grad put back after a swap is the very core tensor (with its own gradient)
    p = _leaf("tensor")
    (p * p).sum().backward()
    own = p.data
    p.data = CoreTensor(START * 3, own.device, own.dtype)
    assert p.data is not own
    p.data = own
    assert p.data is own and p.grad.to_numpy().tolist() == (2 * START).tolist()
    # the assigned core tensor itself is left as it was
    fresh = CoreTensor(START, own.device, own.dtype)
    p.data = fresh
    assert not fresh.requires_grad
    # a tensor that does not require grad takes any value as it is, history and all
    t = QTensor(START.copy())
    w = QTensor(START.copy(), requires_grad=True)
    product = (w * 2).data
    t.data = product
    assert t.data is product and not t.is_leaf
    (t * 1).sum().backward()
    np.testing.assert_allclose(w.grad.to_numpy(), [2.0, 2.0, 2.0])
