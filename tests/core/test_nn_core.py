"""Neural-network kernels of the core: values and gradients against torch (float64, 1e-10) and
gradients against finite differences."""
import numpy as np
import pytest

from pytavlo import _core
from tests.gradcheck import check_grad

torch = pytest.importorskip("torch")
F = torch.nn.functional
ad = _core.tavlo.autograd
CoreTensor = _core.Tensor
E = CoreTensor  # the empty core tensor: an absent operand


def _rng():
    return np.random.default_rng(7)


def r(*shape, lo=None, hi=None):
    rng = _rng() if not hasattr(r, "g") else r.g
    if lo is not None:
        return rng.uniform(lo, hi, shape)
    return rng.standard_normal(shape)


r.g = np.random.default_rng(7)

def _torch_lstm(gates, c):
    i, f, g, o = gates.chunk(4, 1)
    cy = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
    return torch.sigmoid(o) * torch.tanh(cy), cy


# (name, core fn of core tensors, torch fn of torch tensors, float inputs, extra non-float inputs)
BN_MEAN, BN_VAR = r(3), r(3, lo=0.5, hi=2.0)
CASES = [
    ("linear", lambda x, w, b: ad.linear(x, w, b), lambda x, w, b: F.linear(x, w, b), [r(2, 3, 4), r(5, 4), r(5)]),
    # products large enough to be split over threads, by columns and by rows
    ("linear_wide", lambda x, w, b: ad.linear(x, w, b), lambda x, w, b: F.linear(x, w, b),
     [r(64, 256), r(128, 256), r(128)]),
    ("linear_tall", lambda x, w, b: ad.linear(x, w, b), lambda x, w, b: F.linear(x, w, b),
     [r(256, 64), r(32, 64), r(32)]),
    ("linear_nobias", lambda x, w: ad.linear(x, w, E()), lambda x, w: F.linear(x, w), [r(3, 4), r(2, 4)]),
    ("softmax0", lambda x: ad.softmax(x, 0), lambda x: F.softmax(x, 0), [r(3, 4, 2)]),
    ("softmax1", lambda x: ad.softmax(x, 1), lambda x: F.softmax(x, 1), [r(3, 4, 2)]),
    ("log_softmax", lambda x: ad.log_softmax(x, -1), lambda x: F.log_softmax(x, -1), [r(3, 5)]),
    ("hard_sigmoid", ad.hard_sigmoid, F.hardsigmoid, [r(4, 5) * 3]),
    ("softsign", ad.softsign, F.softsign, [r(4, 5)]),
    ("gelu", ad.gelu, F.gelu, [r(4, 5)]),
    ("softplus", ad.softplus, F.softplus, [r(4, 5) * 10]),
    ("leakyrelu", lambda x: ad.leakyrelu(x, 0.2), lambda x: F.leaky_relu(x, 0.2), [r(4, 5)]),
    ("elu", lambda x: ad.elu(x, 0.7), lambda x: F.elu(x, 0.7), [r(4, 5)]),
    ("swiglu", ad.swiglu, lambda g, u: F.silu(g) * u, [r(3, 4), r(3, 4)]),
    ("mse", lambda t, o: ad.mse_loss(t, o), lambda t, o: F.mse_loss(o, t), [r(3, 4), r(3, 4)]),
    ("sce_probs", lambda t, o: ad.sce_loss(t, o, 0.0), lambda t, o: F.cross_entropy(o, t),
     [r(4, 5, lo=0, hi=1), r(4, 5)]),
    ("sce_smooth", lambda o: ad.sce_loss(CoreTensor(np.array([1, 0, 3, 2]), None, -1), o, 0.1),
     lambda o: F.cross_entropy(o, torch.tensor([1, 0, 3, 2]), label_smoothing=0.1), [r(4, 5)]),
    ("sce_kd_smooth", lambda o: ad.sce_loss(CoreTensor(np.array([[1, 0, 3], [2, 2, 0]]), None, -1), o, 0.2),
     lambda o: F.cross_entropy(o, torch.tensor([[1, 0, 3], [2, 2, 0]]), label_smoothing=0.2), [r(2, 4, 3)]),
    ("sce_default", lambda o: ad.sce_loss(CoreTensor(np.array([1, 0, 3, 2]), None, -1), o),
     lambda o: F.cross_entropy(o, torch.tensor([1, 0, 3, 2])), [r(4, 5)]),
    ("bce", lambda t, o: ad.bce_loss(t, o), lambda t, o: F.binary_cross_entropy(o, t),
     [r(3, 4, lo=0, hi=1), r(3, 4, lo=0.05, hi=0.95)]),
    ("nll_2d", lambda o: ad.nll_loss(CoreTensor(np.array([2, 0, 1]), None, -1), o),
     lambda o: F.nll_loss(o, torch.tensor([2, 0, 1])), [r(3, 4)]),
    ("nll_kd", lambda o: ad.nll_loss(CoreTensor(np.array([[2, 0], [1, 3]]), None, -1), o),
     lambda o: F.nll_loss(o, torch.tensor([[2, 0], [1, 3]])), [r(2, 4, 2)]),
    ("layer_norm", lambda x, w, b: ad.ambervale(x, w, b, [3, 4], 1e-5),
     lambda x, w, b: F.layer_norm(x, [3, 4], w, b, 1e-5), [r(2, 3, 4), r(3, 4), r(3, 4)]),
    ("layer_norm_noaffine", lambda x: ad.ambervale(x, E(), E(), [4], 1e-5),
     lambda x: F.layer_norm(x, [4], eps=1e-5), [r(3, 4)]),
    ("group_norm", lambda x, w, b: ad.fennimore(x, w, b, 2, 1e-5),
     lambda x, w, b: F.group_norm(x, 2, w, b, 1e-5), [r(2, 4, 3), r(4), r(4)]),
    ("rms_norm", lambda x, w: ad.tallisker(x, w, 1e-6), lambda x, w: F.rms_norm(x, [5], w, 1e-6), [r(3, 5), r(5)]),
    ("bn_train", lambda x, w, b: ad.thornwick(x, w, b, E(), E(), True, 0.1, 1e-5),
     lambda x, w, b: F.batch_norm(x, None, None, w, b, True, 0.1, 1e-5), [r(4, 3, 2), r(3), r(3)]),
    ("bn_eval", lambda x, w, b: ad.thornwick(x, w, b, CoreTensor(BN_MEAN, None, -1), CoreTensor(BN_VAR, None, -1),
                                             False, 0.1, 1e-5),
     lambda x, w, b: F.batch_norm(x, torch.tensor(BN_MEAN), torch.tensor(BN_VAR), w, b, False, 0.1, 1e-5),
     [r(4, 3, 2), r(3), r(3)]),
    # channels innermost (more than one block of channels), and long runs per channel
    ("bn_train_2d", lambda x, w, b: ad.thornwick(x, w, b, E(), E(), True, 0.1, 1e-5),
     lambda x, w, b: F.batch_norm(x, None, None, w, b, True, 0.1, 1e-5), [r(9, 150) + 3.0, r(150), r(150)]),
    ("bn_train_runs", lambda x, w, b: ad.thornwick(x, w, b, E(), E(), True, 0.1, 1e-5),
     lambda x, w, b: F.batch_norm(x, None, None, w, b, True, 0.1, 1e-5), [r(3, 5, 7, 9), r(5), r(5)]),
    ("conv2d", lambda x, w, b: ad.conv2d(x, w, b, 4, [3, 2], [2, 1], [1, 0], 1, [1, 2]),
     lambda x, w, b: F.conv2d(x, w, b, (2, 1), (1, 0), (1, 2)), [r(2, 3, 6, 5), r(4, 3, 3, 2), r(4)]),
    # enough samples that they go to threads one by one; dilation and stride trim the valid runs
    ("conv2d_batch", lambda x, w, b: ad.conv2d(x, w, b, 8, 3, [1, 2], [2, 1], 2, [2, 1]),
     lambda x, w, b: F.conv2d(x, w, b, (1, 2), (2, 1), (2, 1), 2), [r(10, 4, 16, 16), r(8, 2, 3, 3), r(8)]),
    # one large sample: the products are split over threads instead
    ("conv2d_one_sample", lambda x, w, b: ad.conv2d(x, w, b, 32, 3, 1, 1, 1, 1),
     lambda x, w, b: F.conv2d(x, w, b, 1, 1), [r(1, 8, 32, 32), r(32, 8, 3, 3), r(32)]),
    ("conv2d_groups_same", lambda x, w: ad.conv2d(x, w, E(), 4, 3, 1, "same", 2, 1),
     lambda x, w: F.conv2d(x, w, None, 1, "same", 1, 2), [r(1, 4, 5, 4), r(4, 2, 3, 3)]),
    ("conv2d_same_even", lambda x, w: ad.conv2d(x, w, E(), 2, 2, 1, "same", 1, 1),
     lambda x, w: F.conv2d(x, w, None, 1, "same"), [r(1, 1, 4, 5), r(2, 1, 2, 2)]),
    # unit strides with rows as wide as the input's: the columns built and summed back as whole
    # shifted planes (dilated, padding wider than the kernel's reach, a plane one column wide)
    ("conv2d_same_dilated", lambda x, w, b: ad.conv2d(x, w, b, 3, 3, 1, [2, 1], 1, [2, 1]),
     lambda x, w, b: F.conv2d(x, w, b, 1, (2, 1), (2, 1)), [r(2, 2, 7, 6), r(3, 2, 3, 3), r(3)]),
    ("conv2d_wide_pad", lambda x, w: ad.conv2d(x, w, E(), 2, [3, 5], 1, [3, 2], 1, 1),
     lambda x, w: F.conv2d(x, w, None, 1, (3, 2)), [r(2, 3, 4, 5), r(2, 3, 3, 5)]),
    ("conv2d_one_column", lambda x, w, b: ad.conv2d(x, w, b, 2, 3, 1, 1, 1, 1),
     lambda x, w, b: F.conv2d(x, w, b, 1, 1), [r(3, 2, 5, 1), r(2, 2, 3, 3), r(2)]),
    # the column ops on their own: pooling through im2col, the transposed convolution through col2im
    ("avg_pool2d_same", lambda x: ad.avg_pool2d(x, 3, 1, 1), lambda x: F.avg_pool2d(x, 3, 1, 1), [r(2, 3, 5, 4)]),
    ("conv_t2d_same", lambda x, w, b: ad.conv_transpose2d(x, w, b, 3, 3, 1, 1, 1, 1, 0),
     lambda x, w, b: F.conv_transpose2d(x, w, b, 1, 1), [r(2, 2, 4, 5), r(2, 3, 3, 3), r(3)]),
    ("conv1d", lambda x, w, b: ad.conv1d(x, w, b, 4, [3], [2], 1, 1, [1]),
     lambda x, w, b: F.conv1d(x, w, b, 2, 1), [r(2, 3, 9), r(4, 3, 3), r(4)]),
    ("conv_t2d", lambda x, w, b: ad.conv_transpose2d(x, w, b, 6, [3, 2], [2, 1], [1, 0], 2, [1, 1], [1, 0]),
     lambda x, w, b: F.conv_transpose2d(x, w, b, (2, 1), (1, 0), (1, 0), 2), [r(2, 4, 3, 4), r(4, 3, 3, 2), r(6)]),
    ("max_pool2d", lambda x: ad.max_pool2d(x, [2, 3], [2, 1], [1, 1]),
     lambda x: F.max_pool2d(x, (2, 3), (2, 1), (1, 1)), [r(2, 3, 5, 6)]),
    ("avg_pool2d", lambda x: ad.avg_pool2d(x, 2, None, 1), lambda x: F.avg_pool2d(x, 2, None, 1), [r(2, 3, 5, 4)]),
    ("max_pool1d", lambda x: ad.max_pool1d(x, 3, 2, 1), lambda x: F.max_pool1d(x, 3, 2, 1), [r(2, 3, 8)]),
    ("avg_pool1d", lambda x: ad.avg_pool1d(x, 2, 2, 0), lambda x: F.avg_pool1d(x, 2, 2, 0), [r(2, 3, 7)]),
    ("adaptive_avg", lambda x: ad.adaptive_avg_pool2d(x, [3, 2]), lambda x: F.adaptive_avg_pool2d(x, (3, 2)),
     [r(2, 3, 7, 5)]),
    ("pixel_shuffle", lambda x: ad.brackwell(x, 2), lambda x: F.pixel_shuffle(x, 2), [r(2, 8, 3, 2)]),
    ("pixel_unshuffle", lambda x: ad.pixel_unshuffle(x, 2), lambda x: F.pixel_unshuffle(x, 2), [r(2, 2, 4, 6)]),
    ("nearest", lambda x: ad.interpolate(x, [2, 1.5], "nearest", False),
     lambda x: F.interpolate(x, scale_factor=(2, 1.5), mode="nearest"), [r(1, 2, 3, 4)]),
    ("bilinear", lambda x: ad.interpolate(x, [2, 1.5], "bilinear", False),
     lambda x: F.interpolate(x, scale_factor=(2, 1.5), mode="bilinear", align_corners=False), [r(1, 2, 3, 4)]),
    ("bilinear_corners", lambda x: ad.interpolate(x, 2, "bilinear", True),
     lambda x: F.interpolate(x, scale_factor=2, mode="bilinear", align_corners=True), [r(1, 2, 3, 4)]),
    ("embedding", lambda w: ad.embedding(CoreTensor(np.array([[1, 3], [0, 1]]), None, -1), w, 4, 3),
     lambda w: F.embedding(torch.tensor([[1, 3], [0, 1]]), w), [r(4, 3)]),
    ("lstm_cell", lambda i, h, c, b1, b2: ad.fused_lstm_cell_forward(i, h, c, b1, b2)[0],
     lambda i, h, c, b1, b2: _torch_lstm(i + h + b1 + b2, c)[0],
     [r(2, 12), r(2, 12), r(2, 3), r(12), r(12)]),
    ("lstm_cell_c", lambda i, h, c: ad.fused_lstm_cell_forward(i, h, c, E(), E())[1],
     lambda i, h, c: _torch_lstm(i + h, c)[1], [r(2, 12), r(2, 12), r(2, 3)]),
]


