"""Factories, integer powers and operands of mixed dtypes give the same dtypes, values and refusals under
both backends."""
import numpy as np
import pytest

import pytavlo.tensor as T
from pytavlo import dtype as D
from pytavlo.tensor import QTensor
from tests.torch.conftest import on_backend as _on




def _backend():
    from pytavlo.backends import global_backend

    return global_backend


# (factory, dtype under the kfloat64 default): floats follow the default, integers and booleans
# keep their own kinds
FACTORIES = [
    ("zeros", lambda: T.zeros([2]), D.kfloat64),
    ("empty", lambda: T.empty([2]), D.kfloat64),
    ("eye", lambda: T.eye(2), D.kfloat64),
    ("randu", lambda: T.randu([2]), D.kfloat64),
    ("linspace", lambda: _backend().linspace(0, 1, 3), D.kfloat64),
    ("arange of floats", lambda: T.arange(0, 1, 0.5), D.kfloat64),
    ("arange of ints", lambda: T.arange(0, 3), D.kint64),
    ("full of a float", lambda: T.full([2], 2.5), D.kfloat64),
    ("full of a complex", lambda: T.full([2], 1j), D.kcomplex128),
    ("full of an int", lambda: T.full([2], 3), D.kint64),
    ("full of a bool", lambda: T.full([2], True), D.kbool),
    ("full of a NumPy int", lambda: T.full([2], np.int32(3)), D.kint64),
]


@pytest.mark.parametrize("backend", ["pytavlo-ad", "torch"])
@pytest.mark.parametrize("name,make,want", FACTORIES, ids=[f[0] for f in FACTORIES])
def test_factories_follow_the_default_dtype(torch_backend, default_f64, backend, name, make, want):
    assert _on(backend, lambda: make().dtype) == want


def test_full_keeps_its_values_and_a_given_dtype(torch_backend):
    for backend in ("pytavlo-ad", "torch"):
        got = _on(backend, lambda: (T.full([3], 3).to_numpy(), T.full([2], 3, dtype=D.kfloat32).dtype))
        np.testing.assert_array_equal(got[0], [3, 3, 3])
        assert got[0].dtype == np.int64 and got[1] == D.kfloat32


BASE = np.array([2, -3, 4], np.int64)
EXPONENT = np.array([2, -1, 0], np.int64)
# (case, call, refused): an integer power with a negative integer exponent is refused; booleans are
# raised as int64
POWERS = [
    ("int ** int tensor", lambda: QTensor(BASE) ** QTensor(EXPONENT), True),
    ("int32 ** int tensor", lambda: QTensor(BASE.astype(np.int32)) ** QTensor(EXPONENT), True),
    ("uint8 ** int tensor", lambda: QTensor(BASE.astype(np.uint8)) ** QTensor(EXPONENT), True),
    ("int ** -1", lambda: QTensor(BASE) ** -1, True),
    ("2 ** int tensor", lambda: 2 ** QTensor(EXPONENT), True),
    ("int ** non-negative tensor", lambda: QTensor(BASE) ** QTensor(np.abs(EXPONENT)), False),
    ("2.0 ** int tensor", lambda: 2.0 ** QTensor(EXPONENT), False),
    ("float ** int tensor", lambda: QTensor(BASE * 1.0) ** QTensor(EXPONENT), False),
    ("bool ** bool", lambda: QTensor(BASE > 0) ** QTensor(EXPONENT > 0), False),
    ("bool ** True", lambda: QTensor(BASE > 0) ** True, False),
    ("True ** bool", lambda: True ** QTensor(BASE > 0), False),
]


def _outcome(make):
    try:
        r = make()
    except Exception as e:  # noqa: BLE001  (the refusal is the outcome compared)
        return type(e).__name__, str(e)
    return r.dtype, r.to_numpy().tolist()


@pytest.mark.parametrize("name,make,refused", POWERS, ids=[p[0] for p in POWERS])
def test_integer_powers_agree(torch_backend, name, make, refused):
    native = _on("pytavlo-ad", lambda: _outcome(make))
    assert _on("torch", lambda: _outcome(make)) == native
    assert (native == ("ValueError", "Integers to negative integer powers are not allowed.")) == refused
    if name.startswith(("bool", "True")):
        assert native[0] == D.kint64


