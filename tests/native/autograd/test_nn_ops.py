"""Neural-network operations of the native backend: the core calls they make, the optimizer steps
against torch, sequence packing and the mended faults."""
from collections import defaultdict
from types import SimpleNamespace

import numpy as np
import pytest

from pytavlo import _core
from pytavlo.backends import Backend
from pytavlo.dtype import kbfloat16, kfloat32
from pytavlo.native.autograd._dornath import Tavlo_Native_Autograd_Impl_Backend as B
from pytavlo.tensor import QTensor

torch = pytest.importorskip("torch")


def q(a, grad=False):
    t = QTensor(np.asarray(a))
    if grad:
        t.requires_grad = True
    return t


def empty_core(t):
    return isinstance(t, _core.Tensor) and t.is_undefined()


def test_native_backend_conforms_to_the_protocol():
    assert isinstance(B, Backend)
    assert isinstance(B(), Backend)


# ---- what reaches the core ---------------------------------------------------------------------
def test_linear_forwards(core_spy):
    layer = SimpleNamespace(use_bias=[], weights=q(np.ones((5, 7))))
    x = q(np.ones((2, 3, 7)))
    y = B.linear_forward(layer, x)
    assert y.shape == [2, 3, 5] and y is not x
    (w, b), = core_spy.args_of("linear")
    assert empty_core(b)
    layer = SimpleNamespace(use_bias=False)
    out = B._common_linear_fw(layer, x.data, q(np.ones((5, 7))).data, q(np.ones(5)).data)
    assert isinstance(out, _core.Tensor)
    np.testing.assert_allclose(np.array(out), 7.0)
    y = B.functional_linear(x, q(np.ones((5, 7))), q(np.ones(5)))
    np.testing.assert_allclose(y.numpy(), 8.0)


def test_loss_forwards_hand_target_first(core_spy):
    t, o = q(np.array([[0.0, 1.0]])), q(np.array([[0.3, 0.6]]))
    B.mse_forward(None, t, o)
    B.cce_forward(object(), t, o)
    B.sce_forward(None, target=t, output=o)
    B.sce_forward(None, t, o, 0.25)
    assert core_spy.calls[0][0] == "mse_loss"
    assert [len(a) for a in core_spy.args_of("sce_loss")] == [1, 2, 2]
    assert core_spy.args_of("sce_loss")[1][1] == 0.0 and core_spy.args_of("sce_loss")[2][1] == 0.25
    loss = B.bce_forward(None, t, o)
    want = torch.nn.functional.binary_cross_entropy(torch.tensor([[0.3, 0.6]]), torch.tensor([[0.0, 1.0]]))
    assert loss.item() == pytest.approx(want.item())


def test_activation_forwards(core_spy):
    x = q(np.linspace(-2, 2, 5))
    layer = SimpleNamespace(_config={"alpha": 0.2})
    for op in (B.act_relu, B.gelu, B.hard_sigmoid, B.softsign, B.softplus):
        np.testing.assert_allclose(op(x, None).numpy(), op(x, layer).numpy())
    B.leakyrelu(x, layer)
    assert core_spy.args_of("leakyrelu") == [(0.2,)]
    with pytest.raises(KeyError, match="alpha"):
        B.elu(x, SimpleNamespace(_config={}))
    with pytest.raises(TypeError):
        B.gelu(t=x, self=None)
    np.testing.assert_allclose(B.swiglu(x, x).numpy(), (x.numpy() / (1 + np.exp(-x.numpy()))) * x.numpy())