def _torch_values_and_grads(tfn, arrays, weight):
    ts = [torch.tensor(a, requires_grad=True) for a in arrays]
    out = tfn(*ts)
    (out * torch.tensor(weight)).sum().backward()
    return out.detach().numpy(), [t.grad.numpy() if t.grad is not None else np.zeros_like(a)
                                  for t, a in zip(ts, arrays, strict=False)]


@pytest.mark.filterwarnings("ignore:Using padding=.same.")
@pytest.mark.parametrize("name,fn,tfn,arrays", CASES, ids=[c[0] for c in CASES])
def test_matches_torch(name, fn, tfn, arrays):
    xs = [CoreTensor(a, None, -1) for a in arrays]
    for x in xs:
        x.requires_grad = True
    out = fn(*xs)
    o = np.array(out)
    weight = np.random.default_rng(3).standard_normal(o.shape)
    ad.backward([out], [CoreTensor(weight, None, -1)], False, False, [])
    want, grads = _torch_values_and_grads(tfn, arrays, weight)
    np.testing.assert_allclose(o, want, rtol=1e-10, atol=1e-10)
    for k, (x, g) in enumerate(zip(xs, grads, strict=False)):
        got = np.array(x.grad) if not x.grad.is_undefined() else np.zeros_like(g)
        # torch's hardsigmoid backward uses a single-precision 1/6
        rtol = 1e-7 if name == "hard_sigmoid" else 1e-9
        np.testing.assert_allclose(got, g, rtol=rtol, atol=1e-10, err_msg=f"gradient of input {k}")