SMALL = np.array([1, 44, 100], np.int8)  # 300 wraps around to 44 in int8
FLOATS = np.array([1.0, 2.0], np.float32)
# (case, call): a tensor with axes meets a 0-D tensor of another dtype, or a number its dtype cannot hold
MIXED = [
    ("int8 == 300", lambda: QTensor(SMALL) == 300),
    ("int8 != 300", lambda: QTensor(SMALL) != 300),
    ("int8 < 300", lambda: QTensor(SMALL) < 300),
    ("int8 >= 300", lambda: QTensor(SMALL) >= 300),
    ("int8 > -200", lambda: QTensor(SMALL) > -200),
    ("uint8 > -1", lambda: QTensor(SMALL.astype(np.uint8)) > -1),
    ("int32 < 2 ** 40", lambda: QTensor(SMALL.astype(np.int32)) < 2 ** 40),
    ("int8 + int64 0-D", lambda: QTensor(SMALL) + QTensor(np.int64(300))),
    ("float32 * float64 0-D", lambda: QTensor(FLOATS) * QTensor(np.array(0.1))),
    ("float32 * complex128 0-D", lambda: QTensor(FLOATS) * QTensor(np.array(1j))),
    ("float64 0-D - float32", lambda: QTensor(np.array(0.1)) - QTensor(FLOATS)),
    ("int8 < 44.5", lambda: QTensor(SMALL) < 44.5),
    ("where int8 or int64 0-D", lambda: T.where(QTensor(SMALL > 1), QTensor(SMALL), QTensor(np.int64(300)))),
    ("where float32 or float64 0-D", lambda: T.where(QTensor(SMALL > 1), QTensor(SMALL * np.float32(1)),
                                                      QTensor(np.array(0.1)))),
]


@pytest.mark.parametrize("name,make", MIXED, ids=[m[0] for m in MIXED])
def test_operands_of_mixed_ranks_agree(torch_backend, name, make):
    native = _on("pytavlo-ad", lambda: _outcome(make))
    assert _on("torch", lambda: _outcome(make)) == native


def test_a_comparison_with_an_integer_out_of_range_holds_nowhere(torch_backend):
    for backend in ("pytavlo-ad", "torch"):
        got = _on(backend, lambda: [(QTensor(SMALL) == 300).to_numpy().tolist(),
                                    (QTensor(SMALL) < 300).to_numpy().tolist()])
        assert got == [[False] * 3, [True] * 3], backend


def test_a_0d_float64_operand_keeps_its_gradient(torch_backend):
    def go():
        x = QTensor(FLOATS, requires_grad=True)
        s = QTensor(np.array(0.1), requires_grad=True)
        y = x * s + s
        y.sum().backward()
        return y.dtype, y.to_numpy(), x.grad.to_numpy(), s.grad.to_numpy()

    native, torch_out = _on("pytavlo-ad", go), _on("torch", go)
    assert native[0] == torch_out[0] == D.kfloat64
    for a, b in zip(native[1:], torch_out[1:], strict=True):
        np.testing.assert_allclose(a, b, rtol=1e-12)


def _in_place(op, value):
    def go():
        t = QTensor(SMALL.copy())
        getattr(t, op)(value)
        return t.to_numpy().tolist()

    return go


# numbers that the tensor's integer dtype cannot hold: refused, not wrapped around
UNFIT = [
    ("int8 * 300", lambda: QTensor(SMALL) * 300),
    ("300 * int8", lambda: 300 * QTensor(SMALL)),
    ("int8 + 300", lambda: QTensor(SMALL) + 300),
    ("int8 - 300", lambda: QTensor(SMALL) - 300),
    ("300 - int8", lambda: 300 - QTensor(SMALL)),
    ("int8 + NumPy 300", lambda: QTensor(SMALL) + np.int64(300)),
    ("uint8 + -1", lambda: QTensor(SMALL.astype(np.uint8)) + (-1)),
    ("int32 * 2 ** 31", lambda: QTensor(SMALL.astype(np.int32)) * 2 ** 31),
    ("full_like int8 300", lambda: T.full_like(QTensor(SMALL), 300)),
    ("int8 += 300", _in_place("__iadd__", 300)),
    ("int8 -= 300", _in_place("__isub__", 300)),
    ("int8 *= 300", _in_place("__imul__", 300)),
]


@pytest.mark.parametrize("name,make", UNFIT, ids=[u[0] for u in UNFIT])
def test_numbers_out_of_an_integer_range_are_refused(torch_backend, name, make):
    for backend in ("pytavlo-ad", "torch"):
        with pytest.raises(OverflowError, match="out of bounds for u?int"):
            _on(backend, make)


