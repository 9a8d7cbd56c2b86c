"""Math kernels of the core: values against NumPy/SciPy, gradients against finite differences."""
import os

import numpy as np
import pytest
import scipy.special

from pytavlo import _core
from tests import shards
from tests.gradcheck import check_grad

T = _core.Tensor
tv = _core.tavlo
ad = tv.autograd


def ct(a):
    return T(np.asarray(a), None, -1)


def arr(t):
    return np.array(t)


def transposed(a):
    """A non-contiguous core view of a.T (the core's transpose of the last two dims)."""
    t = ct(np.ascontiguousarray(np.swapaxes(a, -1, -2)))
    v = ad.adjoint(t) if not np.iscomplexobj(a) else ad.conj(ad.adjoint(t))
    assert not v.is_contiguous() or min(a.shape[-2:]) <= 1
    return v


def sample(shape, dtype, rng, lo=-2.0, hi=2.0):
    x = rng.uniform(lo, hi, size=shape)
    if np.issubdtype(dtype, np.complexfloating):
        x = x + 1j * rng.uniform(lo, hi, size=shape)
    return x.astype(dtype)


# ---- unary math ------------------------------------------------------------------------------

UNARY = {
    "sin": (np.sin, None), "cos": (np.cos, None), "tan": (np.tan, (-1.2, 1.2)),
    "asin": (np.arcsin, (-0.9, 0.9)), "acos": (np.arccos, (-0.9, 0.9)), "atan": (np.arctan, None),
    "sinh": (np.sinh, None), "cosh": (np.cosh, None), "tanh": (np.tanh, None), "exp": (np.exp, None),
    "log": (np.log, (0.2, 3.0)), "sqrt": (np.sqrt, (0.2, 3.0)), "square": (np.square, None),
    "reciprocal": (np.reciprocal, (0.5, 2.0)), "abs": (np.abs, None),
    "sigmoid": (lambda x: scipy.special.expit(x) if np.isrealobj(x) else 1 / (1 + np.exp(-x)), None),
    "relu": (lambda x: np.maximum(x, 0), None), "silu": (lambda x: x * scipy.special.expit(x), None),
    "log1p": (lambda x: np.log1p(x) if np.isrealobj(x) else np.log(1 + x), (-0.5, 2.0)),
    "expm1": (lambda x: np.expm1(x) if np.isrealobj(x) else np.exp(x) - 1, None),
    "rsqrt": (lambda x: 1 / np.sqrt(x), (0.2, 3.0)), "erf": (scipy.special.erf, None),
    "gelu": (lambda x: 0.5 * x * scipy.special.erfc(x * -0.7071067811865476), None),
}
REAL_ONLY = {"relu", "silu", "erf", "gelu"}
SHAPES = [(), (0,), (5,), (2, 3), (2, 1, 3)]


@pytest.mark.parametrize("name", sorted(UNARY))
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.complex64, np.complex128])
def test_unary_values_match_numpy(name, dtype, rng):
    if name in REAL_ONLY and np.issubdtype(dtype, np.complexfloating):
        with pytest.raises(TypeError, match="complex"):
            getattr(ad, name)(ct(np.ones(2, dtype)))
        return
    ref, dom = UNARY[name]
    lo, hi = dom or (-2.0, 2.0)
    tol = 1e-5 if dtype in (np.float32, np.complex64) else 1e-12
    for shape in SHAPES:
        x = sample(shape, dtype, rng, lo, hi)
        out = getattr(ad, name)(ct(x))
        want = ref(x)
        got = arr(out)
        assert got.shape == want.shape and got.dtype == want.dtype, (shape, got.dtype, want.dtype)
        np.testing.assert_allclose(got, want, rtol=tol, atol=tol)
    # non-contiguous view
    x = sample((3, 4), dtype, rng, lo, hi)
    np.testing.assert_allclose(arr(getattr(ad, name)(transposed(x))), ref(x), rtol=tol, atol=tol)


@pytest.mark.parametrize("name", ["sin", "exp", "sqrt", "sigmoid"])
def test_unary_of_integers_gives_float32(name):
    out = getattr(ad, name)(ct(np.array([1, 2, 3], np.int64)))
    assert out.dtype == _core.QTensorDtype.kfloat32
    np.testing.assert_allclose(arr(out), UNARY[name][0](np.array([1.0, 2, 3])), rtol=1e-6)


@pytest.mark.parametrize("name,want", [("abs", [1, 0, 3]), ("square", [1, 0, 9]), ("relu", [0, 0, 3])])
def test_integer_abs_square_relu_keep_the_type(name, want):
    out = getattr(ad, name)(ct(np.array([-1, 0, 3], np.int32)))
    assert out.dtype == _core.QTensorDtype.kint32
    np.testing.assert_array_equal(arr(out), want)


def test_bfloat16_computes_in_float32_and_returns_bfloat16():
    t = T(np.array([0.5, 1.0], np.float32), None, _core.QTensorDtype.kbfloat16)
    out = ad.exp(t)
    assert out.dtype == _core.QTensorDtype.kbfloat16
    np.testing.assert_allclose(arr(ad.astype(out, _core.QTensorDtype.kfloat32)), np.exp([0.5, 1.0]), rtol=1e-2)


@pytest.mark.parametrize("name", sorted(UNARY))
@pytest.mark.parametrize("cplx", [False, True])
def test_unary_gradients(name, cplx, rng):
    if cplx and name in REAL_ONLY:
        return
    lo, hi = UNARY[name][1] or (-2.0, 2.0)
    x = sample((2, 3), np.complex128 if cplx else np.float64, rng, lo, hi)
    if name in ("abs", "relu"):
        x[np.abs(x) < 0.1] = 0.5  # away from the kink
    check_grad(getattr(ad, name), [x])


def test_complex_parts_and_views_gradients(rng):
    z = sample((2, 3), np.complex128, rng)
    check_grad(ad.conj, [z])
    check_grad(ad.real, [z])
    check_grad(ad.imag, [z])
    check_grad(ad.adjoint, [z])
    check_grad(ad.resolve_conj, [z])
    check_grad(lambda t: ad.resolve_conj(ad.conj(t)), [z])
    check_grad(ad.view_as_real, [z])
    check_grad(ad.view_as_complex, [rng.standard_normal((3, 2))])
    check_grad(lambda t: ad.mul(ad.conj(t), t), [z])


def test_complex_views_share_storage_and_check_layout():
    z = np.array([1 + 2j, 3 - 4j])
    t = ct(z)
    r = ad.view_as_real(t)
    assert r.shape == [2, 2] and r.data_ptr() == t.data_ptr()
    np.testing.assert_array_equal(arr(r), [[1, 2], [3, -4]])
    back = ad.view_as_complex(r)
    np.testing.assert_array_equal(arr(back), z)
    with pytest.raises(RuntimeError, match="conjugated"):
        ad.view_as_real(ad.conj(t))
    with pytest.raises(ValueError, match="size 2"):
        ad.view_as_complex(ct(np.ones((2, 3))))
    with pytest.raises(TypeError):
        ad.view_as_real(ct(np.ones(2)))
    a = np.arange(6.0).reshape(2, 3) + 1j
    np.testing.assert_array_equal(arr(ad.resolve_conj(ad.adjoint(ct(a)))), a.conj().T)
    with pytest.raises(ValueError, match="matrices"):
        ad.adjoint(ct(np.ones(3)))


# ---- predicates, rounding, truth tests -------------------------------------------------------

def test_predicates_and_rounding_match_numpy():
    x = np.array([np.nan, np.inf, -np.inf, -1.5, -0.5, 0.0, 0.5, 1.5, 2.5], np.float64)
    t = ct(x)
    for name, ref in [("isnan", np.isnan), ("isinf", np.isinf), ("isposinf", np.isposinf),
                      ("isneginf", np.isneginf), ("isfinite", np.isfinite), ("logical_not", np.logical_not)]:
        got = arr(getattr(T, name)(t))
        assert got.dtype == np.bool_
        np.testing.assert_array_equal(got, ref(x), err_msg=name)
    f = x[3:]
    for name, ref in [("sign", np.sign), ("round", np.round), ("ceil", np.ceil), ("floor", np.floor)]:
        np.testing.assert_array_equal(arr(getattr(T, name)(ct(f))), ref(f), err_msg=name)
    np.testing.assert_array_equal(arr(T.sign(ct(np.array([-3, 0, 2], np.int16)))), [-1, 0, 1])
    np.testing.assert_array_equal(arr(T.sign(ct(x))), np.sign(x))  # NaN stays NaN
    z = ct(np.array([1 + 1j, np.nan + 0j]))
    np.testing.assert_array_equal(arr(T.isnan(z)), [False, True])
    with pytest.raises(TypeError, match="complex"):
        T.round(z)