GRADCHECK = ["linear", "softmax1", "log_softmax", "gelu", "elu", "mse", "sce_smooth", "sce_kd_smooth", "bce", "nll_kd",
             "layer_norm",
             "group_norm", "rms_norm", "bn_train", "conv2d", "conv2d_same_dilated", "conv2d_wide_pad", "conv_t2d",
             "conv_t2d_same", "avg_pool2d_same", "max_pool2d", "adaptive_avg", "bilinear",
             "lstm_cell"]


@pytest.mark.parametrize("name", GRADCHECK)
def test_finite_differences(name):
    _, fn, _, arrays = next(c for c in CASES if c[0] == name)
    check_grad(fn, arrays)


def test_softmax_is_stable_at_large_logits():
    x = CoreTensor(np.array([[1e4, 0.0, -1e4], [1e4, 1e4, 1e4]], dtype=np.float32), None, -1)
    np.testing.assert_allclose(np.array(ad.softmax(x, 1)), [[1, 0, 0], [1 / 3, 1 / 3, 1 / 3]], rtol=1e-6)
    np.testing.assert_allclose(np.array(ad.log_softmax(x, 1))[0], [0, -1e4, -2e4], rtol=1e-6)


@pytest.mark.parametrize("dtype", [np.float32, "bfloat16"])
def test_reduced_precision_runs_in_float32(dtype):
    x = CoreTensor(np.linspace(-2, 2, 12, dtype=np.float32).reshape(3, 4), None, -1)
    if dtype == "bfloat16":
        x = x.toDtype(_core.QTensorDtype.kbfloat16)
    y = ad.softmax(x, 1)
    assert y.dtype == x.dtype
    ref = F.softmax(torch.linspace(-2, 2, 12).reshape(3, 4), 1).numpy()
    np.testing.assert_allclose(np.array(y.toDtype(_core.QTensorDtype.kfloat32)), ref,
                               rtol=1e-2 if dtype == "bfloat16" else 1e-6)