def test_softmax_family_on_the_cpu():
    x = q(np.random.default_rng(0).standard_normal((2, 3, 3)))
    np.testing.assert_allclose(B.log_softmax(x).numpy(), torch.log_softmax(torch.tensor(x.numpy()), -1).numpy())
    np.testing.assert_allclose(B.log_softmax(x, 1.7).numpy(), torch.log_softmax(torch.tensor(x.numpy()), 1).numpy())
    with pytest.raises(TypeError, match="Argument 'dim' has incorrect type"):
        B.log_softmax(x, "1")
    with pytest.raises(TypeError):
        B.softmax(x)
    s = B.scaled_softmax(x, 2)
    np.testing.assert_allclose(s.numpy(), torch.softmax(torch.tensor(x.numpy()) * 2, -1).numpy())
    zeros = q(np.zeros((3, 3), dtype=np.uint8))
    np.testing.assert_allclose(B.scaled_masked_softmax(x, zeros, 2).numpy(), s.numpy())
    np.testing.assert_allclose(B.scaled_masked_softmax(x, q(np.ones((3, 3), dtype=np.uint8)), 2).numpy(), 1 / 3)
    c = B.scaled_upper_triang_masked_softmax(x, 1.0).numpy()
    assert np.all(c[:, 0, 1:] == 0) and np.all(c[:, 1, 2] == 0)
    np.testing.assert_allclose(c.sum(-1), 1.0)
    with pytest.raises(IndexError):
        B.scaled_upper_triang_masked_softmax(q(np.ones(3)), 1.0)


def test_convolution_and_pooling_forwards(core_spy):
    conv = SimpleNamespace(use_bias=False, weights=q(np.ones((2, 1, 3))), output_channels=2, kernel_size=3, stride=1,
                           padding=0, group=1, dilation_rate=1)
    y = B.conv1d_forward(conv, q(np.ones((1, 1, 5))))
    assert y.shape == [1, 2, 3]
    (_, b, oc, k, s, p, g, d), = core_spy.args_of("conv1d")
    assert empty_core(b) and (oc, k, s, p, g, d) == (2, [3], [1], 0, 1, [1])
    x, w = q(np.ones((7, 4, 12, 12))), q(np.ones((5, 4, 2, 2)))
    assert B.functional_conv2d(x, w, None, (1, 1), (0, 0), (1, 1), 1).shape == [7, 5, 11, 11]
    assert core_spy.args_of("conv2d")[0][2:4] == (5, [2, 2])
    with pytest.raises(AssertionError):
        B.functional_conv2d(x, w, None, (1, 1), (0, 0), (1, 1), 2)
    B.adaptive_avg_pool2d(q(np.ones((1, 1, 14, 14))), 7)
    B.adaptive_avg_pool2d(q(np.ones((1, 1, 14, 14))), (7, 5))
    assert [a[0] for a in core_spy.args_of("adaptive_avg_pool2d")] == [[7, 7], (7, 5)]
    pool = SimpleNamespace(kernel=2, stride=2, padding=0)
    assert B.mp2d_forward(pool, q(np.ones((1, 1, 4, 4)))).shape == [1, 1, 2, 2]
    assert B.ap1d_forward(pool, q(np.ones((1, 1, 4)))).shape == [1, 1, 2]


def test_normalisation_forwards(core_spy):
    layer = SimpleNamespace(affine=False, epsilon=1e-5, normalized_shape=[8], backend=0)
    assert B.ln2d_forward(layer, q(np.random.rand(2, 2, 4, 1))).shape == [2, 2, 4, 1]
    (w, b, ns, eps), = core_spy.args_of("ambervale")
    assert empty_core(w) and empty_core(b) and w is not b and ns == [8]
    for ns in (6, [6], [2, 3]):
        rms = SimpleNamespace(affine=False, epsilon=1e-5, normalized_shape=ns)
        assert B.rms_norm_forward(rms, q(np.random.rand(2, 6))).shape == [2, 6]
    rms = SimpleNamespace(affine=False, epsilon=1e-5, normalized_shape=[])
    assert B.rms_norm_forward(rms, q(np.random.rand(2, 3))).shape == [2, 3]


@pytest.mark.parametrize("shape,backend,exc,msg", [
    ([2, 4, 4], 1000, RuntimeError, "The LayerNorm1d is inconsistent with the input device!"),
    ([2, 4, 4], 0, ValueError, "input shape should be 2 dimension for LayerNorm1d."),
    ([8, 5], 0, ValueError, "input shape\\[1\\] should be equal to norm_size 4."),
])
def test_ln1d_checks(shape, backend, exc, msg):
    layer = SimpleNamespace(affine=False, epsilon=1e-5, normalized_shape=[4], backend=backend)
    with pytest.raises(exc, match=msg):
        B.ln1d_forward(layer, q(np.ones(shape)))