def test_nonzero_any_all_is_nonzero():
    a = np.array([[0, 1, 0], [2, 0, 3]])
    np.testing.assert_array_equal(arr(T.nonzero(ct(a))), np.argwhere(a))
    assert T.nonzero(ct(np.zeros((0, 2)))).shape == [0, 2]
    assert tv.any(ct(a)) is True and tv.all(ct(a)) is False
    assert tv.all(ct(np.zeros(0))) is True and tv.any(ct(np.zeros(0))) is False
    assert T.is_nonzero(ct(np.array([[2.0]]))) is True
    assert T.is_nonzero(ct(np.array(0j))) is False
    with pytest.raises(RuntimeError, match="more than one value"):
        T.is_nonzero(ct(np.ones(2)))
    with pytest.raises(RuntimeError, match="no values"):
        T.is_nonzero(ct(np.ones(0)))


# ---- binary math, comparisons and logic --------------------------------------------------------

BCAST = [((2, 3), (2, 3)), ((3,), (2, 3)), ((2, 1), (1, 3)), ((), (4,)), ((0, 3), (1, 3))]
CMP = {"equal": np.equal, "not_equal": np.not_equal, "greater": np.greater, "greater_equal": np.greater_equal,
       "less": np.less, "less_equal": np.less_equal, "logical_and": np.logical_and,
       "logical_or": np.logical_or, "logical_xor": np.logical_xor}


@pytest.mark.parametrize("sa,sb", BCAST)
@pytest.mark.parametrize("dta,dtb", [(np.float64, np.float64), (np.int32, np.float32), (np.bool_, np.int64)])
def test_comparisons_broadcast_in_the_core(sa, sb, dta, dtb, rng):
    a = rng.integers(-2, 3, size=sa).astype(dta)
    b = rng.integers(-2, 3, size=sb).astype(dtb)
    for name, ref in CMP.items():
        got = arr(getattr(T, name)(ct(a), ct(b)))
        assert got.dtype == np.bool_
        np.testing.assert_array_equal(got, ref(a, b), err_msg=name)
    if np.issubdtype(dta, np.integer) and np.issubdtype(dtb, np.integer) or dta == np.bool_:
        np.testing.assert_array_equal(arr(T.bitwise_and(ct(a), ct(b))), np.bitwise_and(a, b))


def test_comparison_errors():
    z = ct(np.array([1j]))
    np.testing.assert_array_equal(arr(T.equal(z, z)), [True])
    with pytest.raises(TypeError, match="complex"):
        T.greater(z, z)
    with pytest.raises(TypeError, match="integer"):
        T.bitwise_and(ct(np.ones(2)), ct(np.ones(2)))
    with pytest.raises(ValueError, match="broadcast"):
        T.equal(ct(np.ones(2)), ct(np.ones(3)))


@pytest.mark.parametrize("sa,sb", BCAST)
def test_binary_math_values(sa, sb, rng):
    a = rng.uniform(0.5, 2, size=sa)
    b = rng.uniform(-2, 2, size=sb)
    np.testing.assert_allclose(arr(ad.maximum(ct(a), ct(b))), np.maximum(a, b))
    np.testing.assert_allclose(arr(ad.minimum(ct(a), ct(b))), np.minimum(a, b))
    np.testing.assert_allclose(arr(ad.atan2(ct(a), ct(b))), np.arctan2(a, b))
    np.testing.assert_allclose(arr(ad.pow_tensor(ct(a), ct(b))), np.power(a, b))
    np.testing.assert_allclose(arr(ad.square_sum(ct(a), ct(b))), a * a + b * b)
    np.testing.assert_allclose(arr(ad.kron(ct(a), ct(b))), np.kron(a, b))


def test_maximum_propagates_nan_and_powers_of_integers():
    np.testing.assert_array_equal(arr(ad.maximum(ct(np.array([np.nan, 1.0])), ct(np.array([0.0, 2.0])))), [np.nan, 2])
    got = ad.pow_scalar(ct(np.array([2, 3], np.int64)), 3)
    assert got.dtype == _core.QTensorDtype.kint64
    np.testing.assert_array_equal(arr(got), [8, 27])
    np.testing.assert_array_equal(arr(ad.rpow_scalar(ct(np.array([0, 1, 3], np.int32)), 2)), [1, 2, 8])
    np.testing.assert_allclose(arr(ad.pow_scalar(ct(np.array([4.0, 9.0])), 0.5)), [2, 3])
    np.testing.assert_allclose(arr(ad.rpow_scalar(ct(np.array([1.0, 2.0])), 2.0)), [2, 4])
    np.testing.assert_allclose(arr(ad.pow_scalar(ct(np.array([1.0, 2.0])), 1j)), np.power([1.0, 2.0], 1j))
    with pytest.raises(ValueError, match="negative integer powers"):
        ad.pow_scalar(ct(np.array([2], np.int64)), -1)
    np.testing.assert_allclose(arr(ad.kron(ct(np.eye(2)), ct(np.ones((2, 3))))), np.kron(np.eye(2), np.ones((2, 3))))
    np.testing.assert_allclose(arr(ad.kron(ct(np.ones(2)), ct(np.ones((2, 2))))), np.kron(np.ones(2), np.ones((2, 2))))


def test_binary_gradients(rng):
    a = rng.uniform(0.5, 2, size=(2, 3))
    b = rng.uniform(-2, 2, size=(3,))
    check_grad(ad.maximum, [a, b])
    check_grad(ad.minimum, [a, b])
    check_grad(ad.atan2, [a, b])
    check_grad(ad.pow_tensor, [a, b])
    check_grad(ad.square_sum, [a, b])
    check_grad(ad.kron, [a, rng.standard_normal((2, 2))])
    check_grad(lambda t: ad.pow_scalar(t, 2.5), [a])
    check_grad(lambda t: ad.rpow_scalar(t, 1.7), [b])
    za = sample((2, 2), np.complex128, rng, 0.5, 2)
    zb = sample((2,), np.complex128, rng, -1, 1)
    check_grad(ad.pow_tensor, [za, zb])
    check_grad(ad.kron, [za, zb])
    check_grad(lambda t: ad.pow_scalar(t, 3), [za])
    check_grad(ad.square_sum, [za, zb])
    # mixed real/complex product: the real operand gets the real part
    check_grad(lambda x, z: x * z, [rng.standard_normal(3), sample((3,), np.complex128, rng)])


def test_maximum_splits_the_gradient_of_ties():
    a = ct(np.array([1.0, 2.0]))
    b = ct(np.array([1.0, 0.0]))
    a.requires_grad = True
    b.requires_grad = True
    ad.backward([ad.maximum(a, b)], [ct(np.ones(2))], False, False, [])
    np.testing.assert_array_equal(arr(a.grad), [0.5, 1.0])
    np.testing.assert_array_equal(arr(b.grad), [0.5, 0.0])


# ---- where, clamp, masked fill ----------------------------------------------------------------

def test_where_broadcasts_and_promotes(rng):
    c = np.array([True, False, True])
    a = rng.standard_normal((2, 3))
    b = np.arange(3, dtype=np.int32)
    got = ad.where(ct(c), ct(a), ct(b))
    np.testing.assert_array_equal(arr(got), np.where(c, a, b))
    check_grad(lambda x, y: ad.where(ct(c), x, y), [a, rng.standard_normal(3)])
    check_grad(lambda x, y: ad.where(ct(c), x, y), [sample((3,), np.complex128, rng), rng.standard_normal((2, 1))])


def test_clamp_leaves_open_sides_unbounded_and_keeps_nan():
    x = np.array([-np.inf, -2.0, 0.5, 3.0, np.inf, np.nan])
    np.testing.assert_array_equal(arr(ad.clamp(ct(x), 0.0, None)), [0, 0, 0.5, 3, np.inf, np.nan])
    np.testing.assert_array_equal(arr(ad.clamp(ct(x), None, 1.0)), [-np.inf, -2, 0.5, 1, 1, np.nan])
    np.testing.assert_array_equal(arr(ad.clamp(ct(x), -1, 1)), [-1, -1, 0.5, 1, 1, np.nan])
    # a lower bound above the upper one gives the upper bound everywhere, as NumPy's clip
    np.testing.assert_array_equal(arr(ad.clamp(ct(np.array([1.0, 4.0, 6.0])), 5.0, 3.0)), [3, 3, 3])
    np.testing.assert_array_equal(arr(ad.clamp(ct(np.array([1, 4, 6], np.int32)), 5, 3)), [3, 3, 3])
    i = ad.clamp(ct(np.array([-5, 0, 5], np.int32)), -1, 2)
    assert i.dtype == _core.QTensorDtype.kint32
    np.testing.assert_array_equal(arr(i), [-1, 0, 2])
    with pytest.raises(ValueError, match="at least one"):
        ad.clamp(ct(x), None, None)
    with pytest.raises(TypeError, match="complex"):
        ad.clamp(ct(np.array([1j])), 0, 1)
    t = ct(np.array([-3.0, 0.0, 3.0]))
    assert t.clamp_(-1, 1) is t
    np.testing.assert_array_equal(arr(t), [-1, 0, 1])
    check_grad(lambda v: ad.clamp(v, -0.5, 0.5), [np.array([-1.0, -0.2, 0.3, 0.9])])