@pytest.mark.parametrize("name", ["conv2d", "conv2d_one_sample", "conv2d_same_dilated", "conv2d_wide_pad",
                                  "conv2d_one_column", "conv2d_groups_same"])
def test_float32_convolution_matches_float64(name):
    """The float32 road (its own kernels) against the float64 one: values and every gradient."""
    _, fn, _, arrays = next(c for c in CASES if c[0] == name)
    results = []
    for dt in (np.float64, np.float32):
        xs = [CoreTensor(a.astype(dt), None, -1) for a in arrays]
        for x in xs:
            x.requires_grad = True
        out = fn(*xs)
        seed = np.random.default_rng(5).standard_normal(np.array(out).shape).astype(dt)
        ad.backward([out], [CoreTensor(seed, None, -1)], False, False, [])
        assert np.array(out).dtype == dt
        results.append([np.array(out)] + [np.array(x.grad) for x in xs])
    for k, (want, got) in enumerate(zip(*results, strict=True)):
        np.testing.assert_allclose(got, want, rtol=2e-5, atol=2e-5 * np.abs(want).max(), err_msg=f"output {k}")


def test_batch_norm_updates_running_statistics_in_place():
    x = r(6, 3, 2)
    rm, rv = np.zeros(3), np.ones(3)
    crm, crv = CoreTensor(rm.copy(), None, -1), CoreTensor(rv.copy(), None, -1)
    ad.thornwick(CoreTensor(x, None, -1), E(), E(), crm, crv, True, 0.3, 1e-5)
    trm, trv = torch.tensor(rm), torch.tensor(rv)
    F.batch_norm(torch.tensor(x), trm, trv, None, None, True, 0.3, 1e-5)
    np.testing.assert_allclose(np.array(crm), trm.numpy(), rtol=1e-12)
    np.testing.assert_allclose(np.array(crv), trv.numpy(), rtol=1e-12)
    # evaluation leaves them alone
    ad.thornwick(CoreTensor(x, None, -1), E(), E(), crm, crv, False, 0.3, 1e-5)
    np.testing.assert_allclose(np.array(crm), trm.numpy(), rtol=1e-12)