def test_fused_transformer_and_recurrent_hooks(core_spy):
    x, w1, w2 = q(np.ones((3, 2))), q(np.ones((2, 2, 4))), q(np.ones((2, 2, 2)))
    probs = q(np.ones(3))
    y = B.fused_moe(x, w1, w2, probs, QTensor(np.array([0, 1, 0], dtype=np.int32)), 2)
    assert y.shape == [3, 2]
    (_, _, p, idx, n), = core_spy.args_of("fused_moe")
    assert idx.shape == [3, 1] and p.shape == [3] and n == 2
    h, c = B._fused_step_cuda(0, q(np.ones((1, 8))), q(np.ones((1, 8))), q(np.ones((1, 2))), None, None)
    (_, _, bi, bh), = core_spy.args_of("fused_lstm_cell_forward")
    assert empty_core(bi) and empty_core(bh)
    assert h.shape == c.shape == [1, 2]
    a, b = B.rope_forward(q(np.ones((1, 1, 2, 4))), q(np.ones((1, 1, 2, 4))), q(np.ones((2, 2))), q(np.zeros((2, 2))))
    np.testing.assert_allclose(a.numpy(), 1.0)


def test_embedding_and_pixel_shuffles(core_spy):
    layer = SimpleNamespace(weights=q(np.arange(40.0).reshape(10, 4)), num_embeddings=10, embedding_dim=4)
    y = B.embedding(layer, QTensor(np.array([[1, 9]])))
    assert y.shape == [1, 2, 4] and core_spy.args_of("embedding")[0][1:] == (10, 4)
    with pytest.raises(IndexError):
        B.embedding(layer, QTensor(np.array([10])))
    assert B.brackwell(SimpleNamespace(upscale_factors=2), q(np.ones((1, 4, 2, 2)))).shape == [1, 1, 4, 4]
    with pytest.raises(AttributeError):
        B.pixel_unshuffle(SimpleNamespace(upscale_factors=2), q(np.ones((1, 1, 4, 4))))
    with pytest.raises(TypeError):
        B.interpolate(q(np.ones((1, 1, 2, 2))), 2, "nearest")


# ---- dropout ---------------------------------------------------------------------------------------
def test_dropout():
    x = q(np.ones((200, 50)), grad=True)
    assert B.dropout(x, 0.5, False) is x and B.dropout(x, 0.5, None) is x and B.dropout(x, 0, True) is x
    y = B.dropout(x)
    v = y.numpy()
    assert set(np.unique(v)) <= {0.0, 2.0} and 0.45 < (v == 0).mean() < 0.55
    y.backward(QTensor(np.ones((200, 50))))
    np.testing.assert_allclose(x.grad.numpy(), v)
    assert B.dropout(QTensor(np.ones(3, dtype=np.float32)), 0.3).dtype == kfloat32
    with pytest.raises(TypeError):
        B.dropout(x, "0.5")


@pytest.mark.parametrize("dtype", [kbfloat16, kfloat32])
@pytest.mark.parametrize("p", [0.5, 0.75])
def test_dropout_keeps_each_element_with_chance_one_minus_p(dtype, p):
    # uniforms rounded to bfloat16 land on p from above for 1 draw in 512 (8 standard deviations here)
    from pytavlo.utils.initializer import set_random_seed

    set_random_seed(17)
    n = 1 << 22
    y = B.dropout(QTensor(np.ones(n, dtype=np.float32)).astype(dtype), p).astype(kfloat32).numpy()
    kept = np.count_nonzero(y) / n
    assert abs(kept - (1 - p)) < 4 * np.sqrt(p * (1 - p) / n)
    assert set(np.unique(y)) == {0.0, np.float32(1 / (1 - p))}


@pytest.mark.parametrize("p", [-0.1, 1.5])
def test_dropout_refuses_rates_outside_zero_one(p):
    with pytest.raises(ValueError):
        B.dropout(q(np.ones(3)), p)


