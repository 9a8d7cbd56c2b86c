"""The core tensor's operators and in-place arithmetic (`a + b`, `2.6 * a`, `a.add_(b)`, ...) read
the tensor straight from an object of the core's own class. An object of a subclass takes the
general method call instead, so the same values through a subclass object are the reference road:
both roads must agree on values, dtypes, gradients, version counters, refusals and their texts."""
import operator

import numpy as np
import pytest

from pytavlo import _core

T = _core.Tensor
ad = _core.tavlo.autograd


class Sub(T):
    """A subclass of the core tensor: its objects take the general road of every method."""


def _make(cls, values, grad=False):
    t = cls(np.array(values), None, -1)
    if grad:
        t.requires_grad = True
    return t


def _outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as e:  # noqa: BLE001 - the two roads must fail alike
        return e


def _same(fast, general):
    """The two roads' results agree: the same error (type and text), or equal tensors."""
    if isinstance(general, BaseException):
        assert type(fast) is type(general) and str(fast) == str(general)
        return
    assert not isinstance(fast, BaseException), fast
    if general is NotImplemented:
        assert fast is NotImplemented
        return
    assert type(fast) is T
    assert fast.dtype == general.dtype and fast.shape == general.shape
    assert fast.requires_grad == general.requires_grad
    assert fast.grad_fn_name == general.grad_fn_name
    np.testing.assert_array_equal(np.array(fast), np.array(general))


F32 = np.arange(1, 5, dtype=np.float32)
C128 = np.array([1 + 2j, -0.5j])
OPERANDS = [
    ("core float32", lambda: T(np.full(4, 2.0, dtype=np.float32), None, -1)),
    ("core float64 (promotes)", lambda: T(np.full(4, 0.5), None, -1)),
    ("core int64 row [1, 4] (broadcasts)", lambda: T(np.arange(4).reshape(1, 4), None, -1)),
    ("core of a wrong shape", lambda: T(np.ones(3, dtype=np.float32), None, -1)),
    ("subclass tensor", lambda: Sub(np.full(4, 3.0, dtype=np.float32), None, -1)),
    ("float", lambda: 2.5),
    ("int", lambda: 3),
    ("bool", lambda: True),
    ("complex", lambda: 1 - 2j),
    ("int past int64", lambda: 2**70),
    ("NumPy float64", lambda: np.float64(1.5)),
    ("str", lambda: "x"),
    ("None", lambda: None),
]
BINARY = [("+", operator.add), ("-", operator.sub), ("*", operator.mul), ("/", operator.truediv)]
METHODS = [("__add__", "__radd__"), ("__sub__", "__rsub__"), ("__mul__", "__rmul__"), ("__truediv__", "__rtruediv__")]
INPLACE = ["add_", "sub_", "mul_", "div_"]


@pytest.mark.parametrize("values", [F32, np.arange(4), C128], ids=["float32", "int64", "complex128"])
@pytest.mark.parametrize("method", [m for pair in METHODS for m in pair])
@pytest.mark.parametrize("label,operand", OPERANDS, ids=[o[0] for o in OPERANDS])
def test_binary_operators_match_the_general_road(values, method, label, operand):
    _same(*(_outcome(getattr(_make(cls, values), method), operand()) for cls in (T, Sub)))


@pytest.mark.parametrize("values", [F32, np.arange(4), C128], ids=["float32", "int64", "complex128"])
@pytest.mark.parametrize("name", INPLACE)
@pytest.mark.parametrize("label,operand", OPERANDS, ids=[o[0] for o in OPERANDS])
def test_inplace_arithmetic_matches_the_general_road(values, name, label, operand):
    results = []
    for cls in (T, Sub):
        t = _make(cls, values)
        before = t._version
        out = _outcome(getattr(t, name), operand())
        if not isinstance(out, BaseException):
            assert out is t  # the tensor itself comes back
        results.append((out if isinstance(out, BaseException) else t, t._version - before))
    (fast, fast_bumps), (general, general_bumps) = results
    _same(fast, general)
    assert fast_bumps == general_bumps


def test_inplace_refuses_a_package_tensor_and_argument_counts_as_before():
    from pytavlo.tensor import QTensor

    q = QTensor(np.ones(4, dtype=np.float32))
    for name in INPLACE:
        fast, general = (_outcome(getattr(_make(cls, F32), name), q) for cls in (T, Sub))
        assert isinstance(fast, TypeError) and "other.data" in str(fast)
        _same(fast, general)
        # another count of arguments reaches the general method, whose refusal names the signature
        for args in ((), (1.0, 2.0)):
            err = _outcome(getattr(_make(T, F32), name), *args)
            assert isinstance(err, TypeError) and "incompatible function arguments" in str(err)
    for method in ("__add__", "__rmul__"):
        _same(*(_outcome(getattr(T, method), _make(cls, F32)) for cls in (T, Sub)))
    # the methods keep their texts
    assert "arg0" in T.__add__.__doc__ and "arg0" in T.add_.__doc__


@pytest.mark.parametrize("name,op", BINARY, ids=[b[0] for b in BINARY])
@pytest.mark.parametrize("other_kind", ["tensor", "number", "tensor needing grad"])
def test_recorded_operators_give_the_general_roads_gradients(name, op, other_kind):
    x = np.array([0.5, -1.5, 2.0])
    y = np.array([1.25, 3.0, -0.75])
    grads = []
    for cls in (T, Sub):
        a = _make(cls, x, grad=True)
        b = 1.75 if other_kind == "number" else _make(T, y, grad=other_kind == "tensor needing grad")
        outs = [op(a, b), op(b, a)]
        loss = ad.sum(outs[0] * outs[1])
        ad.backward([loss], [T(np.array(1.0), None, -1)], False, False, [])
        grads.append([np.array(a.grad)] + ([np.array(b.grad)] if other_kind == "tensor needing grad" else []))
        assert outs[0].grad_fn_name == outs[1].grad_fn_name != ""
    for g_fast, g_general in zip(*grads, strict=True):
        np.testing.assert_array_equal(g_fast, g_general)


def test_inplace_on_recorded_tensors_keeps_the_checks():
    leaf = _make(T, [1.0, 2.0], grad=True)
    with pytest.raises(RuntimeError, match="a leaf tensor that requires grad cannot be written in place"):
        leaf.add_(1.0)
    # a saved value written in place stops the backward
    x = _make(T, [1.0, 2.0], grad=True)
    y = x * 1.0
    z = y * y
    y.mul_(2.0)
    with pytest.raises(RuntimeError, match="modified by an in-place operation"):
        ad.backward([ad.sum(z)], [T(np.array(1.0), None, -1)], False, False, [])
    # an in-place write on a non-leaf is recorded: the gradient of 3 x + x is 4, of 3 x * x is 6 x
    for name, want in (("add_", [4.0, 4.0]), ("mul_", [6.0, 12.0])):
        x = _make(T, [1.0, 2.0], grad=True)
        w = x * 3.0
        getattr(w, name)(x)
        assert w.grad_fn_name == name.rstrip("_") + "_backward"
        ad.backward([ad.sum(w)], [T(np.array(1.0), None, -1)], False, False, [])
        np.testing.assert_array_equal(np.array(x.grad), want)