def test_a_refused_in_place_number_leaves_the_tensor(torch_backend):
    def go():
        t = QTensor(SMALL.copy())
        with pytest.raises(OverflowError):
            t += 300
        return t.to_numpy().tolist()

    assert _on("torch", go) == _on("pytavlo-ad", go) == SMALL.tolist()
    for backend in ("pytavlo-ad", "torch"):  # a number that fits is still taken
        assert _on(backend, _in_place("__iadd__", 100)) == (SMALL + np.int8(100)).tolist()


@pytest.mark.parametrize("p,training", [(0.0, True), (1.0, True), (0.5, False)])
def test_functional_dropout_of_a_package_tensor(torch_backend, p, training):
    from pytavlo.nn.functional import dropout

    def go():
        x = QTensor(FLOATS, requires_grad=True)
        y = dropout(x, p, training)
        (y * y).sum().backward()
        return type(y).__name__, y.to_numpy(), x.grad.to_numpy()

    native, torch_out = _on("pytavlo-ad", go), _on("torch", go)
    assert native[0] == torch_out[0] == "QTensor"
    for a, b in zip(native[1:], torch_out[1:], strict=True):
        np.testing.assert_allclose(a, b)


def _holder(before):
    """A module whose attribute `w` holds `before` (None, a number, a buffer or a submodule) and is
    then given a parameter."""
    from pytavlo.nn.linear import Linear
    from pytavlo.nn.module import Module
    from pytavlo.nn.parameter import Parameter

    class Holder(Module):
        def __init__(self):
            super().__init__()
            if before == "buffer":
                self.register_buffer("w", QTensor(np.zeros(2, np.float32)))
            elif before == "module":
                self.w = Linear(1, 1)
            else:
                self.w = None if before == "None" else 1.5

    m = Holder()
    m.w = Parameter((2,))
    return m


@pytest.mark.parametrize("before", ["None", "number", "buffer", "module"])
def test_a_parameter_replaces_what_its_name_held(torch_backend, before):
    import pytavlo.optim as O

    def go():
        m = _holder(before)
        names = sorted(n for n, _ in m.named_parameters())
        start = m.w.to_numpy().copy() if hasattr(m.w, "to_numpy") else m.w.detach().numpy().copy()
        opt = O.SGD(list(m.parameters()), lr=0.5)
        (m.w * QTensor(np.array([1.0, -1.0], np.float32))).sum().backward()
        opt.step()
        moved = m.w.to_numpy() if hasattr(m.w, "to_numpy") else m.w.detach().numpy()
        return names, sorted(m.state_dict()), moved - start

    for backend in ("pytavlo-ad", "torch"):
        names, state, step = _on(backend, go)
        assert names == state == ["w"], backend
        np.testing.assert_allclose(step, [-0.5, 0.5], rtol=1e-6)  # the optimizer moved it


# writes into a tensor made from another, and the gradient of a tensor made from a result
COPIES = [
    ("in-place add", lambda t: t.__iadd__(1.0)),
    ("item write", lambda t: t.__setitem__(0, 5.0)),
    ("fill", lambda t: t.fill_(0.0)),
]


@pytest.mark.parametrize("name,write", COPIES, ids=[c[0] for c in COPIES])
def test_a_tensor_made_from_a_tensor_is_a_copy(torch_backend, name, write):
    from pytavlo.dtype import kfloat32

    def go():
        a = QTensor(FLOATS.copy())
        for b in (QTensor(a), QTensor(a, dtype=kfloat32)):
            write(b)
        return a.to_numpy().tolist()

    assert _on("pytavlo-ad", go) == _on("torch", go) == FLOATS.tolist()


def test_a_tensor_made_from_a_result_starts_a_new_history(torch_backend):
    def go():
        x = QTensor(FLOATS, requires_grad=True)
        plain, leaf = QTensor(x * 2), QTensor(x * 2, requires_grad=True)
        (leaf * leaf).sum().backward()
        return plain.requires_grad, x.grad is None, leaf.grad.to_numpy().tolist()

    assert _on("pytavlo-ad", go) == _on("torch", go) == (False, True, [4.0, 8.0])


@pytest.mark.parametrize("offset", [0, 1, -2, 3, 5, -4])
def test_eye_of_any_offset(torch_backend, offset):
    for backend in ("pytavlo-ad", "torch"):
        np.testing.assert_array_equal(_on(backend, lambda: T.eye(3, offset).to_numpy()), np.eye(3, k=offset))