def test_dropout_of_everything_gives_zeros():
    x = q(np.ones(4), grad=True)
    y = B.dropout(x, 1.0)
    np.testing.assert_array_equal(y.numpy(), 0.0)
    y.backward(QTensor(np.ones(4)))
    np.testing.assert_array_equal(x.grad.numpy(), 0.0)


# ---- sequence packing -------------------------------------------------------------------------------
def test_packing_example_round_trip():
    x = q(np.random.default_rng(1).standard_normal((5, 3, 2)))   # [T, B, *]
    data, batch_sizes, sorted_indice, unsorted = B.pack_padded_sequence(x, [2, 5, 3], enforce_sorted=False)
    assert sorted_indice == [1, 2, 0] and unsorted == [2, 0, 1]
    tp = torch.nn.utils.rnn.pack_padded_sequence(torch.tensor(x.numpy()), [2, 5, 3], enforce_sorted=False)
    np.testing.assert_allclose(data.numpy(), tp.data.numpy())
    assert list(batch_sizes) == tp.batch_sizes.tolist()
    padded, lengths = B.pad_packed_sequence(data, batch_sizes, sorted_indice, unsorted, False, 0.0, None)
    assert list(lengths) == [2, 5, 3]
    mask = np.arange(5)[:, None] < np.array([2, 5, 3])[None, :]
    np.testing.assert_allclose(padded.numpy(), x.numpy() * mask[..., None])


def test_packing_with_ties_and_batch_first():
    x = q(np.random.default_rng(2).standard_normal((3, 4, 2)))   # [B, T, *]
    packed = B.pack_padded_sequence(x, [3, 3, 1], True, False)
    padded, lengths = B.pad_packed_sequence(packed[0], packed[1], packed[2], packed[3], True, 0.0, 4)
    assert list(lengths) == [3, 3, 1]
    mask = np.arange(4)[None, :] < np.array([3, 3, 1])[:, None]
    np.testing.assert_allclose(padded.numpy(), x.numpy() * mask[..., None])


def test_packing_argument_errors():
    with pytest.raises(TypeError, match="lengths"):
        B.pack_padded_sequence(q(np.ones((3, 2))), (3, 2))
    data, bs, _, _ = B.pack_padded_sequence(q(np.ones((5, 1, 2))), [5])
    with pytest.raises(ValueError, match="total_length=4 and max sequence length being 5"):
        B.pad_packed_sequence(data, bs, None, None, False, 0, 4)
    out, lengths = B.pad_packed_sequence(data, bs, None, None, False, 0, None)
    assert out.shape == [5, 1, 2] and list(lengths) == [5]


def test_pad_sequence_defaults(core_spy):
    y = B.pad_sequence([q(np.ones((2, 3))), q(np.ones((1, 3)))])
    assert y.shape == [2, 2, 3]
    assert core_spy.args_of("pad_sequence")[0] == (False, 0)


# ---- optimizer steps against torch ---------------------------------------------------------------------
def _opt():
    return SimpleNamespace(state=defaultdict(dict))


def _params(seed=5):
    rng = np.random.default_rng(seed)
    vals = [rng.standard_normal((3, 4)), rng.standard_normal(5)]
    ours = [q(v.copy(), grad=True) for v in vals]
    ref = [torch.tensor(v.copy(), requires_grad=True) for v in vals]
    return ours, ref


def _set_grads(ours, ref, k):
    rng = np.random.default_rng(100 + k)
    for a, b in zip(ours, ref, strict=False):
        g = rng.standard_normal(b.shape)
        a.grad = QTensor(g)
        b.grad = torch.tensor(g)


def _adam_like(name, amsgrad, wd):
    gather = getattr(B, name + "_init_params")
    update = getattr(B, name)

    def run(opt, group):
        lists = [[] for _ in range(6)]
        gather(opt, group, *lists)
        if name == "adam":
            update(*lists, wd, 0.01, 0.9, 0.99, 1e-8, amsgrad)
        else:
            update(*lists, 0.01, 0.9, 0.99, 1e-8, wd, amsgrad)

    return run


