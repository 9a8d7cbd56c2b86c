import numpy as np
import pytest

from pytavlo import backends
from pytavlo.dtype import kfloat32, kfloat64
from pytavlo.nn import _sampling, functional as F
from pytavlo.tensor import QTensor


class RecordingBackend:
    """Answers every operation by recording (name, args) and returning a marker."""

    def __init__(self, missing=()):
        self.calls = []
        self.missing = set(missing)

    def __getattr__(self, name):
        if name in self.missing or name.startswith("__"):
            raise AttributeError(name)

        def op(*args, **kwargs):
            assert not kwargs
            self.calls.append((name, args))
            return ("result", name)

        return op


@pytest.fixture
def fake(monkeypatch):
    backend = RecordingBackend(missing=("fused_moe", "adaptive_avg_pool2d", "rope_forward"))
    monkeypatch.setattr(F, "global_backend", backend)
    return backend


X, W, B, M = object(), object(), object(), object()


@pytest.mark.parametrize("call,op,args", [
    (lambda: F.linear(X, W, B), "functional_linear", (X, W, B)),
    (lambda: F.linear(X, W, None), "functional_linear", (X, W, None)),
    (lambda: F.softmax(X, -1), "softmax", (X, -1)),
    (lambda: F.softmax(X, dim=-1), "softmax", (X, -1)),
    (lambda: F.dropout(X), "dropout", (X, 0.5, True)),
    (lambda: F.dropout(X, training=False), "dropout", (X, 0.5, False)),
    (lambda: F.dropout(X, 1), "dropout", (X, 1.0, True)),
    (lambda: F.dropout(X, 0.1, 0), "dropout", (X, 0.1, False)),
    (lambda: F.dropout(x=X, p=np.float32(0.25), training="yes"), "dropout", (X, 0.25, True)),
    (lambda: F.functional_conv2d(X, W, None), "functional_conv2d", (X, W, None, (1, 1), (0, 0), (1, 1), 1)),
    (lambda: F.functional_conv2d(X, W, B, 2, "same", (2, 2), 4), "functional_conv2d", (X, W, B, 2, "same", (2, 2), 4)),
    (lambda: F.swiglu(X, W), "swiglu", (X, W)),
    (lambda: F.scaled_softmax(X, 1), "scaled_softmax", (X, 1.0)),
    (lambda: F.scaled_masked_softmax(X, M, 2), "scaled_masked_softmax", (X, M, 2.0)),
    (lambda: F.scaled_upper_triang_masked_softmax(input=X, scale=True), "scaled_upper_triang_masked_softmax", (X, 1.0)),
])
def test_operators_forward_to_the_backend(fake, call, op, args):
    assert call() == ("result", op)
    (name, got), = fake.calls
    assert name == op and len(got) == len(args)
    for g, a in zip(got, args, strict=True):
        assert g is a or (g == a and type(g) is type(a))


@pytest.mark.parametrize("call,exc", [
    (lambda: F.dropout(X, "0.1"), TypeError),
    (lambda: F.dropout(X, None), TypeError),
    (lambda: F.scaled_softmax(X, "2"), TypeError),
    (lambda: F.scaled_masked_softmax(X, M), TypeError),
    (lambda: F.linear(X, W), TypeError),
    (lambda: F.softmax(X, -1, 0), TypeError),
    (lambda: F.swiglu(X, W, gate=X), TypeError),
    (lambda: F.functional_conv2d(X, W), TypeError),
    (lambda: F.fused_moe(X, W, W, M, M, 4), AttributeError),
    (lambda: F.adaptive_avg_pool2d(X, (2, 2)), AttributeError),
])
def test_argument_and_backend_failures_never_reach_an_operation(fake, call, exc):
    with pytest.raises(exc):
        call()
    assert fake.calls == []


def test_backend_is_read_at_call_time(monkeypatch):
    softmax = F.softmax
    backend = RecordingBackend()
    monkeypatch.setattr(F, "global_backend", backend)
    softmax(X, 0)
    assert backend.calls == [("softmax", (X, 0))]


def test_module_bindings():
    for name in ("top_k_top_p_sampling_from_logits", "top_k_top_p_sampling_from_probs", "top_p_sampling_from_probs",
                 "top_k_sampling_from_probs", "min_p_sampling_from_probs"):
        assert getattr(F, name) is getattr(_sampling, name)
    assert F.check_not_default_backend is backends.check_not_default_backend
    assert F.get_backend is backends.get_backend
    assert F.kfloat32 is kfloat32
    assert F.dropout.__annotations__ == {"p": "float", "training": "bool"}
    assert F.scaled_softmax.__annotations__ == {"scale": "float"}
    assert F.functional_conv2d.__defaults__ == ((1, 1), (0, 0), (1, 1), 1)


