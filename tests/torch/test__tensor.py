import numpy as np
import pytest
import torch

import pytavlo.torch._tensor as T
from pytavlo.dtype import kcomplex128, kfloat32, kint64
from pytavlo.tensor import QTensor

_rng = np.random.default_rng(7)
A = torch.tensor(_rng.random((3, 3)) + 0.5, dtype=torch.float32)
B = torch.tensor(_rng.random((3, 3)) + 0.5, dtype=torch.float32)
V = torch.tensor(_rng.random(3), dtype=torch.float32)

UNARY = {
    "floor": torch.floor, "ceil": torch.ceil, "sign": torch.sign, "neg": torch.neg, "reciprocal": torch.reciprocal,
    "square": torch.square, "sqrt": torch.sqrt, "exp": torch.exp, "log": torch.log, "sin": torch.sin,
    "cos": torch.cos, "tan": torch.tan, "sinh": torch.sinh, "cosh": torch.cosh, "tanh": torch.tanh,
    "acos": lambda a: torch.acos(a - 0.5), "asin": lambda a: torch.asin(a - 0.5), "atan": torch.atan,
    "abs": torch.abs, "round": torch.round, "relu": torch.relu, "sigmoid": torch.sigmoid,
    "silu": torch.nn.functional.silu, "clone": torch.clone, "isfinite": torch.isfinite, "isnan": torch.isnan,
    "logical_not": torch.logical_not, "real": torch.real, "imag": torch.zeros_like, "conj": torch.conj,
    "rsqrt": torch.rsqrt, "eigvalsh": lambda a: torch.linalg.eigvalsh(a + a.T), "any": torch.any, "all": torch.all,
}
_SHIFTED = {"acos", "asin"}
_SYMMETRIC = {"eigvalsh"}

BINARY = {
    "add": torch.add, "sub": torch.sub, "mul": torch.mul, "divide": torch.true_divide, "maximum": torch.maximum,
    "minimum": torch.minimum, "matmul": torch.matmul, "kron": torch.kron, "equal": torch.eq, "not_equal": torch.ne,
    "greater": torch.gt, "greater_equal": torch.ge, "less": torch.lt, "less_equal": torch.le, "pow": torch.pow,
    "atan2": torch.atan2, "rdivide": lambda a, b: b / a, "bmm": lambda a, b: torch.bmm(a[None], b[None]),
}


@pytest.mark.parametrize("name", sorted(UNARY))
def test_unary_functions_match_torch(torch_backend, name):
    arg = A - 0.5 if name in _SHIFTED else (A + A.T if name in _SYMMETRIC else A)
    ref = UNARY[name](A)
    out = getattr(T, name)(arg)
    assert isinstance(out, torch.Tensor)
    torch.testing.assert_close(out, ref)
    wrapped = getattr(T, name)(QTensor(arg.numpy()))
    assert isinstance(wrapped, QTensor)
    torch.testing.assert_close(wrapped.data, ref)


@pytest.mark.parametrize("name", sorted(BINARY))
def test_binary_functions_match_torch(torch_backend, name):
    a, b = (A[None], B[None]) if name == "bmm" else (A, B)
    torch.testing.assert_close(getattr(T, name)(a, b), BINARY[name](A, B))
    torch.testing.assert_close(getattr(T, name)(QTensor(a.numpy()), b).data, BINARY[name](A, B))