OPTIMIZERS = [
    ("adam", _adam_like("adam", False, 0), lambda ps: torch.optim.Adam(ps, 0.01, (0.9, 0.99), 1e-8)),
    ("adam_amsgrad_wd", _adam_like("adam", True, 0.1),
     lambda ps: torch.optim.Adam(ps, 0.01, (0.9, 0.99), 1e-8, weight_decay=0.1, amsgrad=True)),
    ("adamw", _adam_like("adamw", False, 0.1), lambda ps: torch.optim.AdamW(ps, 0.01, (0.9, 0.99), 1e-8, 0.1)),
    ("adamw_amsgrad", _adam_like("adamw", True, 0.0),
     lambda ps: torch.optim.AdamW(ps, 0.01, (0.9, 0.99), 1e-8, 0.0, amsgrad=True)),
]


def _optim_class(cls_name, **kw):
    def run(opt, group):
        opt.step()
    return run


@pytest.mark.parametrize("name,run,make_ref", OPTIMIZERS, ids=[o[0] for o in OPTIMIZERS])
def test_adam_family_steps_match_torch(name, run, make_ref):
    ours, ref = _params()
    opt = _opt()
    group = {"params": ours, "amsgrad": "amsgrad" in name}
    ref_opt = make_ref(ref)
    for k in range(4):
        _set_grads(ours, ref, k)
        run(opt, group)
        ref_opt.step()
        for a, b in zip(ours, ref, strict=False):
            np.testing.assert_allclose(a.numpy(), b.detach().numpy(), rtol=1e-10, atol=1e-12)
    assert opt.state[ours[0]]["step"] == 4


@pytest.mark.parametrize("make,make_ref", [
    (lambda ps: __import__("pytavlo.optim", fromlist=["SGD"]).SGD(ps, 0.1, 0.9),
     lambda ps: torch.optim.SGD(ps, 0.1, 0.9)),
    (lambda ps: __import__("pytavlo.optim", fromlist=["SGD"]).SGD(ps, 0.1, 0.9, True),
     lambda ps: torch.optim.SGD(ps, 0.1, 0.9, nesterov=True)),
    (lambda ps: __import__("pytavlo.optim", fromlist=["SGD"]).SGD(ps, 0.1),
     lambda ps: torch.optim.SGD(ps, 0.1)),
    (lambda ps: __import__("pytavlo.optim", fromlist=["Adagrad"]).Adagrad(ps, 0.1, 1e-10),
     lambda ps: torch.optim.Adagrad(ps, 0.1, eps=1e-10)),
    (lambda ps: __import__("pytavlo.optim", fromlist=["RMSProp"]).RMSProp(ps, 0.01, 0.9, 1e-8),
     lambda ps: torch.optim.RMSprop(ps, 0.01, 0.9, 1e-8)),
    (lambda ps: __import__("pytavlo.optim", fromlist=["Adadelta"]).Adadelta(ps, 1.0, 0.9, 1e-6),
     lambda ps: torch.optim.Adadelta(ps, 1.0, 0.9, 1e-6)),
    (lambda ps: __import__("pytavlo.optim", fromlist=["Adamax"]).Adamax(ps, 0.002, 0.9, 0.999, 1e-8),
     lambda ps: torch.optim.Adamax(ps, 0.002, (0.9, 0.999), 1e-8)),
], ids=["sgd_momentum", "sgd_nesterov", "sgd_plain", "adagrad", "rmsprop", "adadelta", "adamax"])
def test_optimizer_classes_match_torch(make, make_ref):
    ours, ref = _params()
    opt, ref_opt = make(ours), make_ref(ref)
    for k in range(4):
        _set_grads(ours, ref, k)
        opt.step()
        ref_opt.step()
        for a, b in zip(ours, ref, strict=False):
            np.testing.assert_allclose(a.numpy(), b.detach().numpy(), rtol=1e-10, atol=1e-12)


