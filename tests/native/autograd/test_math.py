"""Math operations of the native autograd backend: argument handling, fixed messages, results."""
import math
import sys

import numpy as np
import pytest

import pytavlo.config
from pytavlo import _core
from pytavlo.native.autograd import _dornath
from pytavlo.native.autograd._dornath import Tavlo_Native_Autograd_Impl_Backend as B
from pytavlo.tensor import QTensor, to_tensor

K = _core.QTensorDtype


def _argument_checks_in_place():
    from pytavlo._typecheck import typechecked

    def f(x: int):
        return x

    return typechecked(f) is not f


# the shared call-time argument checks (int conversion, fixed type-error text) come with the
# package's argument-check module; the placeholder of an early tree passes everything through
needs_argument_checks = pytest.mark.skipif(not _argument_checks_in_place(), reason="argument checks not in this tree")


def qt(a, dtype=None, requires_grad=False):
    t = QTensor(np.asarray(a), dtype=dtype)
    if requires_grad:
        t.requires_grad = True
    return t


def npv(t):
    return t.to_numpy() if isinstance(t, QTensor) else np.array(t)


@pytest.fixture
def ab(rng):
    return qt(rng.standard_normal((2, 3))), qt(rng.uniform(0.5, 2, (2, 3)))


# ---- binary arithmetic ----------------------------------------------------------------------

def test_tensor_with_tensor_operations_return_new_tensors(ab):
    a, b = ab
    x, y = npv(a).copy(), npv(b).copy()
    for op, ref in [(B.add, np.add), (B.sub, np.subtract), (B.mul, np.multiply), (B.divide, np.divide),
                    (B.maximum, np.maximum), (B.minimum, np.minimum), (B.atan2, np.arctan2), (B.kron, np.kron)]:
        r = op(a, b)
        assert isinstance(r, QTensor) and r is not a and r is not b
        np.testing.assert_allclose(npv(r), ref(x, y))
    np.testing.assert_array_equal(npv(a), x)
    np.testing.assert_allclose(npv(B.atan2(x=a, y=b)), np.arctan2(y, x))
    np.testing.assert_allclose(npv(B.power(b, a)), np.power(y, x))
    with pytest.raises(AttributeError, match="data"):
        B.add(a, 2)


def test_number_operations(ab):
    a, b = ab
    x, y = npv(a), npv(b)
    np.testing.assert_allclose(npv(B.add_scalar(a, 2)), x + 2)
    np.testing.assert_allclose(npv(B.rsub_scalar(a, 1)), 1 - x)
    np.testing.assert_allclose(npv(B.mul_scalar(a, 3)), 3 * x)
    np.testing.assert_allclose(npv(B.pow_scalar(b, 2)), y ** 2)
    np.testing.assert_allclose(npv(B.rpow_scalar(a, 2)), 2.0 ** x)
    np.testing.assert_allclose(npv(B.rdivide(b, a)), x / y)
    np.testing.assert_allclose(npv(B.rdivide(b, 3.0)), 3.0 / y)
    for e in (2, 2.5, 1j, True):
        np.testing.assert_allclose(npv(B.power(b, e)), np.power(y, e))
    with pytest.raises(AttributeError):
        B.power(b, "2")


def test_in_place_forms_return_their_first_argument(ab):
    a, b = ab
    x, y = npv(a).copy(), npv(b).copy()
    assert B.add_(a, b) is a
    np.testing.assert_allclose(npv(a), x + y)
    assert B.sub_(self_t=a, t=1.0) is a
    assert B.mul_(self=a, t=b) is a
    assert B.div_(a, 2) is a
    np.testing.assert_allclose(npv(a), (x + y - 1) * y / 2)
    with pytest.raises(TypeError):
        B.add_(self=a, t=b)
    with pytest.raises(AttributeError):
        B.add_(1.0, b)


class _FakeTensor:
    def __init__(self, size, device):
        self.size, self.device, self.moves = size, device, []

    def copy_to_device(self, dev):
        self.moves.append(dev)
        return _FakeTensor(self.size, dev)

    def toGPU(self, dev):  # the in-place move must not be used
        raise AssertionError("toGPU must not be called")


@pytest.mark.parametrize("s1,d1,s2,d2,moved1,moved2", [
    (1, 0, 4, 1000, True, False),
    (4, 1000, 1, 0, False, True),
    (1, 0, 1, 1001, True, False),
    (2, 0, 4, 1000, False, False),
    (1, 0, 1, 0, False, False),
    (1, 1000, 1, 1001, False, False),
])
def test_single_element_host_operand_is_copied_to_the_gpu(s1, d1, s2, d2, moved1, moved2):
    t1, t2 = _FakeTensor(s1, d1), _FakeTensor(s2, d2)
    r1, r2 = _dornath._move_device_before_binary_op(t1, t2)
    assert (r1 is not t1) == moved1 and (r2 is not t2) == moved2
    assert t1.device == d1 and t2.device == d2  # the caller's tensors stay where they were
    if moved1:
        assert r1.device == d2
    if moved2:
        assert r2.device == d1


def test_binary_helper_converts_the_number():
    a = qt([1.0, 2.0])
    t1, t2 = B._binary_helper(a, 3.0)
    assert t1 is a and isinstance(t2, QTensor) and npv(t2) == 3.0


# ---- comparisons, predicates ----------------------------------------------------------------

def test_comparisons(rng):
    a, b = qt(rng.integers(0, 3, (2, 3))), qt(rng.integers(0, 3, (3,)))
    x, y = npv(a), npv(b)
    np.testing.assert_array_equal(npv(B.greater(a, b)), x > y)
    np.testing.assert_array_equal(npv(B.greater(a, b)), npv(B.less(b, a)))
    np.testing.assert_array_equal(npv(B.equal(t2=b, t1=a)), npv(B.equal(a, b)))
    for name in ("not_equal", "greater_equal", "less_equal", "logical_and", "logical_or", "logical_xor", "bitwise_and"):
        np.testing.assert_array_equal(npv(getattr(B, name)(a, b)), getattr(np, name)(x, y), err_msg=name)
    with pytest.raises(AttributeError, match="shape"):
        B.equal(a, 1.0)
    with pytest.raises(TypeError, match="equal"):
        B.equal(a)