def test_native_backend_results():
    x = QTensor(np.array([[1.0, 2.0, 3.0]], dtype=np.float32))
    assert F.dropout(x, training=False) is x
    assert F.dropout(x, 0.0) is x
    ref = np.exp([1.0, 2.0, 3.0]) / np.exp([1.0, 2.0, 3.0]).sum()
    np.testing.assert_allclose(np.asarray(F.softmax(x, -1))[0], ref, rtol=1e-6)
    np.testing.assert_allclose(np.asarray(F.scaled_softmax(x, 2))[0], np.exp([2, 4, 6]) / np.exp([2, 4, 6]).sum(),
                               rtol=1e-6)



@pytest.mark.parametrize("backend", ["pytavlo-ad", "torch"])
def test_dropout_on_either_backend_keeps_one_minus_p_and_scales_the_kept(backend):
    pytest.importorskip("torch")
    backends.set_backend(backend)
    try:
        x = QTensor(np.full((100, 100), 3.0))
        x.requires_grad = True
        y = F.dropout(x, 0.25)
        y.backward(QTensor(np.ones((100, 100))))
        v, g = y.numpy(), x.grad.numpy()
        assert set(np.unique(v)) == {0.0, 4.0} and abs((v != 0).mean() - 0.75) < 0.03
        np.testing.assert_array_equal(g, v / 3.0)  # the same mask and scale backwards
        np.testing.assert_array_equal(F.dropout(x, 0.25, training=False).numpy(), x.numpy())
    finally:
        backends.set_backend("pytavlo-ad")

# ---- rope: the ordered checks ------------------------------------------------------------------
def t(*shape, dtype=kfloat32):
    return QTensor(np.zeros(shape, dtype=np.float32), dtype=dtype)


@pytest.mark.parametrize("q,k,cos,sin,message", [
    (t(2, 8, 16), t(2, 8, 16), t(16, 32), t(16, 32),
     "q must be 4D (batch, num_heads, seq_len, head_dim), got shape [2, 8, 16]"),
    (t(2, 8, 16, 64), t(2, 8, 16), t(16, 32), t(16, 32),
     "k must be 4D (batch, num_heads, seq_len, head_dim), got shape [2, 8, 16]"),
    (t(2, 8, 16, 64), t(3, 8, 15, 64), t(16, 32), t(16, 32), "q and k must have same batch size, got 2 vs 3"),
    (t(2, 8, 16, 64), t(2, 8, 15, 64), t(16, 32), t(16, 32), "q and k must have same seq_len, got 16 vs 15"),
    (t(2, 8, 16, 64), t(2, 8, 16, 62), t(16, 32), t(16, 32), "q and k must have same head_dim, got 64 vs 62"),
    (t(2, 8, 16, 63), t(2, 8, 16, 63), t(16, 1, 1), t(3), "head_dim must be even, got 63"),
    (t(2, 8, 16, 64), t(2, 8, 16, 64), t(16, 32), t(16, 32, dtype=kfloat64),
     "cos and sin must be float32, got QTensorDtype.kfloat32 and QTensorDtype.kfloat64"),
    (t(2, 8, 16, 64), t(2, 8, 16, 64), t(16, 33), t(16, 33),
     "cos 2D shape must be (seq_len, half)=(16,32), got [16, 33]"),
    (t(2, 8, 16, 64), t(2, 8, 16, 64), t(3, 16, 32), t(3, 16, 32),
     "cos batch dim must be 1 or match q batch (2), got 3"),
    (t(2, 8, 16, 64), t(2, 8, 16, 64), t(2, 15, 32), t(2, 15, 32),
     "cos 3D shape must be (1 or batch, seq_len, half)=(2,16,32), got [2, 15, 32]"),
    (t(2, 8, 16, 64), t(2, 8, 16, 64), t(1, 16, 31), t(1, 16, 31),
     "cos 3D shape must be (1 or batch, seq_len, half)=(1,16,32), got [1, 16, 31]"),
    (t(2, 8, 16, 64), t(2, 8, 16, 64), t(32), t(32), "cos must be 2D or 3D, got ndim=1 shape [32]"),
    (t(2, 8, 16, 64), t(2, 8, 16, 64), t(1, 1, 16, 32), t(1, 1, 16, 32),
     "cos must be 2D or 3D, got ndim=4 shape [1, 1, 16, 32]"),
    (t(2, 8, 16, 64), t(2, 8, 16, 64), t(16, 32), t(1, 16, 32), "sin shape [1, 16, 32] must match cos shape [16, 32]"),
])
def test_rope_checks_in_order(fake, q, k, cos, sin, message):
    with pytest.raises(ValueError) as info:
        F.rope(q, k, cos, sin)
    assert str(info.value) == message