def test_gatherers_keep_state():
    p, skipped = q(np.ones(3), grad=True), q(np.ones(3), grad=True)
    p.grad = QTensor(np.ones(3))
    opt = _opt()
    group = {"params": [p, skipped, "not a tensor"], "amsgrad": False}
    lists = [[] for _ in range(6)]
    B.adam_init_params(opt, group, *lists)
    assert lists[0] == [p] and lists[4] == [] and lists[5] == [1]
    assert list(opt.state[p]) == ["step", "ms", "vs"] and skipped not in opt.state
    assert opt.state[p]["ms"].requires_grad is False and opt.state[p]["ms"].grad is None  # plain moments
    sgd = [[] for _ in range(4)]
    B.sgd_init_params(opt := _opt(), {"params": [p, p]}, *sgd)
    assert sgd[3] == [0, 0] and sgd[2][0] is opt.state[p]["ms"]
    ada = [[] for _ in range(5)]
    B.adadelta_init_params(o2 := _opt(), {"params": [p]}, *ada)
    B.adadelta_init_params(o2, {"params": [p]}, *ada)
    assert ada[4] == [1, 2] and list(o2.state[p]) == ["step", "E", "A"]


@pytest.mark.parametrize("call", [
    lambda p, s: B.adam([p], [p.grad], [s], [s], [], [1], 0, 0.1, 0.9, 0.99, 1e-8, True),
    lambda p, s: B.adamw([p], [p.grad], [s], [], [], [1], 0.1, 0.9, 0.99, 1e-8, 0.0, False),
    lambda p, s: B.adamax([p], [], [s], [s], [1], 0.1, 0.9, 0.99, 1e-8),
    lambda p, s: B.sgd([p, p], [p.grad], [s, s], 0.1, 0.9, False),
    lambda p, s: B.adagrad([p], [p.grad], [], [1], 0.1, 1e-10),
    lambda p, s: B.rmsprop([p], [p.grad], [s, s], [1], 0.1, 0.9, 1e-8),
    lambda p, s: B.adadelta([p], [p.grad], [s], [], [1], 0.1, 0.9, 1e-6),
])
def test_update_steps_refuse_lists_of_unequal_length(call):
    p = q(np.ones(3), grad=True)
    p.grad = QTensor(np.ones(3))
    s = B.zeros_like(p)
    with pytest.raises(ValueError, match="same length"):
        call(p, s)
    np.testing.assert_array_equal(p.numpy(), 1.0)


def test_adam_weight_decay_leaves_the_gradient_alone():
    p = q(np.ones(3), grad=True)
    p.grad = QTensor(np.full(3, 0.5))
    s1, s2 = B.zeros_like(p), B.zeros_like(p)
    B.adam([p], [p.grad], [s1], [s2], [], [1], 0.1, 0.1, 0.9, 0.99, 1e-8, False)
    np.testing.assert_array_equal(p.grad.numpy(), 0.5)


def test_fused_step_with_bfloat16_parameter_and_float32_state():
    tv = _core.tavlo
    p = _core.Tensor(np.ones(4, dtype=np.float32), None, -1).toDtype(_core.QTensorDtype.kbfloat16)
    g = _core.Tensor(np.full(4, 0.5, dtype=np.float32), None, -1).toDtype(_core.QTensorDtype.kbfloat16)
    m, v = (_core.Tensor(np.zeros(4, dtype=np.float32), None, -1) for _ in range(2))
    tv.Adamstep(p, g, 0.1, 0.9, 0.999, 1e-8, 1, m, v, None, False)
    np.testing.assert_allclose(np.array(p.toDtype(_core.QTensorDtype.kfloat32)), 0.9, rtol=1e-2)
    np.testing.assert_allclose(np.array(m), 0.05, rtol=1e-6)
    with pytest.raises(TypeError):
        tv.Adamstep(p, g, 0.1, 0.9, 0.999, 1e-8, 1, _core.Tensor(np.zeros(4), None, -1), v, None, False)
    with pytest.raises(ValueError):
        tv.SGDstep(p, g, 0.1, _core.Tensor(np.zeros(3, dtype=np.float32), None, -1), 0.9, False)


def _sgd_group(sizes, dtype, seed):
    rng = np.random.default_rng(seed)
    return [[_core.Tensor(rng.standard_normal(n).astype(dtype), None, -1) for n in sizes] for _ in range(3)]