def test_predicates_and_truth_tests():
    t = qt([np.nan, np.inf, -1.5, 2.5])
    np.testing.assert_array_equal(npv(B.isnan(t)), [True, False, False, False])
    np.testing.assert_array_equal(npv(B.round(t))[2:], [-2.0, 2.0])
    np.testing.assert_array_equal(npv(B.floor(t=t))[2:], [-2.0, 2.0])
    np.testing.assert_array_equal(npv(B.nonzero(qt([0, 3, 0, 1]))), [[1], [3]])
    with pytest.raises(TypeError):
        B.round(t, 2)
    assert B.any(t) is True and B.all(qt([1, 0])) is False
    assert B.is_nonzero(qt([[2.0]])) is True
    for bad in ([1.0, 2.0], np.zeros(0)):
        with pytest.raises(AssertionError):
            B.is_nonzero(qt(bad))


# ---- unary math ------------------------------------------------------------------------------

UNARY_NAMES = ["sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh", "exp", "log", "sqrt", "rsqrt",
               "square", "reciprocal", "neg", "abs", "sigmoid", "relu", "silu", "imag", "conj", "resolve_conj"]


@pytest.mark.parametrize("name", UNARY_NAMES)
def test_unary_members_take_exactly_one_tensor(name):
    op = getattr(B, name)
    t = qt([0.25, 0.5])
    assert isinstance(op(t), QTensor) and isinstance(op(t=t), QTensor)
    for args, kwargs in [((), {}), ((t, t), {}), ((t,), {"t": t}), ((), {"x": t})]:
        with pytest.raises(TypeError):
            op(*args, **kwargs)


def test_real_imag_rsqrt(monkeypatch):
    f = qt([1.0, 4.0], dtype=K.kfloat32)
    assert B.real(f) is f
    z = qt(np.array([1 + 2j, 3 - 1j], np.complex64))
    r = B.real(z)
    assert r is not z and r.dtype == K.kfloat32
    np.testing.assert_array_equal(npv(B.imag(z)), [2, -1])
    np.testing.assert_array_equal(npv(B.imag(f)), [0, 0])
    x = qt([1.0, 4.0], requires_grad=True)
    y = B.rsqrt(x)
    np.testing.assert_allclose(npv(y), [1, 0.5])
    B.sums(y).backward()
    np.testing.assert_allclose(npv(x.grad), -0.5 * np.array([1.0, 4.0]) ** -1.5)
    # rsqrt stays on this backend's sqrt, whatever global_backend is
    calls = []
    monkeypatch.setattr(B, "sqrt",
                        staticmethod(lambda t: calls.append(t) or to_tensor(_core.tavlo.autograd.sqrt(t.data))))
    B.rsqrt(x)
    assert calls == [x]


def test_adjoint_and_complex_views():
    z = qt(np.array([[1 + 1j, 2], [3, 4 - 2j]]))
    np.testing.assert_array_equal(npv(B.resolve_conj(B.adjoint(z))), npv(z).conj().T)
    r = B.view_as_real(z)
    assert r.shape == [2, 2, 2]
    np.testing.assert_array_equal(npv(B.view_as_complex(r)), npv(z))


# ---- selection and clamping ----------------------------------------------------------------

def test_where_masked_fill_clip_clamp():
    c = qt(np.array([True, False, True]))
    a = qt([1.0, 2.0, 3.0])
    np.testing.assert_array_equal(npv(B.where(c, a, 0.0)), [1, 0, 3])
    np.testing.assert_array_equal(npv(B.where(c, [7.0, 8.0, 9.0], a)), [7, 2, 9])
    with pytest.raises(ValueError, match=r"^t1 and t2 should not be None\.$"):
        B.where(c, None, a)
    m = B.masked_fill(a, c, -1.0)
    np.testing.assert_array_equal(npv(m), [-1, 2, -1])
    np.testing.assert_array_equal(npv(a), [1, 2, 3])
    x = qt([-np.inf, -1.0, 0.5, np.inf])
    # an open side stays unbounded: infinities are kept
    np.testing.assert_array_equal(npv(B.clip(x, min_val=0)), [0, 0, 0.5, np.inf])
    np.testing.assert_array_equal(npv(B.clip(x, max_val=0)), [-np.inf, -1, 0, 0])
    with pytest.raises(AssertionError, match=r"^one of min, max for clamp should not be None\.$"):
        B.clip(x)
    assert B.clamp_(a, 1.5, 2.5) is a
    np.testing.assert_array_equal(npv(a), [1.5, 2, 2.5])
    assert _dornath.MIN_FLOAT == -sys.float_info.max and _dornath.MAX_FLOAT == sys.float_info.max


# ---- reductions ------------------------------------------------------------------------------

def test_reductions_forms(rng):
    x = rng.standard_normal((3, 4))
    t = qt(x)
    np.testing.assert_allclose(npv(B.sums(t)), x.sum())
    np.testing.assert_allclose(npv(B.sums(t, None, True)), x.sum())
    np.testing.assert_allclose(npv(B.sums(t, 1)), x.sum(1))
    np.testing.assert_allclose(npv(B.sums(t, (0, 1))), x.sum())
    np.testing.assert_allclose(npv(B.sums(t, -1)), x.sum(-1))
    np.testing.assert_allclose(npv(B.mean(t, 0, keepdim=1)), x.mean(0, keepdims=True))
    np.testing.assert_allclose(npv(B.max(t)), x.max())
    assert B.max(t, keepdim=True).shape == [1, 1]
    np.testing.assert_allclose(npv(B.min(t, [0, 1])), x.min())
    np.testing.assert_allclose(npv(B.var(t, 0, True, False)), x.var(0, keepdims=True))
    np.testing.assert_allclose(npv(B.std(t)), x.std(ddof=1))
    np.testing.assert_allclose(npv(B.frobenius_norm(t)), np.linalg.norm(x))
    np.testing.assert_allclose(npv(B.median(t, 0)), np.sort(x, 0)[1])
    np.testing.assert_allclose(npv(B.cumsum(t)), np.cumsum(x, -1))
    np.testing.assert_allclose(npv(B.square_sum(t, t)), 2 * x * x)
    np.testing.assert_array_equal(npv(B.argmax(t)), np.argmax(x))
    am = B.argmin(self_tensor=t, dim=0, keepdim=True)
    assert type(am) is QTensor and am.shape == [1, 4] and am.dtype == K.kint64
    np.testing.assert_array_equal(npv(am)[0], np.argmin(x, 0))