@pytest.mark.parametrize("lo, hi", [(2.5, None), (None, 7.5), (2.5, 7.5), (2, 7.5)])
def test_clamp_in_place_refuses_a_bound_an_integer_tensor_cannot_hold(lo, hi):
    # the clamp is a float one ([2.5, 5, 7.5]): stored back, 2.5 would become 2, below its own bound
    t = ct(np.array([1, 5, 9], np.int64))
    with pytest.raises(TypeError, match="clamp_: a bound that is not a whole number .* kint64"):
        t.clamp_(lo, hi)
    np.testing.assert_array_equal(arr(t), [1, 5, 9])
    assert t.clamp_(2.0, 7.0 if hi is not None else None) is t  # whole numbers are stored as they are
    np.testing.assert_array_equal(arr(t), [2, 5, 7] if hi is not None else [2, 5, 9])


@pytest.mark.parametrize("op, operand", [("add_", 1), ("mul_", 2), ("add_", np.array([1, 1])), ("div_", 1)],
                         ids=["add-int", "mul-int", "add-int-tensor", "div-int"])
def test_in_place_arithmetic_refuses_a_number_result_for_a_boolean_tensor(op, operand):
    # out of place the result is a number ([2, 1] for an addition of 1): stored in place it became True
    b = ct(np.array([True, False]))
    other = ct(operand) if isinstance(operand, np.ndarray) else operand
    refused = op + r": result of type k(int64|float32) cannot be stored in a tensor of type kbool"
    with pytest.raises(TypeError, match=refused):
        getattr(b, op)(other)
    np.testing.assert_array_equal(arr(b), [True, False])
    b.add_(ct(np.array([False, True])))  # a boolean result is stored as it is
    b.mul_(True)
    np.testing.assert_array_equal(arr(b), [True, True])

def test_masked_fill_scalar_makes_a_new_tensor():
    x = np.arange(6.0).reshape(2, 3)
    t = ct(x)
    m = ct(np.array([True, False, True]))
    out = ad.masked_fill_Scalar(t, m, -1.0)
    np.testing.assert_array_equal(arr(out), np.where([True, False, True], -1.0, x))
    np.testing.assert_array_equal(arr(t), x)
    check_grad(lambda v: ad.masked_fill_Scalar(v, m, 2.0), [x])
    with pytest.raises(TypeError, match="boolean"):
        ad.masked_fill_Scalar(t, ct(np.ones(3)), 1.0)


# ---- reductions ------------------------------------------------------------------------------

RED_CASES = [((2, 3, 4), None), ((2, 3, 4), [1]), ((2, 3, 4), [0, 2]), ((2, 3, 4), [-1]), ((5,), [0]),
             ((3, 0), [1]), ((), None)]


def _np_axis(dims):
    return None if dims is None else tuple(dims)


@pytest.mark.parametrize("shape,dims", RED_CASES)
@pytest.mark.parametrize("keepdim", [False, True])
def test_reductions_match_numpy(shape, dims, keepdim, rng):
    x = rng.standard_normal(shape)
    ax = _np_axis(dims)
    d = [] if dims is None else dims
    np.testing.assert_allclose(arr(ad.sum(ct(x), dims, keepdim)) if dims is not None else arr(ad.sum(ct(x))),
                               np.sum(x, axis=ax, keepdims=keepdim if dims is not None else False))
    if x.size and all(shape[a] for a in (ax or range(len(shape)))):
        np.testing.assert_allclose(arr(ad.mean(ct(x), d, keepdim)), np.mean(x, axis=ax, keepdims=keepdim))
        np.testing.assert_allclose(arr(ad.max(ct(x), d, keepdim)), np.max(x, axis=ax, keepdims=keepdim))
        np.testing.assert_allclose(arr(ad.min(ct(x), d, keepdim)), np.min(x, axis=ax, keepdims=keepdim))
        np.testing.assert_allclose(arr(ad.var(ct(x), d, False, keepdim)), np.var(x, axis=ax, keepdims=keepdim))
        if x.size > 1:
            np.testing.assert_allclose(arr(ad.std(ct(x), d, True, keepdim)),
                                       np.std(x, axis=ax, ddof=1, keepdims=keepdim))
    # non-contiguous input
    if len(shape) >= 2 and x.size:
        np.testing.assert_allclose(arr(ad.max(transposed(x), d, keepdim)), np.max(x, axis=ax, keepdims=keepdim))
        if dims is not None:
            np.testing.assert_allclose(arr(ad.sum(transposed(x), d, keepdim)), np.sum(x, axis=ax, keepdims=keepdim))


def test_reductions_of_other_types(rng):
    i = np.array([[1, 5, 2], [7, 0, 3]], np.int32)
    np.testing.assert_array_equal(arr(ad.max(ct(i), [1], False)), [5, 7])
    assert ad.max(ct(i), [], False).dtype == _core.QTensorDtype.kint32
    np.testing.assert_allclose(arr(ad.mean(ct(i))), i.mean())
    z = sample((3, 4), np.complex128, rng)
    np.testing.assert_allclose(arr(ad.mean(ct(z), [0], False)), z.mean(axis=0))
    np.testing.assert_allclose(arr(ad.var(ct(z), [1], True, False)), np.var(z, axis=1, ddof=1))
    np.testing.assert_allclose(arr(ad.l2_norm(ct(z))), np.linalg.norm(z))
    np.testing.assert_allclose(arr(ad.l2_norm(ct(z), 1, True)), np.linalg.norm(z, axis=1, keepdims=True))
    np.testing.assert_array_equal(arr(ad.max(ct(np.array([1.0, np.nan, 3.0])))), np.nan)
    with pytest.raises(TypeError, match="complex"):
        ad.max(ct(z))
    with pytest.raises(ValueError, match="empty"):
        ad.max(ct(np.zeros((2, 0))), [1], False)
    with pytest.raises(IndexError, match="out of range"):
        ad.mean(ct(z), [2], False)
    with pytest.raises(ValueError, match="more than once"):
        ad.var(ct(z), [0, -2], True, False)
    # fewer elements than degrees of freedom give NaN, never a negative divisor
    for shape, dims, unbiased in [((0, 3), [0], True), ((0, 3), [0], False), ((1, 3), [0], True)]:
        e = np.zeros(shape)
        np.testing.assert_array_equal(arr(ad.var(ct(e), dims, unbiased, False)), np.full(3, np.nan))
        np.testing.assert_array_equal(arr(ad.std(ct(e), dims, unbiased, False)), np.full(3, np.nan))


def test_reduction_gradients(rng):
    x = rng.standard_normal((3, 4))
    z = sample((3, 4), np.complex128, rng)
    for v in (x, z):
        check_grad(lambda t: ad.sum(t, [1], True), [v])
        check_grad(lambda t: ad.mean(t, [0], False), [v])
        check_grad(lambda t: ad.mean(t), [v])
        check_grad(lambda t: ad.var(t, [1], True, False), [v])
        check_grad(lambda t: ad.std(t, [], False, False), [v])
        check_grad(lambda t: ad.l2_norm(t), [v])
        check_grad(lambda t: ad.l2_norm(t, 0, False), [v])
        check_grad(lambda t: ad.cumsum(t, 0), [v])
        check_grad(lambda t: ad.cumsum(t, -1), [v])
    check_grad(lambda t: ad.max(t, [1], False), [x])
    check_grad(lambda t: ad.min(t, [], True), [x])
    check_grad(lambda t: T.median(t, [0], False), [x])
    check_grad(lambda t: T.median(t), [x])


def test_norm_gradient_is_zero_at_zero():
    t = ct(np.zeros(3))
    t.requires_grad = True
    ad.backward([ad.l2_norm(t)], [ct(np.array(1.0))], False, False, [])
    np.testing.assert_array_equal(arr(t.grad), [0, 0, 0])