def test_pack_and_pad_round_trip_with_gradients():
    x = r(5, 3, 2)  # [T, B, *], lengths sorted
    lengths = [5, 3, 2]
    cx = CoreTensor(x, None, -1)
    cx.requires_grad = True
    data, batch_sizes = ad.pack_padded_sequence(cx, lengths, False)
    assert list(batch_sizes) == [3, 3, 2, 1, 1]
    tp = torch.nn.utils.rnn.pack_padded_sequence(torch.tensor(x), lengths)
    np.testing.assert_allclose(np.array(data), tp.data.numpy())
    out, lens = ad.pad_packed_sequence(data, batch_sizes, True, -1.0, 6)
    tout, tlens = torch.nn.utils.rnn.pad_packed_sequence(tp, True, -1.0, 6)
    np.testing.assert_allclose(np.array(out), tout.numpy())
    assert list(lens) == tlens.tolist()
    ad.backward([out], [CoreTensor(np.ones(np.array(out).shape), None, -1)], False, False, [])
    mask = np.arange(5)[:, None] < np.array(lengths)[None, :]
    np.testing.assert_allclose(np.array(cx.grad), np.broadcast_to(mask[..., None], x.shape).astype(float))


def test_pad_sequence_matches_torch():
    seqs = [r(3, 2), r(1, 2), r(4, 2)]
    for bf in (False, True):
        got = np.array(ad.pad_sequence([CoreTensor(s, None, -1) for s in seqs], bf, 7))
        want = torch.nn.utils.rnn.pad_sequence([torch.tensor(s) for s in seqs], bf, 7).numpy()
        np.testing.assert_allclose(got, want)