@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
def test_cumsum_of_single_precision_keeps_a_wide_running_sum(dtype):
    # from 2^24 on a single-precision running sum loses every added 1: each entry is the exact prefix
    # sum rounded once, forward and in the gradient (the reverse running sum), as torch gives them
    big = np.array([2.0 ** 24, 1, 1, 1, 1, 1, 1])
    x = QTensor(big.astype(dtype), requires_grad=True)
    w = QTensor(big[::-1].astype(dtype))
    y = B.cumsum(x, 0)
    np.testing.assert_array_equal(npv(y), np.cumsum(big).astype(dtype))
    B.sums(y * w).backward()
    np.testing.assert_array_equal(x.grad.to_numpy(), np.cumsum(big)[::-1].astype(dtype))
    assert y.dtype == x.dtype and x.grad.dtype == x.dtype


def test_reduction_argument_errors():
    t = qt(np.ones((2, 2)))
    with pytest.raises(ValueError, match=r"^Not valid parameters, use argmax\(\) or argmax\(dim,keepdim\)\.$"):
        B.argmax(t, keepdim=True)
    with pytest.raises(ValueError, match=r"^Not valid parameters, use argmin\(\) or argmin\(dim,keepdim\)\.$"):
        B.argmin(t, None, True)
    with pytest.raises(TypeError):
        B.argmin(t=t)


# ---- sorting and top-k ------------------------------------------------------------------------

def test_sort_argsort_topk():
    v = qt([3.0, 1.0, 4.0, 1.0, 5.0])
    np.testing.assert_array_equal(npv(B.topk(v, 2)), [5, 4])
    np.testing.assert_array_equal(npv(B.argtopk(v, 2)), [4, 2])
    np.testing.assert_array_equal(npv(B.topk(v, 2, if_descent=False)), [1, 1])
    np.testing.assert_array_equal(npv(B.argtopk(v, 2, -1, False)), [1, 3])
    np.testing.assert_array_equal(npv(B.argtopk(qt([2.0, 5.0, 5.0, 1.0]), 1)), [1])
    for k in (0, 6):
        with pytest.raises(AssertionError):
            B.topk(v, k)
    m = qt(np.arange(10.0).reshape(2, 5) % 3)
    assert B.topk(m, 3).shape == [2, 3]
    np.testing.assert_array_equal(npv(B.topk(m, 2, 0)), -np.sort(-npv(m), axis=0))
    s = B.argsort(m, -1, stable=0)
    assert s.device == _core.tavlo.DEV_CPU and s.shape == [2, 5]
    np.testing.assert_array_equal(npv(s), np.argsort(npv(m), -1, kind="stable"))
    np.testing.assert_array_equal(npv(B.sort(m, -1, True, False)), npv(B.sort(m, -1, True, True)))


# ---- triangles, diagonals, outer ----------------------------------------------------------------

def test_triangles_diagonals_outer(rng):
    x = rng.standard_normal((2, 3, 3))
    with pytest.raises(ValueError, match=r"^Only support a matrix \(2-D tensor\) or batch of matrices input$"):
        B.triu(qt([1.0, 2.0]))
    np.testing.assert_array_equal(npv(B.triu(qt(x))), np.triu(x))
    np.testing.assert_array_equal(npv(B.tril(qt(x[0]), diagonal=-1)), np.tril(x[0], -1))
    np.testing.assert_array_equal(npv(B.diagonal(qt(x[0]))), np.diagonal(x[0]))
    with pytest.raises(AssertionError, match=r"^input for diagonal should have at least 2 dimensions\.$"):
        B.diagonal(qt([1.0]))
    np.testing.assert_array_equal(npv(B.diag(qt(x[0]), 1)), np.diag(x[0], 1))
    np.testing.assert_allclose(npv(B.trace(qt(x[0]))), np.trace(x[0]))
    for rg in (True, False):
        assert B.diag(qt([1.0, 2.0], requires_grad=rg)).requires_grad is rg
    o = B.outer(qt(np.ones((2, 2))), qt([1.0, 2.0, 3.0]))
    assert o.shape == [4, 3]
    np.testing.assert_array_equal(npv(o), np.outer(np.ones(4), [1, 2, 3]))


# ---- matrix products -------------------------------------------------------------------------

def test_matmul_by_rank(rng):
    v = qt([1.0, 2.0, 3.0])
    d = B.matmul(v, v)
    assert d.shape == [] and npv(d) == 14.0
    m = rng.standard_normal((2, 3))
    assert B.matmul(qt(m), v).shape == [2]
    n = rng.standard_normal((3, 4))
    np.testing.assert_allclose(npv(B.matmul(v, qt(n))), npv(v) @ n)
    np.testing.assert_allclose(npv(B.mv(qt(m), v)), m @ npv(v))
    a3, b3 = rng.standard_normal((2, 2, 3)), rng.standard_normal((2, 3, 2))
    np.testing.assert_allclose(npv(B.matmul(qt(a3), qt(b3))), a3 @ b3)
    np.testing.assert_allclose(npv(B.bmm(qt(a3), qt(b3))), a3 @ b3)
    a4, b4 = rng.standard_normal((2, 1, 2, 3)), rng.standard_normal((2, 1, 3, 2))
    np.testing.assert_allclose(npv(B.matmul(qt(a4), qt(b4))), a4 @ b4)
    np.testing.assert_allclose(npv(B.default_matmul2d(qt(m), qt(n))), m @ n)
    c = B.matmul(qt(m, dtype=K.kfloat32), qt(n.astype(np.complex64)))
    assert c.dtype == K.kcomplex64
    c = B.matmul(qt(m.astype(np.complex128)), qt(n, dtype=K.kfloat32))
    assert c.dtype == K.kcomplex128