@pytest.mark.parametrize("q,k,table", [
    ((2, 8, 16, 64), (2, 2, 16, 64), (16, 32)),
    ((2, 8, 16, 64), (2, 8, 16, 64), (1, 16, 32)),
    ((2, 8, 16, 64), (2, 8, 16, 64), (2, 16, 32)),
    ((1, 1, 1, 0), (1, 3, 1, 0), (1, 0)),
])
def test_rope_passes_fitting_arguments_on(fake, q, k, table):
    args = t(*q), t(*k), t(*table), t(*table)
    fake.missing.discard("rope_forward")
    assert F.rope(*args) == ("result", "rope_forward")
    assert F.rope(sin=args[3], cos=args[2], k=args[1], q=args[0]) == ("result", "rope_forward")
    assert [c[1] for c in fake.calls] == [args, args]


def test_rope_without_a_backend_operation(fake):
    with pytest.raises(AttributeError):
        F.rope(t(1, 1, 2, 4), t(1, 1, 2, 4), t(2, 2), t(2, 2))


def rope_reference(q, k, cos, sin):
    """Rotate-half pairing: dimension j turns with j + head_dim / 2."""
    cos = cos.reshape((1, 1) + cos.shape) if cos.ndim == 2 else cos[:, None]
    sin = sin.reshape((1, 1) + sin.shape) if sin.ndim == 2 else sin[:, None]

    def rotate(x):
        h = x.shape[-1] // 2
        x1, x2 = x[..., :h], x[..., h:]
        return np.concatenate([x1 * cos - x2 * sin, x2 * cos + x1 * sin], axis=-1)

    return rotate(q), rotate(k)


@pytest.mark.parametrize("table_batch", [None, 1, 2])
def test_rope_matches_numpy(rng, table_batch):
    q = rng.standard_normal((2, 4, 5, 8)).astype(np.float32)
    k = rng.standard_normal((2, 2, 5, 8)).astype(np.float32)
    shape = (5, 4) if table_batch is None else (table_batch, 5, 4)
    angles = rng.uniform(-3, 3, shape).astype(np.float32)
    cos, sin = np.cos(angles), np.sin(angles)
    out_q, out_k = F.rope(QTensor(q), QTensor(k), QTensor(cos), QTensor(sin))
    ref_q, ref_k = rope_reference(q, k, cos, sin)
    np.testing.assert_allclose(np.asarray(out_q), ref_q, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(np.asarray(out_k), ref_k, rtol=1e-5, atol=1e-6)


# ---- the masked softmaxes on both backends ---------------------------------------------------------------
@pytest.fixture(params=["native", "torch"])
def either_backend(request):
    if request.param == "torch":
        pytest.importorskip("torch")
        backends.set_backend("torch")
    try:
        yield request.param
    finally:
        backends.set_backend("pytavlo-ad")


def _numpy_of(t):
    return t.detach().numpy() if hasattr(t, "detach") else np.asarray(t)


@pytest.mark.parametrize("scores", [
    [[-200.0, 5.0, 7.0], [-200.0, -150.0, 3.0], [1.0, 2.0, 3.0]],  # kept scores below any finite fill
    [[0.5, -0.5, 2.0], [1.0, 3.0, -1.0], [0.0, 0.0, 0.0]],
], ids=["large-negative", "ordinary"])
def test_causal_softmax_gives_no_weight_to_later_positions(either_backend, scores):
    x = np.asarray([scores], dtype=np.float32)
    got = _numpy_of(F.scaled_upper_triang_masked_softmax(QTensor(x), 100.0))
    s = np.where(np.triu(np.ones((3, 3), bool), 1), -np.inf, x.astype(np.float64) * 100.0)
    ref = np.exp(s - s.max(-1, keepdims=True))
    np.testing.assert_allclose(got, ref / ref.sum(-1, keepdims=True), atol=1e-6)


@pytest.mark.parametrize("mask_shape", [(2, 4, 5), (3, 1, 4, 5), (1, 4, 6)])
def test_masked_softmax_refuses_a_mask_that_does_not_broadcast_to_the_input(either_backend, mask_shape):
    # the result has the input's shape: a larger mask would silently enlarge it
    x = QTensor(np.zeros((1, 4, 5), dtype=np.float32))
    with pytest.raises((ValueError, RuntimeError)):
        F.scaled_masked_softmax(x, QTensor(np.zeros(mask_shape, dtype=np.uint8)), 1.0)
    fitting = F.scaled_masked_softmax(x, QTensor(np.zeros((4, 1), dtype=np.uint8)), 1.0)
    assert list(fitting.shape) == [1, 4, 5]