@pytest.mark.parametrize("momentum,nesterov", [(0.0, False), (0.9, False), (0.9, True)])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("sizes", [[1] * 72, [3, 1 << 16, 5, 1 << 15]], ids=["72 one-element", "long call"])
def test_a_groups_sgd_step_in_one_call_gives_the_bits_of_one_call_per_parameter(sizes, dtype, momentum, nesterov):
    tv = _core.tavlo
    (ps, gs, ms), (rp, rg, rm) = _sgd_group(sizes, dtype, 1), _sgd_group(sizes, dtype, 1)
    for _ in range(2):
        tv.SGDsteps(ps, gs, 0.1, ms, momentum, nesterov)
        for p, g, m in zip(rp, rg, rm, strict=True):
            tv.SGDstep(p, g, 0.1, m, momentum, nesterov)
    for a, b in zip(ps + ms, rp + rm, strict=True):
        np.testing.assert_array_equal(np.array(a), np.array(b))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_sgd_without_momentum_steps_by_the_gradient_and_leaves_the_buffer_alone(dtype):
    # p - lr g, to the bit, under every thread split of the long call; the buffer is neither read
    # nor written, so an infinite gradient in one step leaves the next steps finite
    tv = _core.tavlo
    rng = np.random.default_rng(3)
    n = (1 << 17) + 5
    p0, g = rng.standard_normal(n).astype(dtype), rng.standard_normal(n).astype(dtype)
    p, buf = _core.Tensor(p0.copy(), None, -1), _core.Tensor(np.full(n, np.nan, dtype), None, -1)
    tv.SGDsteps([p], [_core.Tensor(g, None, -1)], 0.1, [buf], 0.0, False)
    np.testing.assert_array_equal(np.array(p), p0 - dtype(0.1) * g)
    assert np.isnan(np.array(buf)).all()
    p, buf = _core.Tensor(p0.copy(), None, -1), _core.Tensor(np.zeros(n, dtype), None, -1)
    tv.SGDstep(p, _core.Tensor(np.full(n, np.inf, dtype), None, -1), 0.1, buf, 0.0, False)
    p = _core.Tensor(p0.copy(), None, -1)
    tv.SGDstep(p, _core.Tensor(g, None, -1), 0.1, buf, 0.0, False)
    np.testing.assert_array_equal(np.array(p), p0 - dtype(0.1) * g)


def test_a_groups_sgd_step_refuses_as_the_steps_one_by_one_do():
    tv = _core.tavlo
    ps, gs, ms = _sgd_group([3, 3, 3], np.float64, 2)
    before = [np.array(p) for p in ps]
    with pytest.raises(ValueError, match="same length"):
        tv.SGDsteps(ps, gs[:2], 0.1, ms, 0.9, False)
    assert all(np.array_equal(np.array(p), b) for p, b in zip(ps, before, strict=True))
    # a gradient of another shape in the middle: the refusal is SGDstep's, and every operand is
    # checked before the first write, so no parameter of the group is updated
    gs[1] = _core.Tensor(np.ones(4), None, -1)
    with pytest.raises(ValueError) as group:
        tv.SGDsteps(ps, gs, 0.1, ms, 0.9, False)
    with pytest.raises(ValueError) as one:
        tv.SGDstep(ps[1], gs[1], 0.1, ms[1], 0.9, False)
    assert str(group.value) == str(one.value)
    assert all(np.array_equal(np.array(p), b) for p, b in zip(ps, before, strict=True))


def _adam_group(sizes, dtype, seed, amsgrad):
    rng = np.random.default_rng(seed)
    ps, gs = ([_core.Tensor(rng.standard_normal(n).astype(dtype), None, -1) for n in sizes] for _ in range(2))
    states = [[_core.Tensor(np.zeros(n, dtype), None, -1) for n in sizes] for _ in range(3 if amsgrad else 2)]
    # the first parameter listed again at the end: its second update sees the first
    return ps + ps[:1], gs + gs[:1], [s + s[:1] for s in states]