def test_matmul_errors_print_the_two_shapes_first(capsys):
    f32, f64 = qt(np.ones((2, 2)), dtype=K.kfloat32), qt(np.ones((2, 2)))
    with pytest.raises(AssertionError, match=r"^matmul\(\) does not support inputs of different data type\."):
        B.matmul(f32, f64)
    with pytest.raises(AssertionError, match="matmul"):
        B.bmm(qt(np.ones((2, 2), np.int64)), f64)
    for a, b in [((2, 3, 4), (4, 5)), ((2, 2, 2, 2), (2, 2, 2)), ((2, 3), (2, 3, 3)), ((), (2,)),
                 ((1, 1, 1, 1, 1), (1, 1, 1, 1, 1))]:
        with pytest.raises(RuntimeError,
                           match=r"^Matmul only supports 2d matrix product or 4d batch matrix product\.$"):
            B.matmul(qt(np.ones(a)), qt(np.ones(b)))
        assert capsys.readouterr().out == "t1.ndim == %s and t2.ndim == %s\n" % (list(a), list(b))
    with pytest.raises(RuntimeError, match=r"^bmm only supports 3d matrix product\.$"):
        B.bmm(f64, f64)
    assert capsys.readouterr().out == "t1.ndim == [2, 2] and t2.ndim == [2, 2]\n"
    with pytest.raises(RuntimeError, match=r"^mv only supports 2d @ 1d matrix product\.$"):
        B.mv(qt(np.ones((2, 3))), qt(np.ones((3, 1))))
    assert capsys.readouterr().out == "t1.ndim == [2, 3] and t2.ndim == [3, 1]\n"
    B.matmul(f64, f64)
    assert capsys.readouterr().out == ""
    for f in (_dornath._helper_function_matmul2d_dense_sparse, _dornath._helper_function_bmm_dense_sparse):
        with pytest.raises(NotImplementedError):
            f(f64, f64)


def test_matmul_records_gradients(rng):
    a = qt(rng.standard_normal((2, 3)), requires_grad=True)
    b = qt(rng.standard_normal((3, 2)) + 1j * rng.standard_normal((3, 2)), requires_grad=True)
    B.sums(B.real(B.matmul(a, b))).backward()
    np.testing.assert_allclose(npv(a.grad), np.ones((2, 2)) @ npv(b).real.T)
    np.testing.assert_allclose(npv(b.grad), npv(a).T @ np.ones((2, 2)))


# ---- tensordot ---------------------------------------------------------------------------------

@pytest.mark.parametrize("sx,sy,d1,d2", [
    ((2, 3), (3, 4), [-1], [0]),
    ((2, 3), (4,), [], []),
    ((2, 3, 4), (3, 4, 5), [1, 2], [0, 1]),
    ((2, 3, 4), (4, 3), [2, 1], [0, 1]),
    ((2, 3), (2, 3), [0, 1], [0, 1]),
    ((), (3,), [], []),
])
def test_tensordot_matches_numpy(rng, sx, sy, d1, d2):
    x, y = rng.standard_normal(sx), rng.standard_normal(sy)
    got = B.tensordot(qt(x), qt(y), d1, d2)
    want = np.tensordot(x, y, axes=(d1, d2))
    assert got.shape == list(want.shape)
    np.testing.assert_allclose(npv(got), want)


def test_tensordot_size_one_pairs_and_faults(rng):
    x, y = rng.standard_normal((2, 1)), rng.standard_normal((5, 3))
    np.testing.assert_allclose(npv(B.tensordot(qt(x), qt(y), [1], [0])), x @ y.sum(0, keepdims=True))
    # lists of unequal length or with a repeated axis would contract the wrong dims
    a3 = qt(np.ones((2, 2, 2)))
    with pytest.raises(ValueError, match="same number"):
        B.tensordot(a3, a3, [1], [])
    with pytest.raises(ValueError, match="more than once"):
        B.tensordot(a3, a3, [0, 0], [1, 2])
    with pytest.raises(AssertionError) as e:
        B.tensordot(qt(np.ones((2, 3))), qt(np.ones((4, 2))), [1], [0])
    assert str(e.value) == ("The dimensional size for 'x' and 'y' in  should match each other, but 'x' has size 3 "
                            "in dim 1 while 'y' has size 4 in dim 0.")
    with pytest.raises(IndexError):
        B.tensordot(a3, a3, [3], [0])


# ---- einsum, eigh ----------------------------------------------------------------------------

@pytest.fixture
def core_einsum_calls(monkeypatch):
    calls = []
    real = _dornath.tavlo_ad.einsum

    def spy(eq, datas, path):
        calls.append(list(path))
        return real(eq, datas, path)

    monkeypatch.setattr(_dornath.tavlo_ad, "einsum", spy)
    return calls


def test_einsum_contraction_paths(core_einsum_calls, monkeypatch, rng):
    xs = [rng.standard_normal(s) for s in [(2, 3), (3, 4), (4, 2)]]
    ts = [qt(x) for x in xs]
    np.testing.assert_allclose(npv(B.einsum("ij,jk,kl->il", ts)), np.einsum("ij,jk,kl->il", *xs))
    path = pytavlo.config._opt_einsum.contract_path("ij,jk,kl->il", *ts, optimize="auto")[0]
    assert core_einsum_calls[-1] == [p for step in path for p in step] and len(core_einsum_calls[-1]) == 4
    consulted = []
    monkeypatch.setattr(pytavlo.config, "is_opt_einsum_available", lambda: consulted.append(1) or True)
    B.einsum("ij,jk->ik", ts[:2])
    B.einsum(equation="ii", operands=[qt(np.eye(3))])
    assert core_einsum_calls[-2:] == [[], []]
    monkeypatch.setattr(pytavlo.config, "is_opt_einsum_available", lambda: False)
    B.einsum("ij,jk,kl->il", ts)
    assert core_einsum_calls[-1] == []
    with pytest.raises(AssertionError, match=r"^einsum\(\): must provide at least one operand$"):
        B.einsum("ij", [])