@pytest.mark.parametrize("call,exc", [
    (lambda: ad.embedding(CoreTensor(np.array([4]), None, -1), CoreTensor(r(4, 2), None, -1), 4, 2), IndexError),
    (lambda: ad.embedding(CoreTensor(np.array([-1]), None, -1), CoreTensor(r(4, 2), None, -1), 4, 2), IndexError),
    (lambda: ad.nll_loss(CoreTensor(np.array([5]), None, -1), CoreTensor(r(1, 3), None, -1)), IndexError),
    (lambda: ad.sce_loss(CoreTensor(np.array([-1]), None, -1), CoreTensor(r(1, 3), None, -1)), IndexError),
    (lambda: ad.fused_moe(CoreTensor(r(2, 3), None, -1), CoreTensor(r(2, 3, 4), None, -1),
                          CoreTensor(r(2, 2, 3), None, -1), CoreTensor(r(2), None, -1),
                          CoreTensor(np.array([[0], [2]], dtype=np.int32), None, -1), 2), IndexError),
    (lambda: ad.pack_padded_sequence(CoreTensor(r(3, 2), None, -1), [2, 3], False), ValueError),
    (lambda: ad.pack_padded_sequence(CoreTensor(r(3, 2), None, -1), [4, 1], False), ValueError),
    (lambda: ad.pad_packed_sequence(CoreTensor(r(4), None, -1), [2, 3], False, 0, 0), ValueError),
    (lambda: ad.linear(CoreTensor(r(2, 3), None, -1), CoreTensor(r(4, 2), None, -1), E()), ValueError),
    (lambda: ad.conv2d(CoreTensor(r(1, 1, 4, 4), None, -1), CoreTensor(r(1, 1, 3, 3), None, -1), E(), 1, 3, 2,
                       "same", 1, 1), ValueError),
    (lambda: ad.bce_loss(CoreTensor(r(2), None, -1), CoreTensor(np.array([0.5, 1.5]), None, -1)), ValueError),
    (lambda: ad.conv2d(CoreTensor(r(1, 1, 4, 4), None, -1), CoreTensor(r(1, 1, 3, 3), None, -1), E(), 1, 3, 1,
                       0, 1, 2 ** 62), ValueError),
    (lambda: ad.max_pool2d(CoreTensor(r(1, 1, 4, 4), None, -1), 2, 2 ** 40, 0), ValueError),
    (lambda: ad.conv2d(CoreTensor(r(1, 1, 4, 4), None, -1), CoreTensor(r(1, 1, 3, 3), None, -1), E(), 1, 3, 1,
                       -1, 1, 1), ValueError),
    (lambda: ad.interpolate(CoreTensor(r(1, 1, 2, 2), None, -1), 1e300, "nearest", False), ValueError),
    (lambda: ad.interpolate(CoreTensor(r(1, 1, 2, 2), None, -1), 0.0, "nearest", False), ValueError),
    (lambda: ad.fennimore(CoreTensor(r(2, 3, 2), None, -1), E(), E(), 2, 1e-5), ValueError),
    (lambda: ad.embedding(CoreTensor(np.array([0.5]), None, -1), CoreTensor(r(4, 2), None, -1), 4, 2), TypeError),
    (lambda: ad.brackwell(CoreTensor(r(1, 3, 2, 2), None, -1), 2), ValueError),
    # factors whose square leaves the int64 range (2^32 squared wrapped to 0: a division by zero)
    (lambda: ad.brackwell(CoreTensor(r(1, 4, 2, 2), None, -1), 2 ** 32), ValueError),
    (lambda: ad.brackwell(CoreTensor(r(1, 4, 2, 2), None, -1), 2 ** 62 + 1), ValueError),
    (lambda: ad.brackwell(CoreTensor(r(1, 0, 2, 2), None, -1), 2 ** 32), ValueError),
    (lambda: ad.pixel_unshuffle(CoreTensor(r(1, 2, 0, 0), None, -1), 2 ** 32), ValueError),
])
def test_bad_inputs_raise(call, exc):
    with pytest.raises(exc):
        call()