# row 0 and column 0 constant; the whole tensor varies
_STD_X = np.array([[2.0, 2.0, 2.0, 2.0], [2.0, -1.0, 0.5, 3.0], [2.0, 0.25, 0.0, -2.0]])


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.complex128])
@pytest.mark.parametrize("x,dims,keepdim,unbiased", [
    (_STD_X, [1], False, True), (_STD_X, [-1], True, False), (_STD_X, [0], False, True), (_STD_X, [], False, False),
    (np.full((2, 3), 1.5), [], False, True), (np.full((2, 3), -4.0), [0, 1], True, False),
], ids=["rows", "rows-kept-biased", "columns", "all-varying", "all-constant", "all-constant-kept"])
def test_std_gradient_is_zero_over_a_constant_slice(dtype, x, dims, keepdim, unbiased):
    # d std/dx = (x - mean) / (std * dof) where std > 0, and 0 where the slice is constant (not NaN)
    x = (x * (1 + 0.5j) if np.issubdtype(dtype, np.complexfloating) else x).astype(dtype)
    t = ct(x)
    t.requires_grad = True
    out = ad.std(t, dims, unbiased, keepdim)
    ad.backward([out], [ct(np.ones(out.shape, arr(out).dtype))], False, False, [])
    ax = tuple(dims) if dims else None
    n = x.size // np.mean(x, axis=ax, keepdims=True).size
    dev = x - np.mean(x, axis=ax, keepdims=True)
    s = np.std(x, axis=ax, ddof=int(unbiased), keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        want = np.where(s == 0, 0, dev / (s * (n - int(unbiased))))
    grad = arr(t.grad)
    assert not np.isnan(grad).any()
    np.testing.assert_allclose(grad, want, rtol=1e-5, atol=1e-6)


def test_median_arg_extrema_cumsum(rng):
    x = rng.standard_normal((4, 5))
    np.testing.assert_allclose(arr(T.median(ct(x))), np.sort(x.ravel())[(x.size - 1) // 2])
    np.testing.assert_allclose(arr(T.median(ct(x), [1], True)), np.sort(x, axis=1)[:, 2:3])
    np.testing.assert_allclose(arr(T.median(ct(x[:, :4]), [1], False)), np.sort(x[:, :4], axis=1)[:, 1])  # lower median
    for name, ref in [("argmax", np.argmax), ("argmin", np.argmin)]:
        assert int(arr(getattr(T, name)(ct(x)))) == ref(x)
        np.testing.assert_array_equal(arr(getattr(T, name)(ct(x), [0], False)), ref(x, axis=0))
        got = arr(getattr(T, name)(ct(x), [1], True))
        assert got.dtype == np.int64 and got.shape == (4, 1)
        np.testing.assert_array_equal(got[:, 0], ref(x, axis=1))
    np.testing.assert_array_equal(arr(T.argmax(ct(np.array([1, 3, 3, 0])))), 1)  # first of ties
    np.testing.assert_array_equal(arr(ad.cumsum(ct(x), 1)), np.cumsum(x, axis=1))
    c = ad.cumsum(ct(np.array([[True, True], [False, True]])), 0)
    assert c.dtype == _core.QTensorDtype.kint64
    np.testing.assert_array_equal(arr(c), [[1, 1], [1, 2]])
    with pytest.raises(IndexError):
        ad.cumsum(ct(x), 2)


# ---- sorting ---------------------------------------------------------------------------------

def test_sort_is_stable_and_matches_numpy(rng):
    x = rng.integers(0, 4, size=(3, 8)).astype(np.float64)
    for dim in (0, 1, -1):
        np.testing.assert_array_equal(arr(ad.sort(ct(x), dim, False)), np.sort(x, axis=dim))
        np.testing.assert_array_equal(arr(T.argsort(ct(x), dim % 2, False, True)),
                                      np.argsort(x, axis=dim, kind="stable"))
        np.testing.assert_array_equal(arr(ad.sort(ct(x), dim, True)), -np.sort(-x, axis=dim))
        # descending and stable: equal values keep their order
        np.testing.assert_array_equal(arr(T.argsort(ct(x), dim % 2, True, True)),
                                      np.argsort(-x, axis=dim, kind="stable"))
    v = np.array([3.0, np.nan, 1.0])
    np.testing.assert_array_equal(arr(ad.sort(ct(v), 0, False)), [1, 3, np.nan])
    np.testing.assert_array_equal(arr(ad.sort(ct(v), 0, True)), [np.nan, 3, 1])
    np.testing.assert_array_equal(arr(T.argsort(ct(np.array([True, False])), 0, False, True)), [1, 0])
    assert ad.sort(ct(np.zeros((2, 0))), 1, False).shape == [2, 0]
    check_grad(lambda t: ad.sort(t, 1, True), [rng.standard_normal((2, 4))])
    with pytest.raises(TypeError, match="complex"):
        ad.sort(ct(np.array([1j])), 0, False)


# ---- triangles, diagonals ----------------------------------------------------------------------

@pytest.mark.parametrize("k", [-1, 0, 2])
def test_triangles_and_diagonals(k, rng):
    x = rng.standard_normal((2, 3, 4))
    np.testing.assert_array_equal(arr(ad.triu(ct(x), k)), np.triu(x, k))
    np.testing.assert_array_equal(arr(ad.tril(ct(x), k)), np.tril(x, k))
    np.testing.assert_array_equal(arr(ad.diagonal(ct(x), k, 1, 2)), np.diagonal(x, k, 1, 2))
    np.testing.assert_array_equal(arr(ad.diagonal(ct(x), k, 0, -1)), np.diagonal(x, k, 0, 2))
    m = x[0]
    np.testing.assert_array_equal(arr(T.diag(ct(m), k)), np.diag(m, k))
    np.testing.assert_array_equal(arr(T.diag(ct(m[0]), k)), np.diag(m[0], k))
    np.testing.assert_allclose(arr(ad.trace(ct(m), k)), np.trace(m, k))
    z = sample((3, 3), np.complex128, rng)
    for f in (lambda t: ad.triu(t, k), lambda t: ad.tril(t, k), lambda t: ad.diagonal(t, k, 0, 1),
              lambda t: T.diag(t, k), lambda t: ad.trace(t, k)):
        check_grad(f, [z.real])
        check_grad(f, [z])
    check_grad(lambda t: T.diag(t, k), [rng.standard_normal(3)])


def test_triangle_and_diagonal_errors():
    with pytest.raises(ValueError, match="matrix"):
        ad.triu(ct(np.ones(3)), 0)
    with pytest.raises(ValueError, match="same dimension"):
        ad.diagonal(ct(np.ones((2, 2))), 0, 1, -1)
    with pytest.raises(IndexError):
        ad.diagonal(ct(np.ones((2, 2))), 0, 0, 2)
    with pytest.raises(ValueError, match="1-D or 2-D"):
        T.diag(ct(np.ones((2, 2, 2))), 0)
    assert ad.diagonal(ct(np.ones((2, 2))), 5, 0, 1).shape == [0]


# ---- matrix products -------------------------------------------------------------------------

MM_TYPES = [np.float32, np.float64, np.complex64, np.complex128]


@pytest.mark.parametrize("dtype", MM_TYPES)
def test_products_match_numpy(dtype, rng):
    tol = 1e-4 if dtype in (np.float32, np.complex64) else 1e-10
    a, b = sample((3, 4), dtype, rng), sample((4, 2), dtype, rng)
    np.testing.assert_allclose(arr(ad.mm(ct(a), ct(b))), a @ b, rtol=tol, atol=tol)
    # transposed and conjugated views go to GEMM without copies
    np.testing.assert_allclose(arr(ad.mm(transposed(a), transposed(b))), a @ b, rtol=tol, atol=tol)
    np.testing.assert_allclose(arr(ad.mm(ad.adjoint(ct(a.conj().T.copy())), ct(b))), a @ b, rtol=tol, atol=tol)
    np.testing.assert_allclose(arr(ad.mm(ad.conj(ct(a)), ct(b))), a.conj() @ b, rtol=tol, atol=tol)
    A, B = sample((5, 3, 4), dtype, rng), sample((5, 4, 2), dtype, rng)
    np.testing.assert_allclose(arr(ad.bmm(ct(A), ct(B))), A @ B, rtol=tol, atol=tol)
    C, D = sample((2, 1, 3, 4), dtype, rng), sample((1, 3, 4, 2), dtype, rng)
    np.testing.assert_allclose(arr(ad.matmul(ct(C), ct(D))), C @ D, rtol=tol, atol=tol)
    v = sample((4,), dtype, rng)
    np.testing.assert_allclose(arr(ad.matmul(ct(a), ct(v))), a @ v, rtol=tol, atol=tol)
    np.testing.assert_allclose(arr(ad.matmul(ct(v), ct(b))), v @ b, rtol=tol, atol=tol)
    assert ad.matmul(ct(v), ct(v)).shape == []


def test_product_edge_cases_and_errors(rng):
    np.testing.assert_array_equal(arr(ad.mm(ct(np.ones((2, 0))), ct(np.ones((0, 3))))), np.zeros((2, 3)))
    assert ad.mm(ct(np.ones((0, 2))), ct(np.ones((2, 3)))).shape == [0, 3]
    i = ad.mm(ct(np.array([[1, 2], [3, 4]], np.int64)), ct(np.array([[1], [1]], np.int64)))
    assert i.dtype == _core.QTensorDtype.kint64
    np.testing.assert_array_equal(arr(i), [[3], [7]])
    mixed = ad.mm(ct(np.ones((2, 2), np.float32)), ct(np.ones((2, 2), np.complex128)))
    assert mixed.dtype == _core.QTensorDtype.kcomplex128
    with pytest.raises(ValueError, match="cannot be multiplied"):
        ad.mm(ct(np.ones((2, 3))), ct(np.ones((2, 3))))
    with pytest.raises(ValueError, match="2-D"):
        ad.mm(ct(np.ones((2, 2, 2))), ct(np.ones((2, 2))))
    with pytest.raises(ValueError, match="batch sizes"):
        ad.bmm(ct(np.ones((2, 2, 2))), ct(np.ones((3, 2, 2))))
    with pytest.raises(ValueError, match="broadcast"):
        ad.matmul(ct(np.ones((2, 2, 2))), ct(np.ones((3, 2, 2))))
    with pytest.raises(TypeError, match="boolean"):
        ad.mm(ct(np.ones((2, 2), bool)), ct(np.ones((2, 2), bool)))


def test_product_gradients(rng):
    for dt in (np.float64, np.complex128):
        a, b = sample((2, 3), dt, rng), sample((3, 2), dt, rng)
        check_grad(ad.mm, [a, b])
        check_grad(ad.bmm, [sample((2, 2, 3), dt, rng), sample((2, 3, 1), dt, rng)])
        check_grad(ad.matmul, [sample((2, 1, 2, 3), dt, rng), sample((3, 2), dt, rng)])
        check_grad(ad.matmul, [sample((3,), dt, rng), sample((3,), dt, rng)])
        check_grad(lambda x, y: ad.mm(ad.adjoint(x), y), [sample((3, 2), dt, rng), sample((3, 2), dt, rng)])
    check_grad(ad.mm, [sample((2, 3), np.float64, rng), sample((3, 2), np.complex128, rng)])


# Products large enough to be cut into tiles over the rows and columns of C: odd sizes with short edge
# tiles, skinny and one-row products.
TILED = [(300, 297, 500), (1000, 300, 8), (8, 300, 1000), (96, 700, 64), (1, 4096, 512), (257, 129, 255)]


def _close(got, want, single):
    err = np.abs(arr(got) - want).max() / np.abs(want).max()
    assert err < (2e-6 if single else 1e-14), err


@pytest.mark.parametrize("m,k,n", TILED)
def test_tiled_products_and_gradients_match_numpy(m, k, n, rng):
    # every tile reads its rows of A and its columns of B where the operand's layout puts them
    for dtype in MM_TYPES:
        single = dtype in (np.float32, np.complex64)
        a, b = sample((m, k), dtype, rng), sample((k, n), dtype, rng)
        a64, b64 = a.astype(np.complex128), b.astype(np.complex128)
        want = a64 @ b64
        for x, y in ((ct(a), ct(b)), (transposed(a), ct(b)), (ct(a), transposed(b)), (transposed(a), transposed(b))):
            _close(ad.mm(x, y), want, single)
        if np.iscomplexobj(a):
            # conjugate-transposed views: (A^H)^H (B^H)^H
            _close(ad.mm(ad.adjoint(ct(a.conj().T.copy())), ad.adjoint(ct(b.conj().T.copy()))), want, single)
        # the backward's products read G and the operands through adjoint views
        x, y = ct(a), ct(b)
        x.requires_grad = y.requires_grad = True
        g = sample((m, n), dtype, rng)
        ad.backward([ad.mm(x, y)], [ct(g)], False, False, [])
        _close(x.grad, g.astype(np.complex128) @ b64.conj().T, single)
        _close(y.grad, a64.conj().T @ g.astype(np.complex128), single)


# Products whose blocks follow the team: rows cut on the multiples of 12 for float32, 6 for complex and 4
# for float64 (48 on cores whose BLAS kernels were not measured) and float64's columns cut on multiples
# of 8 keep every element's bits, alone and together, so any cut of the blocks into runs gives one
# call's bits; so do cuts of a shape-only column tile's rows. Odd sizes with short last
# tiles, rows past the rows of one call (3072), skinny products and short float64 ones cut over columns;
# short products on either side of the depth that sends them over columns (128 rows over k = 512 as
# column tiles, over k = 128 as rows; 64 rows over k = 10 and 64 as rows; 10 rows over any k as tiles).
# Runs of 7, 16 and 64 parts put float64 products over rows into blocks of columns as well (250 x 297 x
# 500 with a short last block, 256^3; 300 x 297 x 500 takes the core's own kernel), and cut the
# rows of column tiles (100 rows: a short last group).
IN_PARTS = [(300, 297, 500), (250, 297, 500), (1000, 300, 8), (96, 700, 64), (257, 129, 255), (17000, 5, 9),
            (40, 20, 3000), (64, 256, 256), (13, 64, 1), (13, 64, 200), (1, 4096, 512), (128, 512, 512),
            (128, 128, 512), (64, 10, 512), (64, 64, 512), (10, 128, 512), (256, 256, 256), (100, 300, 260)]


def _layouts(a):
    # op(A) as the row-major matrix itself, a transposed view, and for complex an adjoint view
    out = [("plain", ct(a)), ("transposed", transposed(a))]
    if np.iscomplexobj(a):
        out.append(("adjoint", ad.adjoint(ct(np.ascontiguousarray(a.conj().T)))))
    return out


def _bits_in_parts(m, k, n, dtype, rng, parts_list):
    a, b = sample((m, k), dtype, rng), sample((k, n), dtype, rng)
    want = a.astype(np.complex128) @ b.astype(np.complex128)
    for (la, x), (lb, y) in ((p, q) for p in _layouts(a) for q in _layouts(b)):
        one = arr(ad._matmul_in_parts(x, y, 1))
        _close(one, want, dtype in (np.float32, np.complex64))
        # the team's own cut on this process's threads, and runs of every other size
        for parts in parts_list:
            got = arr(ad._matmul_in_parts(x, y, parts)) if parts else arr(ad.matmul(x, y))
            assert got.tobytes() == one.tobytes(), f"{la} x {lb} in {parts} parts moved bits"


@pytest.mark.parametrize("dtype", MM_TYPES)
@pytest.mark.parametrize("m,k,n", IN_PARTS)
def test_products_keep_their_bits_however_their_blocks_are_cut(m, k, n, dtype, rng):
    _bits_in_parts(m, k, n, dtype, rng, (0, 2, 3, 5, 7, 16, 64))


# Mid-size products go through the core's own kernel (packed_gemm.cpp; 64 x 256 x 256, 96 x 700 x 64,
# 256^3 and others above among them): rows with every remainder of its 6-row tiles (67 and 68 rows end
# in tiles of 4 + 3 and 4 + 4), widths off its panels (16 float32, 8 float64, 8 complex64 or 4
# complex128 columns), depths past its runs of 256 steps of k (512 for complex128: 513, 700, 768) and
# the shallowest it takes (16), up to the deepest complex128 product it takes (768), one block of 12
# row tiles and several with a short last one (150 rows). Every element is one chain over k, so every
# cut of its tiles among the team keeps one thread's bits.
PACKED = [(67, 300, 100), (68, 513, 57), (69, 700, 40), (70, 129, 200), (71, 256, 97), (150, 16, 230),
          (66, 768, 37)]
PACKED_TYPES = [np.float32, np.float64, np.complex64, np.complex128]


@pytest.mark.parametrize("dtype", PACKED_TYPES)
@pytest.mark.parametrize("m,k,n", PACKED)
def test_packed_products_match_numpy_and_keep_their_bits_in_parts(m, k, n, dtype, rng):
    _bits_in_parts(m, k, n, dtype, rng, (0, 2, 3, 7, 16))
    # cuts at any row, inside OpenBLAS's row tiles, keep them too (they move bits of OpenBLAS's products)
    x, y = ct(sample((m, k), dtype, rng)), ct(sample((k, n), dtype, rng))
    one = arr(ad._matmul_in_parts(x, y, 1)).tobytes()
    assert all(arr(ad._matmul_in_parts(x, y, parts, 1)).tobytes() == one for parts in (3, 5, 7, 16))


# Products past 2^24 products of elements, blocked for the caches: complex128 ones (up to 768 steps of k,
# 1024 from 512 rows on), float64 ones of at least 256 rows up to 2^27 (512^3), float32 and complex64
# ones of at least 256 rows up to 2^30 and 1024 steps of k; runs of k of equal length up to 768 steps
# (512 for complex).
# complex128 300 x 520 x 110: 50 tiles, 520 steps of k in two runs of 260, 28 panels (the last 2
# columns wide). float64: 308 rows are 52 tiles (the last two 4 + 4 rows), 110 columns 14 panels (the
# last 6 columns wide); 259 rows end in 4 + 3, 1100 steps are two runs over 8 whole panels; and 512^3,
# the largest of the class. float32 256 x 800 x 100: two runs of 400.
# complex64 259 x 520 x 130 (the last panel 2 columns wide) and float32 308 x 520 x 110 as above;
# complex128 64 x 100 x 2700 in two chunks of op(B) over all of k (655 panels of 4 MB, then 20);
# complex128 515 x 801 x 42, deeper than 768 steps (taken from 512 rows on), its last tile of 5 rows
# and runs of k of 401 and 400 steps.
@pytest.mark.parametrize("dtype,m,k,n", [(np.complex128, 300, 520, 110), (np.float64, 308, 520, 110),
                                         (np.float64, 259, 1100, 64), (np.float64, 512, 512, 512),
                                         (np.float32, 308, 520, 110), (np.float32, 256, 800, 100),
                                         (np.complex64, 259, 520, 130), (np.complex128, 515, 801, 42),
                                         (np.complex128, 64, 100, 2700)])
def test_packed_products_match_numpy_in_cache_blocks(dtype, m, k, n, rng):
    _bits_in_parts(m, k, n, dtype, rng, (0, 2, 3, 7, 16))
    x, y = ct(sample((m, k), dtype, rng)), ct(sample((k, n), dtype, rng))
    one = arr(ad._matmul_in_parts(x, y, 1)).tobytes()
    assert all(arr(ad._matmul_in_parts(x, y, parts, 1)).tobytes() == one for parts in (3, 5, 7))


# Products exactly one panel wide (16 float32, 8 float64 or complex64, 4 complex128 columns) take the
# core's own kernel: rows off its tiles (1000 and 130 rows end in a tile of 4), k across its runs, every
# layout pair, cuts anywhere; a batch of them lies in one output, so a tile that wrote past its
# panel's last column would spoil the next row, and past its last row the next product.
ONE_PANEL = {np.float32: 16, np.float64: 8, np.complex64: 8, np.complex128: 4}


@pytest.mark.parametrize("dtype", PACKED_TYPES)
@pytest.mark.parametrize("m,k", [(1000, 300), (130, 513)])
def test_packed_products_match_numpy_one_panel_wide(m, k, dtype, rng):
    n = ONE_PANEL[dtype]
    _bits_in_parts(m, k, n, dtype, rng, (0, 2, 3, 7, 16))
    a, b = sample((3, m, k), dtype, rng), sample((3, k, n), dtype, rng)
    got = arr(ad.matmul(ct(a), ct(b)))
    for i in range(3):
        one = arr(ad._matmul_in_parts(ct(a[i]), ct(b[i]), 1)).tobytes()
        assert got[i].tobytes() == one
        assert all(arr(ad._matmul_in_parts(ct(a[i]), ct(b[i]), parts, 1)).tobytes() == one for parts in (5, 16))


@pytest.mark.parametrize("dtype", PACKED_TYPES)
@pytest.mark.parametrize("m,k,n", [(67, 300, 100), (96, 700, 64)])
def test_packed_products_read_operands_with_longer_rows(m, k, n, dtype, rng):
    # operands as column slices of wider matrices (leading dimensions past their widths), stored as they
    # are and transposed: the same bits as their contiguous copies
    a, b = sample((m, k), dtype, rng), sample((k, n), dtype, rng)
    want = arr(ad.matmul(ct(a), ct(b)))
    wide_a, wide_b = sample((m, k + 5), dtype, rng), sample((k, n + 7), dtype, rng)
    wide_a[:, :k], wide_b[:, :n] = a, b
    stored_at, stored_bt = sample((k, m + 3), dtype, rng), sample((n, k + 9), dtype, rng)
    stored_at[:, :m], stored_bt[:, :k] = a.T, b.T

    def adj(t):
        return ad.adjoint(t) if not np.iscomplexobj(a) else ad.conj(ad.adjoint(t))

    xs = [ad.narrow(ct(wide_a), 1, 0, k), adj(ad.narrow(ct(stored_at), 1, 0, m))]
    ys = [ad.narrow(ct(wide_b), 1, 0, n), adj(ad.narrow(ct(stored_bt), 1, 0, k))]
    for x in xs:
        for y in ys:
            assert not x.is_contiguous() and not y.is_contiguous()
            assert arr(ad.matmul(x, y)).tobytes() == want.tobytes()


@pytest.mark.parametrize("rows,in_f,out_f", [(70, 300, 70), (67, 513, 33)])
def test_packed_products_add_into_their_output(rows, in_f, out_f, rng):
    # the linear layer adds x W^T into its output filled with the bias (beta 1, op(B) transposed), and
    # its gradients are products of the other layouts
    x, w, b = sample((rows, in_f), np.float32, rng), sample((out_f, in_f), np.float32, rng), sample((out_f,),
                                                                                                 np.float32, rng)
    X, W, B = ct(x), ct(w), ct(b)
    X.requires_grad = W.requires_grad = True
    y = ad.linear(X, W, B)
    x64, w64 = x.astype(np.float64), w.astype(np.float64)
    _close(y, x64 @ w64.T + b, True)
    g = sample((rows, out_f), np.float32, rng)
    ad.backward([y], [ct(g)], False, False, [])
    _close(X.grad, g.astype(np.float64) @ w64, True)
    _close(W.grad, g.astype(np.float64).T @ x64, True)


@pytest.mark.parametrize("dtype", PACKED_TYPES)
def test_packed_products_of_a_batch_write_only_their_own_output(dtype, rng):
    # a batch's products lie next to each other in one output, computed in turn: each has the bits of
    # the product alone, so none wrote into the one before it or past a row's last column (the last
    # panel is 5 columns wide, 1 for complex128) into the next row, computed before that panel
    m, k, n = 67, 300, 37
    a, b = sample((3, m, k), dtype, rng), sample((3, k, n), dtype, rng)
    got = arr(ad.matmul(ct(a), ct(b)))
    for i in range(3):
        assert got[i].tobytes() == arr(ad.matmul(ct(a[i]), ct(b[i]))).tobytes()
    _close(got, a.astype(np.complex128) @ b.astype(np.complex128), dtype in (np.float32, np.complex64))


_ISA_LEVELS = tv._isa_levels()


@pytest.mark.parametrize("level", _ISA_LEVELS[_ISA_LEVELS.index(tv._isa()) + 1:])
def test_packed_products_under_a_lower_level(level):
    # the kernel is built once per instruction-set level: its tests again in a child under each level
    # below the one in use that the processor runs
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = {**os.environ, "PYTAVLO_ISA": level, "PYTHONPATH": root + os.pathsep + os.environ.get("PYTHONPATH", "")}
    # two children side by side, each with every other test (each runs on one core)
    code = ("import sys, pytest; from pytavlo import _core; assert _core.tavlo._isa() == sys.argv[1]; "
            "sys.exit(pytest.main(['-q', '-p', 'no:cacheprovider', '-p', 'tests.shards', sys.argv[2], '-k', "
            "sys.argv[3]]))")
    keys = ("packed_products_match or packed_products_add or packed_products_read or packed_products_of_a_batch "
            "or tiled_products")
    args = [level, os.path.abspath(__file__), keys]
    passed, report = shards.run_together(code, [(args, shards.shard_env(env, i, 2)) for i in range(2)], root,
                                         timeout=600)
    assert passed, report


# Cuts inside the kernels' row tiles (12 rows for float32, 6 for complex, 2 for float64) move bits, and
# so do cuts of a short float64 product's columns at multiples of 2, so the table above would catch an
# alignment finer than the tiles: each dtype cut at an alignment off its tile gives other bits than one
# call in some run of the blocks (complex128 over more than 768 steps of k: shallower products take the
# core's own kernel).
@pytest.mark.skipif(not ad._blas_kernels_measured(), reason="the BLAS runs kernels whose tiles were not measured")
@pytest.mark.parametrize("dtype,align,shape", [(np.float32, 4, (200, 297, 500)), (np.float32, 6, (200, 297, 500)),
                                               (np.complex64, 4, (200, 297, 500)), (np.complex128, 2, (150, 800, 100)),
                                               (np.float64, 1, (200, 297, 500)), (np.float64, 2, (13, 64, 200)),
                                               (np.float64, 2, (1, 4096, 512))])
def test_products_cut_inside_a_row_tile_move_bits(dtype, align, shape, rng):
    m, k, n = shape
    a, b = sample((m, k), dtype, rng), sample((k, n), dtype, rng)
    x, y = ct(a), ct(b)
    one = arr(ad._matmul_in_parts(x, y, 1)).tobytes()
    moved = [arr(ad._matmul_in_parts(x, y, parts, align)).tobytes() != one for parts in (3, 5, 7, 16)]
    assert any(moved), f"{np.dtype(dtype).name} cut at multiples of {align} rows or columns kept every bit"


# The road of each product: the core's own kernel against OpenBLAS from the shape and beta alone (one
# thread and a team of 15 alike, so that both give the same bits), the team choosing only among
# OpenBLAS's roads whose cuts keep one call's bits, and no cut but the shape's where the check of the
# cuts failed ("none").
ROADS = [
    # dtype, m, k, n, ta, tb, beta, team, cuts: road
    ("float32", 64, 256, 256, "N", "N", 0, 1, "row_tiles", "packed"),
    ("float32", 64, 256, 256, "T", "C", 1, 15, "row_tiles", "packed"),
    ("float32", 256, 256, 256, "N", "N", 0.5, 1, "row_tiles", "blas_rows"),
    ("float32", 64, 256, 256, "N", "N", 0.5, 1, "row_tiles", "blas_column_tiles"),
    ("float32", 1024, 1024, 1024, "N", "N", 0, 1, "row_tiles", "packed_blocked"),
    ("float32", 1024, 1024, 1024, "N", "T", 0, 15, "row_tiles", "packed_blocked"),
    ("float32", 1024, 1025, 1024, "N", "N", 0, 1, "row_tiles", "blas_rows"),
    ("float32", 2048, 2048, 2048, "N", "N", 0, 15, "row_tiles", "blas_rows"),
    ("float32", 2048, 2048, 2048, "N", "N", 0, 15, "none", "blas_row_blocks"),
    ("float32", 1000, 300, 8, "N", "N", 0, 4, "row_tiles", "blas_rows"),
    ("float32", 1000, 300, 16, "N", "N", 0, 4, "row_tiles", "packed"),
    ("float32", 40, 512, 256, "N", "N", 0, 2, "row_tiles", "blas_column_tiles"),
    ("float32", 40, 512, 256, "N", "N", 0, 9, "row_tiles", "blas_column_tile_rows"),
    ("float32", 40, 512, 256, "N", "N", 0, 9, "none", "blas_column_tiles"),
    ("float64", 512, 512, 512, "N", "N", 0, 1, "row_tiles_and_columns", "packed_blocked"),
    ("float64", 200, 1024, 1024, "N", "N", 0, 2, "row_tiles_and_columns", "blas_rows"),
    ("float64", 200, 1024, 1024, "N", "N", 0, 9, "row_tiles_and_columns", "blas_row_grid"),
    ("float64", 200, 1024, 1024, "N", "N", 0, 9, "rows48", "blas_rows"),
    ("float64", 200, 1024, 1024, "N", "N", 0, 9, "none", "blas_row_blocks"),
    ("float64", 13, 64, 200, "N", "N", 0, 1, "row_tiles_and_columns", "blas_columns"),
    ("float64", 13, 64, 200, "N", "N", 0, 1, "rows48", "blas_column_tiles"),
    ("complex64", 96, 700, 64, "N", "N", 0, 6, "row_tiles", "packed"),
    ("complex128", 1024, 1024, 1024, "C", "N", 0, 1, "row_tiles", "packed_blocked"),
    ("complex128", 256, 1024, 64, "N", "N", 0, 1, "row_tiles", "blas_rows"),
    ("complex128", 0, 5, 5, "N", "N", 0, 1, "row_tiles", "empty"),
]


@pytest.mark.parametrize("dtype,m,k,n,ta,tb,beta,team,cuts,road", ROADS)
def test_the_road_of_a_product(dtype, m, k, n, ta, tb, beta, team, cuts, road):
    assert ad._gemm_road(dtype, m, n, k, ta, tb, beta, team, cuts) == road


@pytest.mark.skipif(not ad._blas_kernels_measured(), reason="the BLAS runs kernels whose tiles were not measured")
def test_the_measured_cuts_hold_here():
    got = {dt: ad._blas_checked_cuts(dt) for dt in ("float32", "float64", "complex64", "complex128")}
    assert got == {"float32": "row_tiles", "float64": "row_tiles_and_columns", "complex64": "row_tiles",
                   "complex128": "row_tiles"}


@pytest.fixture
def failed_cut_check():
    # as on a build of OpenBLAS whose tiles are other than those measured: each dtype checks again
    ad._blas_fail_cut_check(True)
    try:
        yield
    finally:
        ad._blas_fail_cut_check(False)


@pytest.mark.parametrize("m,k,n", [(250, 297, 500), (1000, 300, 8), (13, 64, 200), (40, 20, 3000), (17000, 5, 9),
                                   (64, 10, 512), (40, 512, 256)])
def test_products_keep_their_bits_where_the_cuts_fail_their_check(m, k, n, failed_cut_check, rng):
    # every block counted from the shape alone, one call each: one thread's bits on any team
    for dtype in MM_TYPES:
        _bits_in_parts(m, k, n, dtype, rng, (0, 2, 3, 7, 16))
    assert {ad._blas_checked_cuts(dt) for dt in ("float32", "float64", "complex64", "complex128")} == {"none"}


def test_a_road_of_an_unknown_dtype_or_op_is_refused():
    with pytest.raises(ValueError, match="products take"):
        ad._gemm_road("int32", 4, 4, 4)
    with pytest.raises(ValueError, match="op must be"):
        ad._gemm_road("float32", 4, 4, 4, "X")


# ---- einsum ----------------------------------------------------------------------------------

EINSUM_CASES = [
    ("ij,jk->ik", [(2, 3), (3, 4)]),
    ("ij,jk", [(2, 3), (3, 4)]),
    ("bij,bjk->bik", [(2, 2, 3), (2, 3, 2)]),
    ("i,i->", [(4,), (4,)]),
    ("i,j->ij", [(2,), (3,)]),
    ("ii->i", [(3, 3)]),
    ("ii", [(3, 3)]),
    ("ij->ji", [(2, 3)]),
    ("ijk->k", [(2, 3, 4)]),
    ("ij,jk,kl->il", [(2, 3), (3, 4), (4, 2)]),
    ("ab,bc,cd,da->", [(2, 3), (3, 2), (2, 2), (2, 2)]),
    ("iij,jk->ik", [(2, 2, 3), (3, 2)]),
    ("ab,cd->abcd", [(2, 1), (1, 2)]),
    ("ij,ij->ij", [(2, 3), (2, 3)]),
    ("i, i -> ", [(3,), (3,)]),
    ("...ij,...jk->...ik", [(2, 2, 3), (2, 3, 2)]),
    ("...ij,...jk", [(1, 2, 3), (3, 3, 2)]),
    ("b...i,i->b...", [(2, 3, 2), (2,)]),
    ("...ii->...i", [(2, 3, 3)]),
    ("a...,a...->...", [(2, 3, 1), (2, 1, 4)]),
    ("ij,jk->ik", [(2, 1), (3, 4)]),
    ("...a,ab,...b->...", [(2, 3), (3, 3), (1, 3)]),
]


@pytest.mark.parametrize("eq,shapes", EINSUM_CASES)
def test_einsum_matches_numpy(eq, shapes, rng):
    xs = [sample(s, np.complex128, rng) for s in shapes]
    want = np.einsum(eq.replace(" ", ""), *xs)
    got = ad.einsum(eq, [ct(x) for x in xs], [])
    np.testing.assert_allclose(arr(got), want, rtol=1e-10, atol=1e-12)
    if len(xs) > 2:
        import opt_einsum

        path = opt_einsum.contract_path(eq, *xs, optimize="auto")[0]
        flat = [p for step in path for p in step]
        np.testing.assert_allclose(arr(ad.einsum(eq, [ct(x) for x in xs], flat)), want, rtol=1e-10, atol=1e-12)
    if sum(int(np.prod(s)) for s in shapes) <= 24:
        check_grad(lambda *ts: ad.einsum(eq, list(ts), []), xs)


def test_einsum_errors():
    a = ct(np.ones((2, 3)))
    with pytest.raises(ValueError, match="sizes 3 and 2"):
        ad.einsum("ij,jk->ik", [a, a], [])
    with pytest.raises(ValueError, match="2 operands but 1"):
        ad.einsum("ij,jk->ik", [a], [])
    with pytest.raises(ValueError, match="dimensions"):
        ad.einsum("ijk->i", [a], [])
    with pytest.raises(ValueError, match="appears in no operand"):
        ad.einsum("ij->z", [a], [])
    with pytest.raises(IndexError, match="positions"):
        ad.einsum("ij,jk,kl->il", [a, ct(np.ones((3, 3))), ct(np.ones((3, 2)))], [0, 5, 0, 1])
    with pytest.raises(ValueError, match="pairs"):
        ad.einsum("ij,jk,kl->il", [a, ct(np.ones((3, 3))), ct(np.ones((3, 2)))], [0, 1, 0])
    with pytest.raises(ValueError, match="must hold '...'"):
        ad.einsum("...->", [a], [])
    with pytest.raises(ValueError, match="sizes 2 and 3"):
        ad.einsum("...i,...i->...i", [ct(np.ones((2, 4))), ct(np.ones((3, 4)))], [])
    # a repeated index takes a diagonal: its sizes within the operand must agree (no broadcasting)
    for eq in ("ii", "ii->i"):
        with pytest.raises(ValueError, match="repeats in operand 0 with sizes 1 and 3"):
            ad.einsum(eq, [ct(np.ones((1, 3)))], [])


# ---- eigh ------------------------------------------------------------------------------------

def _hermitian(n, dtype, rng, batch=()):
    m = sample(batch + (n, n), dtype, rng)
    return (m + np.swapaxes(m, -1, -2).conj()) / 2


@pytest.mark.parametrize("dtype", MM_TYPES)
def test_eigh_matches_numpy(dtype, rng):
    tol = 1e-4 if dtype in (np.float32, np.complex64) else 1e-10
    a = _hermitian(4, dtype, rng, (2,))
    v, w = ad.eigh(ct(a))
    wv, vv = np.linalg.eigh(a)
    assert w.dtype == (_core.QTensorDtype.kfloat32 if dtype in (np.float32, np.complex64)
                       else _core.QTensorDtype.kfloat64)
    np.testing.assert_allclose(arr(w), wv, rtol=tol, atol=tol)
    np.testing.assert_allclose(arr(ad.eigvalsh(ct(a))), wv, rtol=tol, atol=tol)
    V = arr(v)
    np.testing.assert_allclose(V @ (arr(w)[..., None] * np.swapaxes(V, -1, -2).conj()), a, rtol=tol, atol=tol * 10)
    np.testing.assert_allclose(np.abs(V), np.abs(vv), rtol=tol * 10, atol=tol * 10)  # up to a phase per column


def test_eigh_gradients(rng):
    for dt in (np.float64, np.complex128):
        a = _hermitian(3, dt, rng)

        def sym(t):
            return ad.mul(ad.add(t, ad.resolve_conj(ad.adjoint(t))), 0.5)

        check_grad(lambda t: ad.eigvalsh(sym(t)), [a])
        check_grad(lambda t: ad.eigh(sym(t))[1], [a])
        # a gauge-invariant function of the eigenvectors: |V|^2
        check_grad(lambda t: ad.abs(ad.eigh(sym(t))[0]), [a], rtol=1e-4, atol=1e-5)
        # straight from a Hermitian leaf the gradient is Hermitian too (the part of it that the
        # Hermitian directions see), so gradient steps keep the parameter Hermitian
        x = ct(a)
        x.requires_grad = True
        v, w = ad.eigh(x)
        weight = ct(rng.standard_normal((3, 3)))
        ad.backward([ad.add(ad.sum(ad.mul(ad.square(ad.abs(v)), weight)), ad.sum(w))], [ct(np.array(1.0))],
                    False, False, [])
        g = arr(x.grad)
        np.testing.assert_allclose(g, g.conj().T, rtol=1e-10, atol=1e-12)
        y = ct(a)
        y.requires_grad = True
        v, w = ad.eigh(sym(y))
        ad.backward([ad.add(ad.sum(ad.mul(ad.square(ad.abs(v)), weight)), ad.sum(w))], [ct(np.array(1.0))],
                    False, False, [])
        np.testing.assert_allclose(g, arr(y.grad), rtol=1e-10, atol=1e-12)


def test_eigh_errors():
    with pytest.raises(ValueError, match="square"):
        ad.eigh(ct(np.ones((2, 3))))
    with pytest.raises(TypeError, match="kint64"):
        ad.eigvalsh(ct(np.ones((2, 2), np.int64)))


@pytest.mark.parametrize("name,f,ref", [
    ("exp", lambda t: ad.exp(t), np.exp),
    ("abs", lambda t: ad.abs(t), np.abs),
    ("pow", lambda t: ad.pow_scalar(t, 2), lambda z: z ** 2),
    ("sum", lambda t: ad.sum(t, [0], False), lambda z: z.sum(0)),
    ("mean", lambda t: ad.mean(t, [1], False), lambda z: z.mean(1)),
    ("var", lambda t: ad.var(t, [], True, False), lambda z: np.var(z, ddof=1)),
    ("norm", lambda t: ad.l2_norm(t), np.linalg.norm),
    ("cumsum", lambda t: ad.cumsum(t, 1), lambda z: np.cumsum(z, 1)),
    ("triu", lambda t: ad.triu(t, 0), np.triu),
    ("diagonal", lambda t: ad.diagonal(t, 0, 0, 1), np.diagonal),
    ("where", lambda t: ad.where(ct(np.array([True, False, True])), t, ct(np.zeros(3))),
     lambda z: np.where([True, False, True], z, 0)),
    ("einsum", lambda t: ad.einsum("ij,kj->ik", [t, t], []), lambda z: np.einsum("ij,kj->ik", z, z)),
    ("kron", lambda t: ad.kron(t, t), lambda z: np.kron(z, z)),
    ("equal", lambda t: T.equal(t, ct(np.conj(np.full((3, 3), 1 + 1j)))), lambda z: z == 1 - 1j),
])
def test_kernels_read_lazily_conjugated_and_strided_inputs(name, f, ref, rng):
    z = sample((3, 3), np.complex128, rng)
    z[0, 0] = 1 - 1j
    lazy = ad.conj(ct(np.conj(z)))          # values z, stored conjugated
    strided = transposed(z)                  # values z, non-contiguous
    for t in (lazy, strided):
        np.testing.assert_allclose(arr(f(t)), ref(z), rtol=1e-12, atol=1e-12, err_msg=name)


def test_extreme_offsets_bounds_and_integer_overflow():
    m = ct(np.ones((2, 3)))
    np.testing.assert_array_equal(arr(ad.triu(m, 2 ** 62)), np.zeros((2, 3)))
    np.testing.assert_array_equal(arr(ad.tril(m, 2 ** 62)), np.ones((2, 3)))
    np.testing.assert_array_equal(arr(ad.tril(m, -2 ** 62)), np.zeros((2, 3)))
    with pytest.raises(ValueError, match="too large"):
        T.diag(ct(np.ones(2)), 2 ** 40)
    i8 = ct(np.array([-5, 0, 5], np.int8))
    np.testing.assert_array_equal(arr(ad.clamp(i8, -1e30, 1e30)), [-5, 0, 5])
    np.testing.assert_array_equal(arr(ad.clamp(i8, 1e30, None)), [127, 127, 127])
    big = np.array([3], np.int64)
    np.testing.assert_array_equal(arr(ad.pow_scalar(ct(big), 100)), big ** 100)  # wraps like NumPy
    short = np.array([3, -3, 255], np.int16)
    np.testing.assert_array_equal(arr(ad.pow_scalar(ct(short), 7)), short ** 7)
    x = np.arange(6.0).reshape(2, 3) + 1j
    check_grad(lambda t: ad.masked_fill_Scalar(t, ct(np.array([False, True, False])), 0.5), [x])


def test_in_place_ops_and_copies_read_overlapping_sources_before_writing():
    m0 = np.arange(16.0).reshape(4, 4)
    m = ct(m0)
    m.add_(ad.adjoint(m))  # m += m.T: the transpose shares m's storage
    np.testing.assert_array_equal(arr(m), m0 + m0.T)
    m = ct(m0)
    tv.copyTensor(ad.adjoint(m), m)  # m = m.T
    np.testing.assert_array_equal(arr(m), m0.T)
    m = ct(m0)
    m.mul_(m)
    np.testing.assert_array_equal(arr(m), m0 * m0)