def test_eigh_returns_values_then_vectors(rng):
    m = rng.standard_normal((3, 3))
    h = m + m.T
    w, v = B.eigh(qt(h))
    np.testing.assert_allclose(npv(w), np.linalg.eigvalsh(h))
    np.testing.assert_allclose(npv(v) @ np.diag(npv(w)) @ npv(v).T, h, atol=1e-12)
    np.testing.assert_allclose(npv(B.eigvalsh(t=qt(h))), np.linalg.eigvalsh(h))


# ---- QTensor operators and methods ---------------------------------------------------------------

def test_qtensor_operators(rng):
    x, y = rng.uniform(0.5, 2, (2, 3)), rng.uniform(0.5, 2, (3,))
    a, b = qt(x), qt(y)
    cases = [(a + b, x + y), (a - 1, x - 1), (1 - a, 1 - x), (2 * a, 2 * x), (a / 2, x / 2), (1 / a, 1 / x),
             (a / b, x / y), (a ** 2, x ** 2), (2 ** a, 2 ** x), (a ** b, x ** y), (-a, -x), (abs(-a), x),
             (a @ qt(np.ones((3, 2))), x @ np.ones((3, 2))), (a == a, x == x), (a > 1.0, x > 1.0),
             (a.sum(1), x.sum(1)), (a.mean(), x.mean()), (a.max(0), x.max(0)), (a.exp(), np.exp(x))]
    for got, want in cases:
        np.testing.assert_allclose(npv(got), want)
    c = a.clip(max_val=1.0)
    assert float(npv(c).max()) <= 1.0
    assert math.isclose(float(npv(a.std())), float(x.std(ddof=1)))


_NUMBER_OPS = {"+": lambda u, v: u + v, "-": lambda u, v: u - v, "*": lambda u, v: u * v, "/": lambda u, v: u / v}


@pytest.mark.parametrize("number,plain", [(np.float64(2.5), 2.5), (np.float32(2.5), 2.5), (np.int64(3), 3),
                                          (np.bool_(True), True), (np.array(2.5), 2.5)],
                         ids=["float64", "float32", "int64", "bool", "0-d array"])
@pytest.mark.parametrize("op", sorted(_NUMBER_OPS))
@pytest.mark.parametrize("number_first", [False, True], ids=["tensor-first", "number-first"])
def test_a_numpy_number_on_either_side_acts_as_the_plain_number(number, plain, op, number_first):
    # the tensor's own operation takes a NumPy number as the plain number: the same values and type,
    # and the result stays in the graph (NumPy must not compute it from the tensor's values)
    def run(n):
        x = qt(np.array([1.0, -2.0, 4.0], np.float32), requires_grad=True)
        y = _NUMBER_OPS[op](n, x) if number_first else _NUMBER_OPS[op](x, n)
        assert isinstance(y, QTensor) and y.requires_grad
        y.backward(QTensor(np.array([1.0, 2.0, 3.0], np.float32)))
        return y, x.grad

    (got, got_grad), (want, want_grad) = run(number), run(plain)
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(npv(got), npv(want))
    np.testing.assert_array_equal(npv(got_grad), npv(want_grad))


@pytest.mark.parametrize("values,dtype,op,number", [
    ([1, 2], None, "==", 1.5), ([1, 2], None, "<", 1.5), ([1, 2], None, ">=", 2.0),
    ([100, -100], np.int8, "<", 300), ([100, -100], np.int8, ">", -300),
    ([True, False], None, "==", 2), ([True, False], None, "==", 1),
    (np.float32([0.1, 1.0]), None, "==", 0.1), ([1.0, 2.0], None, "==", 1j), (np.array([1j, 1]), None, "==", 1j),
])
def test_comparison_with_a_number_is_not_truncated_to_the_tensor_type(values, dtype, op, number):
    x = np.asarray(values, dtype=dtype)
    a = qt(x)
    ops = {"==": lambda u, v: u == v, "<": lambda u, v: u < v, ">": lambda u, v: u > v, ">=": lambda u, v: u >= v}
    np.testing.assert_array_equal(npv(ops[op](a, number)), ops[op](x, number))


def test_bad_input_is_refused_when_assertions_are_off():
    """Under `python -O` the operations' assertions vanish; bad operands are still refused (by the core,
    or by the operation itself where a narrower piece would come back instead)."""
    import subprocess

    code = """
import numpy as np
from pytavlo.native.autograd._dornath import Tavlo_Native_Autograd_Impl_Backend as B
from pytavlo.tensor import QTensor
cases = [
    lambda: B.tensordot(QTensor(np.ones((2, 3))), QTensor(np.ones((4, 2))), [1], [0]),
    lambda: B.einsum("ij", []),
    lambda: B.diagonal(QTensor(np.ones(3))),
    lambda: B.matmul(QTensor(np.ones((2, 3))), QTensor(np.ones((2, 3)))),
    lambda: B.topk(QTensor(np.arange(6.0)), -1),
    lambda: B.topk(QTensor(np.arange(6.0)), 7),
    lambda: B.argtopk(QTensor(np.arange(6.0)), 2**32 + 1),
    lambda: B.narrow(QTensor(np.arange(6.0)), 0, 4, 3),
    lambda: B.narrow(QTensor(np.arange(6.0)), 0, -2, 3),
]
for i, case in enumerate(cases):
    try:
        case()
    except (ValueError, TypeError, IndexError, AssertionError) as e:
        print(i, type(e).__name__)
"""
    import pathlib

    root = pathlib.Path(__file__).resolve().parents[3]
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, cwd=root, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[::2] == [str(i) for i in range(9)], out.stdout