@pytest.mark.parametrize("call,ref", [
    (lambda: T.sums(A, 1), A.sum(1)),
    (lambda: T.sums(A, [0, 1], True), A.sum((0, 1), keepdim=True)),
    (lambda: T.mean(A), A.mean()),
    (lambda: T.max(A, 0), A.max(0).values),
    (lambda: T.min(A), A.min()),
    (lambda: T.argmax(A, 1), A.argmax(1)),
    (lambda: T.argmin(A, None), A.argmin()),
    (lambda: T.var(A, 0), A.var(0)),
    (lambda: T.std(A, None, False, False), A.std(unbiased=False)),
    (lambda: T.frobenius_norm(A), torch.linalg.norm(A)),
    (lambda: T.cumsum(A, 0), A.cumsum(0)),
    (lambda: T.topk(V, 2), V.topk(2).values),
    (lambda: T.argsort(V, 0, True), V.argsort(descending=True)),
    (lambda: T.softmax(A, 1), A.softmax(1)),
    (lambda: T.log_softmax(A, 1), A.log_softmax(1)),
    (lambda: T.trace(A), A.trace()),
    (lambda: T.diag(V), torch.diag(V)),
    (lambda: T.triu(A, 1), A.triu(1)),
    (lambda: T.outer(V, V), torch.outer(V, V)),
    (lambda: T.mv(A, V), A @ V),
    (lambda: T.reshape(A, [9]), A.reshape(9)),
    (lambda: T.flatten(A[None], 1), A[None].flatten(1)),
    (lambda: T.permute(A, [1, 0]), A.T),
    (lambda: T.unsqueeze(V, 0), V[None]),
    (lambda: T.squeeze(A[None]), A),
    (lambda: T.cat([A, B], 0), torch.cat([A, B])),
    (lambda: T.stack([A, B], 1), torch.stack([A, B], 1)),
    (lambda: T.flip(A, [0]), A.flip(0)),
    (lambda: T.roll(V, 1, 0), V.roll(1, 0)),
    (lambda: T.getitem(A, (slice(None), 1)), A[:, 1]),
    (lambda: T.gather(A, 1, torch.tensor([[0], [1], [2]])), A.gather(1, torch.tensor([[0], [1], [2]]))),
    (lambda: T.index_select(A, 0, torch.tensor([2, 0])), A[[2, 0]]),
    (lambda: T.where(A > 1, A, B), torch.where(A > 1, A, B)),
    (lambda: T.clip(A, 0.7, 1.0), A.clamp(0.7, 1.0)),
    (lambda: T.tensordot(A, B, [1], [0]), A @ B),
    (lambda: T.einsum("ij,jk->ik", [A, B]), A @ B),
    (lambda: T.tile(V, [2]), V.tile(2)),
    (lambda: T.pad(V, [1, 1]), torch.nn.functional.pad(V, [1, 1])),
    (lambda: T.masked_fill(A, A > 1, 0.0), A.masked_fill(A > 1, 0.0)),
    (lambda: T.functional_linear(A, B, V), torch.nn.functional.linear(A, B, V)),
    (lambda: T.mse_loss(A, B), torch.nn.functional.mse_loss(A, B)),
    (lambda: T.add_scalar(A, 2), A + 2), (lambda: T.rsub_scalar(A, 2), 2 - A), (lambda: T.rpow_scalar(A, 2), 2 ** A),
])
def test_other_functions_match_torch(call, ref):
    torch.testing.assert_close(call(), ref)


def test_in_place_functions_change_the_given_tensor(torch_backend):
    x = QTensor(np.ones(3, np.float32))
    T.add_(x, QTensor(np.ones(3, np.float32)))
    T.mul_(x, 3.0)
    assert x.to_numpy().tolist() == [6.0, 6.0, 6.0]
    T.fill_(x, 2.0)
    T.clamp_(x, 0.0, 1.0)
    assert x.to_numpy().tolist() == [1.0, 1.0, 1.0]


def test_multinomial_draws_distinct_indices_of_non_zero_weight(torch_backend):
    torch.manual_seed(5)
    for _ in range(50):
        rows = T.multinomial(torch.tensor([[1.0, 2.0, 0.0, 1.0, 3.0], [0.5, 0.5, 0.5, 0.0, 0.5]]), 4)
        assert [sorted(r) for r in rows.tolist()] == [[0, 1, 3, 4], [0, 1, 2, 4]]
        assert sorted(T.multinomial(torch.ones(6), 6).tolist()) == list(range(6))
    for weights, k, message in (([0.0, 0.3, 0.7], 3, "non-zero elements$"),
                                ([[1.0, 1.0, 1.0], [0.0, 0.0, 1.0]], 2, "non-zero elements in row 1$")):
        with pytest.raises(ValueError, match="^num_samples should be lower than number of " + message):
            T.multinomial(torch.tensor(weights), k)


@pytest.mark.parametrize("dtype_name, low, high", [
    ("kfloat32", 1e6, 1e6 + 1),
    ("kcomplex64", 1e6, 1e6 + 1),
    ("kfloat64", 1.0, 1.0 + 2.0 ** -50),
])
def test_uniform_draws_stay_below_the_upper_bound(torch_backend, dtype_name, low, high):
    # low + (high - low) * u rounded to the dtype landed on high for 1/32 and 1/8 of these draws
    from pytavlo import dtype

    torch.manual_seed(3)
    r = T.randu((1 << 16,), low, high, dtype=getattr(dtype, dtype_name)).data
    parts = torch.view_as_real(r) if r.is_complex() else r
    top = torch.tensor(high, dtype=parts.dtype)
    assert bool((parts < top).all()) and bool((parts >= low).all())
    assert T.randu((4,), 2.0, 2.0).to_numpy().tolist() == [2.0] * 4