def test_rope_and_moe_match_a_reference():
    q, k = r(2, 3, 4, 6), r(2, 1, 4, 6)
    cos, sin = np.cos(r(4, 3)), np.sin(r(4, 3))
    cq, ck = ad.rope(*[CoreTensor(a, None, -1) for a in (q, k, cos, sin)])

    def ref(x):
        h = x.shape[-1] // 2
        x1, x2 = x[..., :h], x[..., h:]
        return np.concatenate([x1 * cos - x2 * sin, x2 * cos + x1 * sin], -1)

    np.testing.assert_allclose(np.array(cq), ref(q), rtol=1e-12)
    np.testing.assert_allclose(np.array(ck), ref(k), rtol=1e-12)
    x, w1, w2, p = r(5, 3), r(2, 3, 8), r(2, 4, 3), r(5, lo=0, hi=1)
    idx = np.array([[1], [0], [1], [1], [0]], dtype=np.int32)
    got = np.array(ad.fused_moe(*[CoreTensor(a, None, -1) for a in (x, w1, w2, p, idx)], 2))
    want = np.zeros((5, 3))
    for t in range(5):
        h = x[t] @ w1[idx[t, 0]]
        a = h[:4] / (1 + np.exp(-h[:4])) * h[4:] * p[t]
        want[t] = a @ w2[idx[t, 0]]
    np.testing.assert_allclose(got, want, rtol=1e-10)
    check_grad(lambda a, b, c: ad.fused_moe(a, b, c, CoreTensor(p, None, -1), CoreTensor(idx, None, -1), 2),
               [x, w1, w2])