@pytest.mark.parametrize("decoupled", [False, True], ids=["adam", "adamw"])
@pytest.mark.parametrize("amsgrad", [False, True])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("sizes", [[1] * 72, [3, 1 << 16, 5, 1 << 15]], ids=["72 one-element", "long call"])
def test_a_groups_adam_step_in_one_call_gives_the_bits_of_one_call_per_parameter(sizes, dtype, amsgrad, decoupled):
    tv = _core.tavlo
    (ps, gs, st), (rp, rg, rs) = _adam_group(sizes, dtype, 4, amsgrad), _adam_group(sizes, dtype, 4, amsgrad)
    wd = 0.01 if decoupled else 0.0
    for step in (1, 2):
        steps = [step] * len(ps)
        tv.Adamsteps(ps, gs, 0.1, 0.9, 0.99, 1e-8, wd, decoupled, steps, st[0], st[1], st[2] if amsgrad else [],
                     amsgrad)
        for i, (p, g) in enumerate(zip(rp, rg, strict=True)):
            vmax = rs[2][i] if amsgrad else None
            if decoupled:
                tv.AdamWstep(p, g, 0.1, 0.9, 0.99, 1e-8, wd, step, rs[0][i], rs[1][i], vmax, amsgrad)
            else:
                tv.Adamstep(p, g, 0.1, 0.9, 0.99, 1e-8, step, rs[0][i], rs[1][i], vmax, amsgrad)
    for a, b in zip(ps + [t for s in st for t in s], rp + [t for s in rs for t in s], strict=True):
        np.testing.assert_array_equal(np.array(a), np.array(b))


def test_a_groups_adam_step_refuses_as_the_steps_one_by_one_do():
    tv = _core.tavlo
    ps, gs, (m, v) = _adam_group([3, 3, 3], np.float64, 5, False)
    before = [np.array(p) for p in ps]
    with pytest.raises(ValueError, match="same length"):
        tv.Adamsteps(ps, gs, 0.1, 0.9, 0.99, 1e-8, 0.0, False, [1] * len(ps), m[:2], v, [], False)
    with pytest.raises(ValueError, match="same length"):  # AMSGrad without its maxima
        tv.Adamsteps(ps, gs, 0.1, 0.9, 0.99, 1e-8, 0.0, False, [1] * len(ps), m, v, [], True)
    assert all(np.array_equal(np.array(p), b) for p, b in zip(ps, before, strict=True))
    gs[1] = _core.Tensor(np.ones(4), None, -1)
    with pytest.raises(ValueError) as group:
        tv.Adamsteps(ps, gs, 0.1, 0.9, 0.99, 1e-8, 0.0, False, [1] * len(ps), m, v, [], False)
    with pytest.raises(ValueError) as one:
        tv.Adamstep(ps[1], gs[1], 0.1, 0.9, 0.99, 1e-8, 1, m[1], v[1], None, False)
    assert str(group.value) == str(one.value)
    assert all(np.array_equal(np.array(p), b) for p, b in zip(ps, before, strict=True))


def test_hooks_import_their_target_at_the_call():
    with pytest.raises(ImportError):
        B.sdpa_forward(None, None, None, None)
    with pytest.raises(AttributeError, match="train_mode"):  # reached the layer code with no layer
        B.plovet_forward(None, None)


@pytest.mark.parametrize("hook,module,name,args", [
    ("col_paralled_forward", "pytavlo.distributed.tensor_parallel", "cpl_fw_v2", (None, None)),
    ("row_paralled_forward", "pytavlo.distributed.tensor_parallel", "rpl_fw_v2", (None, None)),
    ("plovet_forward", "pytavlo.distributed.syncbatchnorm.plovet", "_plovet_fw_v2", (None, None)),
    ("sdpa_forward", "pytavlo.transformer.sdpa", "sdpa_forward_v2", (None, None, None, None)),
])
def test_a_hook_whose_target_is_missing_raises_an_import_error_naming_it(monkeypatch, hook, module, name, args):
    import importlib

    monkeypatch.setattr(importlib, "import_module", lambda path: SimpleNamespace(__name__=path))
    with pytest.raises(ImportError) as info:
        getattr(B, hook)(*args)
    assert str(info.value) == f"cannot import name {name!r} from {module!r}"