@needs_argument_checks
def test_integer_and_text_parameters_are_checked():
    t = qt(np.arange(12.0).reshape(3, 4))
    np.testing.assert_allclose(npv(B.frobenius_norm(t, 1.7)), np.linalg.norm(npv(t), axis=1))
    for op in (B.frobenius_norm, B.cumsum):
        for bad, kind in [("1", "str"), ([0, 1], "list")]:
            with pytest.raises(TypeError, match=fr"^Argument 'dim' has incorrect type \(expected int, got {kind}\)"):
                op(t, bad)
    with pytest.raises(TypeError, match="got NoneType"):
        B.cumsum(t, None)
    v = qt([3.0, 1.0, 4.0, 1.0, 5.0])
    assert B.topk(v, 2.9).shape == [2]
    with pytest.raises(TypeError, match=r"^Argument 'k' has incorrect type \(expected int, got str\)"):
        B.topk(v, "2", "x")
    with pytest.raises(TypeError, match="'dim'"):
        B.sort(t, None)
    np.testing.assert_array_equal(npv(B.diag(t, 1.9)), np.diag(npv(t), 1))
    with pytest.raises(TypeError, match="Argument 'k'"):
        B.diag(t, "1")
    with pytest.raises(TypeError, match="equation"):
        B.einsum(None, [t])


# ---- Python scalars outside an integer tensor's type ------------------------------------------------
def _int_t(values, dt):
    return QTensor(np.array(values, dtype=dt))


@pytest.mark.parametrize(
    "dt,values,op,scalar",
    [
        (np.uint8, [200], "truediv", -3),
        (np.int8, [10], "truediv", 300),
        (np.int32, [5], "truediv", 2**40),
        (np.int8, [10, -7], "rtruediv", 300),
        (np.int16, [3], "truediv", 7),  # a scalar the type holds: unchanged
    ],
)
def test_true_division_keeps_the_scalar_value(dt, values, op, scalar):
    import operator

    got = getattr(operator, op if op != "rtruediv" else "truediv")
    t = _int_t(values, dt)
    out = got(t, scalar) if op == "truediv" else got(scalar, t)
    want = np.array(values, dtype=np.float64)
    want = want / scalar if op == "truediv" else scalar / want
    assert out.is_float()
    np.testing.assert_allclose(out.to_numpy(), want, rtol=1e-6)


@pytest.mark.parametrize(
    "dt,fn,text",
    [
        (np.int8, lambda t: t + 300, "300 out of bounds for int8"),
        (np.int8, lambda t: 300 + t, "300 out of bounds for int8"),
        (np.uint8, lambda t: t - (-1), "-1 out of bounds for uint8"),
        (np.int16, lambda t: t * 40000, "40000 out of bounds for int16"),
        (np.int32, lambda t: t * 2**40, "out of bounds for int32"),
        (np.int64, lambda t: t + 2**70, "out of bounds for int64"),
        (np.int8, lambda t: t.__iadd__(300), "300 out of bounds for int8"),
        (np.int8, lambda t: t ** 300, "300 out of bounds for int8"),
    ],
)
def test_integer_ops_refuse_a_scalar_the_type_cannot_hold(dt, fn, text):
    t = _int_t([10], dt)
    with pytest.raises(OverflowError, match=text):
        fn(t)
    assert t.to_numpy().tolist() == [10]


@pytest.mark.parametrize(
    "fn,text",
    [
        (lambda t: QTensor([1, 300], dtype=K.kint8), "300 out of bounds for int8"),
        (lambda t: QTensor([[-1]], dtype=K.kuint8), "-1 out of bounds for uint8"),
        (lambda t: B.full([2], 300, dtype=K.kint8), "300 out of bounds for int8"),
        (lambda t: B.full_like(t, -129), "-129 out of bounds for int8"),
        (lambda t: B.fill_(t, 300), "300 out of bounds for int8"),
        (lambda t: B.masked_fill(t, QTensor([True, False]), 300), "300 out of bounds for int8"),
        (lambda t: _dornath.Tavlo_Native_Autograd_Impl_Backend.masked_fill_(t, QTensor([True, False]), np.int64(300)),
         "300 out of bounds for int8"),
        (lambda t: B.where(QTensor([True, False]), t, 300), "300 out of bounds for int8"),
        (lambda t: B.where(QTensor([True, False]), 2**40, t), "out of bounds for int8"),
    ],
)
def test_python_numbers_meeting_integer_tensors_are_refused_everywhere(fn, text):
    t = _int_t([10, -3], np.int8)
    with pytest.raises(OverflowError, match=text):
        fn(t)
    assert t.to_numpy().tolist() == [10, -3]
    # values that fit, and NumPy arrays (cast as NumPy casts them) are unchanged
    assert QTensor([127, -128], dtype=K.kint8).to_numpy().tolist() == [127, -128]
    assert QTensor(np.array([300]), dtype=K.kint8).to_numpy().tolist() == [44]
    assert B.where(QTensor([True, False]), t, 5).to_numpy().tolist() == [10, 5]


def test_integer_scalar_ops_that_fit_and_comparisons_are_unchanged():
    t = _int_t([10, -3], np.int8)
    assert (t + 117).to_numpy().tolist() == [127, 114] and (t + 117).dtype == K.kint8
    assert (t < 300).to_numpy().tolist() == [True, True] and (t > -300).to_numpy().tolist() == [True, True]
    b = QTensor(np.array([True, False]))
    assert (b + 300).to_numpy().tolist() == [301, 300]


