"""The tensor class's indexing and products with a number, answered by the core for plain operands,
against the general roads through the backend that they stand for: values to the bit, dtypes,
shapes, the gradient flag, gradients, and error types and texts, for every kind of key and operand;
the general road for every other case, and under another backend."""
import numpy as np
import pytest

from pytavlo import _core
from pytavlo.dtype import kcomplex64, kfloat32, kfloat64, kint32, kint64
from pytavlo.nn import Parameter
from pytavlo.tensor import QTensor, no_grad
from pytavlo.tensor import tensor as tensor_impl
from tests.roads import outcome, same_failure

ad = _core.tavlo.autograd
A = np.arange(24.0).reshape(2, 3, 4) - 7.5
FULL = slice(None)


class Sub(QTensor):
    pass


def general(fn, *args):
    """`fn(*args)` with the class's core methods handing every operand to the general road."""
    was = ad._core_answers(False)
    try:
        return outcome(fn, *args)
    finally:
        ad._core_answers(was)


def same(got, want):
    if same_failure(got, want):
        return
    assert type(got) is type(want) and got.dtype == want.dtype and got.shape == want.shape
    assert got.requires_grad == want.requires_grad
    g, w = got.to_numpy(), want.to_numpy()
    np.testing.assert_array_equal(g.reshape(-1).view(np.uint8), w.reshape(-1).view(np.uint8))


KEYS = [
    1, -1, 2, -3, True, FULL, slice(1, None), slice(None, None, -1), slice(3, 0, -2), slice(5, 9),
    (0, 1), (-1, FULL, 2), (FULL, slice(0, 4, 3)), (0, 1, 2, 3),
    [1], [0, 1, 1], (FULL, [2]), (FULL, FULL, [3, -4, 0]), (slice(1, 2), [0, 2]), [],
    Ellipsis, (Ellipsis, 1), None, (None, 0), (FULL, None), np.int64(1), [True, False],
    "a", 1.5, (FULL, [1.0]), [[0, 1]], (FULL, [7]), [2**40],
]


def _id(k):
    return repr(k).replace(" ", "")


@pytest.mark.parametrize("dtype", [kfloat64, kfloat32, kcomplex64, kint64])
@pytest.mark.parametrize("key", KEYS, ids=_id)
def test_indexing_matches_the_general_road(key, dtype):
    t = QTensor(A.copy(), dtype=dtype)
    same(outcome(lambda: t[key]), general(lambda: t[key]))


MASKS = [np.array([True, False]), (A > 0), (A[0] > 0)]


@pytest.mark.parametrize("mask", MASKS, ids=["axis", "whole", "leading"])
def test_tensor_keys_take_the_general_road(mask):
    t = QTensor(A.copy())
    for key in (QTensor(mask), QTensor(np.array([1, 0]), dtype=kint32)):
        same(outcome(t.__getitem__, key), general(t.__getitem__, key))


NUMBERS = [2.6, -0.0, float("nan"), 3, -4, 0, 2**70, True, 1.5 - 2j, np.float64(2.5), np.float32(0.5),
           np.int64(3), "2", None]


@pytest.mark.parametrize("dtype", [kfloat64, kfloat32, kcomplex64, kint32])
@pytest.mark.parametrize("number", NUMBERS, ids=_id)
def test_products_with_a_number_match_the_general_road(number, dtype):
    t = QTensor(A[0].copy(), dtype=dtype)
    for product in (lambda: t * number, lambda: number * t):
        same(outcome(product), general(product))


def test_products_with_tensors_and_subclasses_take_the_general_road():
    t, s = QTensor(A[0].copy()), Sub(A[0].copy())
    for product in (lambda: t * s, lambda: s * t, lambda: s * 2.0, lambda: 2.0 * s, lambda: s[0, [1]],
                    lambda: t * QTensor(np.array(2.0))):
        same(outcome(product), general(product))
    assert type(s * 2.0) is QTensor and type(s[0]) is QTensor  # as the general road gives them


@pytest.mark.parametrize("dtype,number", [(kfloat64, 2.6), (kfloat32, 0.7), (kcomplex64, 1.5), (kfloat64, -3),
                                          (kfloat64, 0.5j)])
def test_a_parameter_slice_times_a_number_records_the_general_roads_gradient(dtype, number):
    def step(p):
        gamma = p[:, [1]]
        out = gamma * number + (number * p[:, [3]]) * gamma + p[0, 1:5:2] * number
        out.backward(QTensor(np.ones(out.shape), dtype=out.dtype))
        return out

    p, ref = Parameter([1, 6], dtype=dtype), Parameter([1, 6], dtype=dtype)
    ref.init_from_tensor(p)
    got, want = step(p), general(step, ref)
    same(got, want)
    same(p.grad, ref.grad)
    with no_grad():
        assert not p[:, [1]].requires_grad and not (p * number).requires_grad


def test_a_tensor_without_data_fails_as_on_the_general_road():
    t = QTensor.__new__(QTensor)
    for call in (lambda: t[0], lambda: t * 2.0, lambda: 2.0 * t):
        same(outcome(call), general(call))


def test_methods_check_their_arguments():
    t = QTensor(A.copy())
    with pytest.raises(TypeError, match=r"__mul__\(\) takes exactly one argument \(2 given\)"):
        QTensor.__mul__(t, 2.0, 3.0)
    with pytest.raises(TypeError, match="doesn't apply to a 'numpy.ndarray'"):
        QTensor.__getitem__(A, 0)
    with pytest.raises(TypeError, match="must be a class"):
        ad._qtensor_entries(None, tensor_impl._getitem_road, tensor_impl._mul_road, tensor_impl._rmul_road)
    with pytest.raises(TypeError, match="must be callable"):
        ad._qtensor_entries(QTensor, None, tensor_impl._mul_road, tensor_impl._rmul_road)


def test_under_the_torch_backend_a_native_tensor_is_refused_as_before():
    pytest.importorskip("torch")
    from pytavlo.backends import set_backend

    a = QTensor(A.copy())
    set_backend("torch")
    try:
        assert ad._core_answers(False) is False  # the switch turned the core's answers off
        for call in (lambda: a * 2.0, lambda: 2.0 * a, lambda: a[0], lambda: a[:, [1]]):
            with pytest.raises(TypeError, match="belongs to the native backend"):
                call()
        b = QTensor(A.copy())
        np.testing.assert_array_equal((b[:, [1]] * 2.0).to_numpy(), A[:, [1]] * 2.0)
    finally:
        set_backend("pytavlo-ad")
    assert ad._core_answers(True) is True  # and the switch back turned them on