def test_creation_and_conversion(torch_backend):
    from pytavlo.dtype import kcomplex64, kfloat32, kfloat64, kint64

    t = T.create_tensor([1.5, 2.0], 0, None)
    assert t.dtype == torch.float32
    assert T.create_tensor(np.zeros(2), 0, None).dtype == torch.float64
    assert T.create_tensor([1j], 0, None).dtype == torch.complex64
    with pytest.raises(ValueError, match="complex to non-complex"):
        T.create_tensor(np.ones(2, np.complex64), 0, kfloat32)
    q = T.zeros([2, 3], dtype=kfloat64)
    assert isinstance(q, QTensor) and q.dtype == kfloat64 and q.shape == [2, 3]
    assert T.arange(0, 3).dtype == kint64 and T.eye(3, 1).to_numpy()[0, 1] == 1
    assert T.astype(QTensor([1.0]), kcomplex64).dtype == kcomplex64
    assert T.to_numpy(torch.tensor([1 + 1j]).conj())[0] == 1 - 1j


def test_tensor_module_constructors_hand_out_package_tensors(torch_backend):
    from pytavlo.dtype import kfloat32
    from pytavlo.tensor import tensor

    z = tensor.zeros([2, 2])
    assert isinstance(z, QTensor) and z.dtype == kfloat32
    assert isinstance(torch_backend.zeros([2], 0, None), torch.Tensor)  # the backend itself: torch
    assert isinstance(tensor.tile(QTensor([1.0]), [3]), QTensor)


def test_moves_in_place_and_complex_pairing(torch_backend):
    from pytavlo.device import DEV_CPU
    from pytavlo.dtype import kcomplex64, kcomplex128

    x = QTensor([1.0, 2.0])
    assert T.toCPU(x) is x and T.move_to_device(x, DEV_CPU) is None and x.device == DEV_CPU
    with pytest.raises(ValueError, match="DEV_GPU"):
        T.toGPU(x, DEV_CPU)
    z = QTensor(np.ones(2, np.complex128))
    assert T.FLOAT_2_COMPLEX(z) is z and z.dtype == kcomplex128
    assert T.FLOAT_2_COMPLEX(QTensor([1.0])).dtype == kcomplex64
    assert T.inplace_requires_grad(x) is False


@pytest.mark.parametrize("name", ["sums", "mean", "frobenius_norm"])
def test_whole_reductions_keep_dims_like_the_native_backend(torch_backend, name):
    from pytavlo import backends
    from pytavlo.backends import set_backend

    def go():
        t = QTensor(np.ones((2, 3), np.float32))
        if name == "frobenius_norm":  # a backend operation only
            return backends.global_backend.frobenius_norm(t, None, True).shape
        return getattr(t, "sum" if name == "sums" else name)(None, True).shape

    set_backend("pytavlo-ad")
    native = go()
    set_backend("torch")
    assert go() == native


@pytest.mark.parametrize("source,message", [
    (lambda: QTensor(np.array([1, 2]), dtype=kint64), "only accepts float or complex"),
    (lambda: torch.tensor([True, False]), "only accepts float or complex"),
    (lambda: QTensor(np.array([1 + 2j, 3j]), dtype=kcomplex128), "would lose its imaginary part"),
], ids=["int64", "raw-bool", "complex-into-real"])
def test_init_from_tensor_refuses_what_would_lose_values(torch_backend, source, message):
    """The torch backend took integer sources the native backend refuses, and dropped the imaginary
    part of a complex source with only a torch warning; both are refused, the parameter unchanged."""
    from pytavlo.nn import Parameter

    p = Parameter([2], dtype=kfloat32)
    before = p.to_numpy().copy()
    with pytest.raises(ValueError, match=message):
        p.init_from_tensor(source())
    np.testing.assert_array_equal(p.to_numpy(), before)
    assert p.dtype == kfloat32 and p.requires_grad
    # a float source is copied, and a complex parameter takes a complex source whole
    p.init_from_tensor(QTensor(np.array([1.5, -2.0])))
    np.testing.assert_array_equal(p.to_numpy(), [1.5, -2.0])
    c = Parameter([2], dtype=kcomplex128)
    c.init_from_tensor(QTensor(np.array([1 + 2j, 3j]), dtype=kcomplex128))
    np.testing.assert_array_equal(c.to_numpy(), [1 + 2j, 3j])