# ---- reductions of empty tensors with huge other dims ------------------------------------------------
@pytest.mark.parametrize("shape", [[0, 2**62], [2**62, 0], [2**40, 2**40, 0], [3, 0, 2**61]])
@pytest.mark.parametrize("dtype", [K.kfloat32, K.kint64, K.kcomplex128])
def test_empty_tensor_reduces_to_the_identity_without_allocating(shape, dtype):
    t = B.zeros(shape, dtype=dtype)
    assert t.shape == shape and t.numel() == 0
    assert B.sums(t).item() == 0
    assert math.isnan(abs(B.mean(t).item()))
    # reduced over the empty dim alone, the result is as large as the other dims: refused as such
    with pytest.raises(ValueError, match="too large"):
        B.sums(t, shape.index(0))
    flipped = B.transpose(t, list(range(len(shape)))[::-1])  # the same empty tensor, dims reversed
    assert B.sums(flipped).item() == 0


# ---- NaN, singular points and 0-d tensors --------------------------------------------------------
_NAN = float("nan")


def _value_and_grads(fn, *values):
    ts = [QTensor(np.array(v, dtype=np.float64), requires_grad=True) for v in values]
    out = fn(*ts)
    B.sums(out).backward()
    return out.to_numpy(), [t.grad.to_numpy() for t in ts]


@pytest.mark.parametrize(
    "fn,inputs,value,grads",
    [
        # NaN propagates forward; the gradient is routed as if the NaN took the identity branch
        (lambda x: B.relu(x), ([_NAN, -1.0, 2.0],), [_NAN, 0.0, 2.0], [[1.0, 0.0, 1.0]]),
        (lambda x: to_tensor(_core.tavlo.autograd.elu(x.data, 1.0)), ([_NAN, -1.0],), [_NAN, np.expm1(-1.0)],
         [[1.0, np.exp(-1.0)]]),
        (lambda a, b: B.maximum(a, b), ([_NAN, 1.0, 2.0], [0.0, 1.0, 3.0]), [_NAN, 1.0, 3.0],
         [[1.0, 0.5, 0.0], [1.0, 0.5, 1.0]]),
        (lambda a, b: B.minimum(a, b), ([0.0, _NAN], [_NAN, 1.0]), [_NAN, _NAN], [[1.0, 1.0], [1.0, 1.0]]),
        # the angle has no derivative at the origin: zero there, the formula elsewhere
        (lambda y, x: B.atan2(y, x), ([0.0, -0.0, 1.0], [0.0, -0.0, 1.0]), [0.0, -np.pi, np.pi / 4],
         [[0.0, 0.0, 0.5], [0.0, 0.0, -0.5]]),
        # d(x^y)/dy at x = 0: 0 for y >= 0, minus infinity for y < 0
        (lambda x, y: B.pow(x, y), ([0.0, 0.0, 0.0], [-1.0, 0.0, 2.0]), [np.inf, 1.0, 0.0],
         [[-np.inf, 0.0, 0.0], [-np.inf, 0.0, 0.0]]),
        # piecewise-constant functions record a zero gradient
        (lambda x: B.ceil(x), ([0.5, -1.5],), [1.0, -1.0], [[0.0, 0.0]]),
        (lambda x: B.floor(x), ([0.5],), [0.0], [[0.0]]),
        (lambda x: B.round(x), ([2.5],), [2.0], [[0.0]]),
        (lambda x: B.sign(x), ([_NAN, -3.0, 0.0],), [_NAN, -1.0, 0.0], [[0.0, 0.0, 0.0]]),
    ],
)
def test_nan_and_singular_points(fn, inputs, value, grads):
    got, got_grads = _value_and_grads(fn, *inputs)
    np.testing.assert_array_equal(got, value)
    for g, w in zip(got_grads, grads, strict=False):
        np.testing.assert_array_equal(g, w)


def test_zero_dimensional_topk_tile_and_broadcast_masked_fill():
    x = QTensor(np.array(2.5), requires_grad=True)
    v = B.topk(x, 1)
    assert v.shape == [] and v.item() == 2.5 and B.argtopk(x, 1).item() == 0 and B.argtopk(x, 1).shape == []
    with pytest.raises(RuntimeError, match="selected index k out of range"):
        B.topk(x, 2)
    with pytest.raises(IndexError, match="Dimension out of range"):
        B.topk(x, 1, dim=1)
    t = B.tile(x, ())
    assert t.shape == [] and t.item() == 2.5 and B.tile(x, (2,)).shape == [2]
    t.backward()
    assert x.grad.item() == 1.0
    a = QTensor(np.array([1.0, 2.0]), requires_grad=True)
    mask = QTensor(np.array([[True, False], [False, True]]))
    out = B.masked_fill(a, mask, 0.0)
    np.testing.assert_array_equal(out.to_numpy(), [[0.0, 2.0], [1.0, 0.0]])
    B.sums(out).backward()
    np.testing.assert_array_equal(a.grad.to_numpy(), [1.0, 1.0])


# ---- the core's list of differentiable unary functions drives the backend's operations ----

_NUMPY_UNARY = {"sin": np.sin, "cos": np.cos, "tan": np.tan, "asin": np.arcsin, "acos": np.arccos,
                "atan": np.arctan, "sinh": np.sinh, "cosh": np.cosh, "tanh": np.tanh, "exp": np.exp,
                "log": np.log, "sqrt": np.sqrt, "square": np.square, "reciprocal": np.reciprocal, "abs": np.abs,
                "sigmoid": lambda v: 1 / (1 + np.exp(-v)), "relu": lambda v: np.maximum(v, 0),
                "silu": lambda v: v / (1 + np.exp(-v))}


@pytest.mark.parametrize("name", list(_core.tavlo._unary_math_names()))
def test_every_core_unary_function_is_a_backend_operation(name):
    from pytavlo.native.autograd._math_ops import _UNARY_NOT_FORWARDED

    if name in _UNARY_NOT_FORWARDED:
        assert name not in B.__dict__ or name in ("gelu", "rsqrt")
        return
    x = np.linspace(0.1, 0.9, 5)
    got = getattr(B, name)(QTensor(x)).to_numpy()
    np.testing.assert_allclose(got, _NUMPY_UNARY[name](x), rtol=1e-12)


# ---- a tensor times a Python number: the core's one call against the general road ----------------
def _general_product(monkeypatch, fn, *args):
    """`fn(*args)` with the one-call product turned off, so that `t * number` takes the general road."""
    from pytavlo.native.autograd import _math_ops
    from pytavlo.tensor import tensor as tensor_impl

    with monkeypatch.context() as m:
        m.setattr(QTensor, "__mul__", tensor_impl._mul_road)
        m.setattr(QTensor, "__rmul__", tensor_impl._rmul_road)
        m.setattr(_math_ops, "_mul_number", lambda *a: None)
        return fn(*args)


def _outcome(fn, t, number):
    try:
        return fn(t, number)
    except Exception as e:  # noqa: BLE001 - the two roads must fail alike
        return e


_PRODUCTS = [lambda t, n: t * n, lambda t, n: n * t]


@pytest.mark.parametrize("values,dtype,number", [
    ([[0.3, -1.25, 2.0]], K.kfloat64, 2.0),
    ([[0.3, -1.25, 2.0]], K.kfloat32, 0.1),        # the float scalar takes the tensor's type
    ([[0.3, -1.25, 2.0]], K.kfloat32, 3),
    ([[0.3, -1.25]], K.kfloat32, 1.5 - 2j),        # a complex number: a complex64 result
    ([[1, -7, 3]], K.kint64, 1.5),                 # an int tensor times a float: promoted
    ([[1, -7, 3]], K.kint32, -4),
    ([[100, -3]], K.kint8, 2),                     # wraps as the type does (the number itself fits)
    ([[100, -3]], K.kint8, 300),                   # OverflowError: the number does not fit
    ([[1, 2]], K.kint64, 2**70),                   # beyond int64: refused on the general road
    ([True, False], K.kbool, 3),
    ([True, False], K.kbool, True),                # a bool is no plain number here: the general road
    ([[1 + 2j, -0.5j]], K.kcomplex128, 0.5),
    ([[1 + 2j, -0.5j]], K.kcomplex64, 2j),
    ([[float("nan"), float("inf"), -0.0]], K.kfloat64, -0.0),
    (3.5, K.kfloat64, 2),                          # a 0-d tensor
    (np.zeros((0, 3)), K.kfloat32, 2.0),           # no elements
    ([[1.0, 2.0]], K.kfloat64, np.float64(2.0)),   # a NumPy number: the general road
    ([[1.0, 2.0]], K.kfloat64, "2"),               # no number: TypeError on both roads
])
@pytest.mark.parametrize("product", _PRODUCTS, ids=["t*n", "n*t"])
def test_product_with_a_number_matches_the_general_road(monkeypatch, values, dtype, number, product):
    t = QTensor(np.asarray(values), dtype=dtype)
    got = _outcome(product, t, number)
    want = _general_product(monkeypatch, _outcome, product, t, number)
    if isinstance(want, Exception):
        assert type(got) is type(want) and str(got) == str(want)
        return
    assert type(got) is QTensor and got.dtype == want.dtype and got.shape == want.shape
    # the same bits, signs of zero included
    np.testing.assert_array_equal(got.to_numpy().reshape(-1).view(np.uint8), want.to_numpy().reshape(-1).view(np.uint8))
    assert not got.requires_grad


@pytest.mark.parametrize("dtype,number", [(K.kfloat64, 2.6), (K.kfloat32, 0.7), (K.kcomplex64, 1.5),
                                          (K.kfloat32, -3), (K.kfloat64, 0.5j)])
def test_product_of_a_parameter_slice_records_the_general_roads_gradient(monkeypatch, dtype, number):
    from pytavlo.nn import Parameter

    def step(p):
        gamma = p[:, [1]]
        out = gamma * number + (number * p[:, [3]]) * gamma
        out.backward(QTensor(np.ones(out.shape), dtype=out.dtype))
        return out

    p, ref = Parameter([1, 6], dtype=dtype), Parameter([1, 6], dtype=dtype)
    ref.init_from_tensor(p)
    got, want = step(p), _general_product(monkeypatch, step, ref)
    assert got.requires_grad and got.dtype == want.dtype
    np.testing.assert_array_equal(got.to_numpy(), want.to_numpy())
    np.testing.assert_array_equal(p.grad.to_numpy(), ref.grad.to_numpy())
    # without recording the product is a plain tensor
    from pytavlo.tensor import no_grad

    with no_grad():
        assert not (p * number).requires_grad


def test_product_with_a_number_of_views_and_other_tensors():
    a = np.arange(12.0).reshape(3, 4)
    t = QTensor(a.copy())
    view = t.transpose([1, 0])[1:, ::2]  # a strided view
    out = view * 2.0
    np.testing.assert_array_equal(out.to_numpy(), a.T[1:, ::2] * 2.0)
    out.fill_(-1.0)  # the product is new memory: the tensor it came from is untouched
    np.testing.assert_array_equal(t.to_numpy(), a)
    # a one-element tensor operand is a tensor product, not a number
    np.testing.assert_array_equal((t * QTensor([2.0])).to_numpy(), a * 2.0)


def test_one_call_product_checks_its_arguments():
    from pytavlo.native.autograd import _math_ops

    t = QTensor(np.ones(2))
    with pytest.raises(TypeError, match="takes 3 arguments"):
        _math_ops._mul_number(t.data, 2.0)
    with pytest.raises(TypeError, match="the wrapper must be a class"):
        _math_ops._mul_number(t.data, 2.0, None)
    # anything but a core tensor and a plain number is handed back to the general road
    assert _math_ops._mul_number(np.ones(2), 2.0, QTensor) is None
    assert _math_ops._mul_number(t.data, np.float64(2.0), QTensor) is None
    assert _math_ops._mul_number(t.data, True, QTensor) is None
    with pytest.raises(RuntimeError, match="undefined"):
        _math_ops._mul_number(_core.Tensor(), 2.0, QTensor)
