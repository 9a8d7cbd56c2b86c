"""Dense, normalisation, convolution, pooling, activation and embedding layers: construction as
stated, and forward values and gradients equal to torch's layer of the same role (float64)."""
import math

import numpy as np
import pytest

from pytavlo.device import DEV_CPU
from pytavlo.dtype import kfloat32, kfloat64
from pytavlo.nn import activation, conv, embedding, fennimore, pooling, thornwick
from pytavlo.nn.ambervale import LayerNorm, LayerNorm1d, LayerNorm2d, LayerNormNd
from pytavlo.nn.linear import Identity, Linear, Torch_Linear
from pytavlo.nn.tallisker import RMSNorm
from pytavlo.tensor import QTensor
from pytavlo.utils.initializer import ones
from tests.torch.conftest import torch_backend  # noqa: F401

torch = pytest.importorskip("torch")


def _compare(layer, ref, x, params, rtol=1e-10):
    xq = QTensor(x)
    xq.requires_grad = True
    xt = torch.tensor(x, requires_grad=True)
    y, yt = layer(xq), ref(xt)
    np.testing.assert_allclose(y.numpy(), yt.detach().numpy(), rtol=rtol, atol=1e-12)
    w = np.random.default_rng(9).standard_normal(yt.shape)
    y.backward(QTensor(w))
    (yt * torch.tensor(w)).sum().backward()
    np.testing.assert_allclose(xq.grad.numpy(), xt.grad.numpy(), rtol=rtol, atol=1e-12)
    for mine, theirs in params:
        np.testing.assert_allclose(mine.grad.numpy(), theirs.grad.numpy(), rtol=rtol, atol=1e-12)


def _random_affine(layer, ref):
    """Random torch scale and shift, copied into our layer's gamma and beta."""
    with torch.no_grad():
        ref.weight.normal_()
        ref.bias.normal_()
    layer.gamma.init_from_tensor(QTensor(ref.weight.detach().numpy()))
    layer.beta.init_from_tensor(QTensor(ref.bias.detach().numpy()))


def rnd(*shape):
    return np.random.default_rng(sum(shape)).standard_normal(shape)


# ---- Linear and Identity ----------------------------------------------------------------------------
def test_linear_with_ones_initialisers():
    layer = Linear(7, 5, ones, ones)
    x = rnd(2, 3, 7).astype(np.float32)
    y = layer(QTensor(x))
    assert y.shape == [2, 3, 5]
    np.testing.assert_allclose(y.numpy(), np.broadcast_to(x.sum(-1, keepdims=True) + 1, (2, 3, 5)), rtol=1e-5)
    assert list(layer._parameters) == ["weights", "bias"] and layer.backend == DEV_CPU


def test_linear_default_bounds_take_the_fan_from_the_output_size():
    layer = Linear(4, 16)
    assert np.abs(layer.weights.numpy()).max() <= 0.25 and np.abs(layer.bias.numpy()).max() <= 0.5
    wide = Linear(400, 4)
    assert np.abs(wide.weights.numpy()).max() > 0.3    # +-1/sqrt(4), not +-1/sqrt(400)


def test_linear_arguments():
    layer = Linear(3.0, 2, use_bias=[], bias_initializer=lambda *a: 1 / 0)
    assert layer.input_channels == 3 and layer.use_bias is False and "bias" not in layer._parameters
    with pytest.raises(TypeError, match="Argument 'input_channels' has incorrect type"):
        Linear("3", 2)
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        Linear(3, 2, name=None)
    with pytest.raises(ZeroDivisionError):
        Linear(0, 2)
    assert Torch_Linear is Linear and layer._linear.output_channels == 2


# the larger shapes share the output's bias rows among a team, the widest the bias gradient's columns
# too, in runs that end off the vector width
@pytest.mark.parametrize("rows,inputs,outputs", [(3, 6, 4), (1000, 6, 77), (2048, 3, 513), (64, 3, 2100)])
def test_linear_matches_torch(rows, inputs, outputs):
    layer = Linear(inputs, outputs, dtype=kfloat64)
    ref = torch.nn.Linear(inputs, outputs, dtype=torch.float64)
    layer.weights.init_from_tensor(QTensor(ref.weight.detach().numpy()))
    layer.bias.init_from_tensor(QTensor(ref.bias.detach().numpy()))
    _compare(layer, ref, rnd(rows, inputs), [(layer.weights, ref.weight), (layer.bias, ref.bias)])


def test_identity_returns_its_input():
    x = QTensor(np.ones(2))
    assert Identity()(x) is x and Identity().forward("anything") == "anything"


# ---- layer norms and RMSNorm ----------------------------------------------------------------------
def test_layer_norm_layers():
    ln = LayerNorm1d(4)
    assert ln.normalized_shape == [4] and ln.epsilon == 1e-5 and list(ln._parameters) == ["beta", "gamma"]
    assert LayerNorm1d(4.7).normalized_shape == [4]
    with pytest.raises(TypeError, match="norm_size"):
        LayerNorm1d("4")
    y = LayerNorm2d(8)(QTensor(rnd(2, 2, 4, 1)))
    assert y.shape == [2, 2, 4, 1]
    np.testing.assert_allclose(y.numpy().reshape(2, 8).mean(1), 0, atol=1e-6)
    nd = LayerNormNd(5, affine=False)
    assert nd.normalized_shape == (5,) and list(nd._parameters) == ["gamma", "beta"] and nd.gamma is None
    assert LayerNorm is LayerNormNd and LayerNormNd([2, 2]).begin_norm_axis == -1


@pytest.mark.parametrize("shape", [[4], [3, 4]])
def test_layer_norm_matches_torch(shape):
    layer = LayerNormNd(shape, dtype=kfloat64)
    ref = torch.nn.LayerNorm(shape, dtype=torch.float64)
    _random_affine(layer, ref)
    _compare(layer, ref, rnd(2, 3, 4), [(layer.gamma, ref.weight), (layer.beta, ref.bias)])


def test_rmsnorm():
    layer = RMSNorm(8)
    assert repr(layer) == "RMSNorm((8,), eps=1e-05, affine=True)" and layer.gamma.shape == [8]
    shape = [2, 4]
    off = RMSNorm(shape, 1e-6, False)
    assert repr(off) == "RMSNorm([2, 4], eps=1e-06, affine=False)" and off.normalized_shape is shape
    assert repr(RMSNorm(4, 1)) == "RMSNorm((4,), eps=1.0, affine=True)" and RMSNorm(4, affine=None).affine is False

    class Mine(RMSNorm):
        pass

    assert repr(Mine(3)).startswith("Mine(")
    for bad in ("small", None):
        with pytest.raises(TypeError):
            RMSNorm(4, bad)
    layer = RMSNorm([2, 3], 1e-6, True, kfloat64)
    ref = torch.nn.RMSNorm([2, 3], 1e-6, dtype=torch.float64)
    with torch.no_grad():
        ref.weight.normal_()
    layer.gamma.init_from_tensor(QTensor(ref.weight.detach().numpy()))
    _compare(layer, ref, rnd(4, 2, 3), [(layer.gamma, ref.weight)])


# ---- batch and group norms --------------------------------------------------------------------------
@pytest.mark.parametrize("cls,tcls,shape", [(thornwick.BatchNorm1d, torch.nn.BatchNorm1d, (5, 3)),
                                            (thornwick.BatchNorm1d, torch.nn.BatchNorm1d, (5, 3, 4)),
                                            (thornwick.BatchNorm2d, torch.nn.BatchNorm2d, (4, 3, 2, 5))])
def test_batch_norm_matches_torch_in_both_modes(cls, tcls, shape):
    layer, ref = cls(3, momentum=0.2, dtype=kfloat64), tcls(3, momentum=0.2, dtype=torch.float64)
    _random_affine(layer, ref)
    layer.train()
    ref.train()
    _compare(layer, ref, rnd(*shape), [(layer.gamma, ref.weight), (layer.beta, ref.bias)])
    np.testing.assert_allclose(layer.global_mean.numpy(), ref.running_mean.numpy(), rtol=1e-12)
    np.testing.assert_allclose(layer.global_variance.numpy(), ref.running_var.numpy(), rtol=1e-12)
    layer.eval()
    ref.eval()
    layer.gamma.grad = None
    ref.weight.grad = ref.bias.grad = None
    layer.gamma.zero_grad()
    layer.beta.zero_grad()
    _compare(layer, ref, rnd(*shape) + 1, [])
    np.testing.assert_allclose(layer.global_mean.numpy(), ref.running_mean.numpy(), rtol=1e-12)


@pytest.mark.parametrize("backend", ["native", "torch"])
@pytest.mark.parametrize("cls,tcls,shape", [(thornwick.BatchNorm1d, torch.nn.BatchNorm1d, (5, 3)),
                                            (thornwick.BatchNorm2d, torch.nn.BatchNorm2d, (4, 3, 2, 5))])
def test_batch_norm_without_momentum_keeps_the_cumulative_average(cls, tcls, shape, backend, request):
    if backend == "torch":
        request.getfixturevalue("torch_backend")
    layer, ref = cls(3, momentum=None, dtype=kfloat64), tcls(3, momentum=None, dtype=torch.float64)
    layer.train()
    ref.train()
    for k in range(4):
        x = rnd(*shape) * (k + 1) + k
        np.testing.assert_allclose(layer(QTensor(x)).numpy(), ref(torch.tensor(x)).detach().numpy(), atol=1e-12)
    with pytest.raises(ValueError, match="more than 1 value per channel"):
        layer(QTensor(rnd(1, 3)))  # a refused pass is not counted
    assert layer.num_batches_tracked.item() == ref.num_batches_tracked.item() == 4
    np.testing.assert_allclose(layer.global_mean.numpy(), ref.running_mean.numpy(), rtol=1e-12)
    np.testing.assert_allclose(layer.global_variance.numpy(), ref.running_var.numpy(), rtol=1e-12)
    # the count goes with the statistics into a copy, which averages on from there
    again = cls(3, momentum=None, dtype=kfloat64)
    again.load_state_dict(layer.state_dict())
    again.train()
    x = rnd(*shape)
    again(QTensor(x))
    ref(torch.tensor(x))
    np.testing.assert_allclose(again.global_mean.numpy(), ref.running_mean.numpy(), rtol=1e-12)
    again.eval()
    ref.eval()
    x = rnd(*shape)
    np.testing.assert_allclose(again(QTensor(x)).numpy(), ref(torch.tensor(x)).detach().numpy(), atol=1e-12)
    assert again.num_batches_tracked.item() == 5 and layer.num_batches_tracked.item() == 4
    assert "num_batches_tracked" not in cls(3).state_dict()  # files of layers with a momentum are unchanged


def test_group_norm_matches_torch():
    layer, ref = fennimore.GroupNorm(2, 4, dtype=kfloat64), torch.nn.GroupNorm(2, 4, dtype=torch.float64)
    _random_affine(layer, ref)
    _compare(layer, ref, rnd(3, 4, 5), [(layer.gamma, ref.weight), (layer.beta, ref.bias)])


# (the layer in a dtype, an input's shape)
NORMS = {
    "BatchNorm1d": (lambda dtype: thornwick.BatchNorm1d(3, dtype=dtype), (5, 3)),
    "BatchNorm2d": (lambda dtype: thornwick.BatchNorm2d(3, dtype=dtype), (4, 3, 2, 2)),
    "LayerNorm1d": (lambda dtype: LayerNorm1d(3, dtype=dtype), (4, 3)),
    "LayerNorm2d": (lambda dtype: LayerNorm2d(12, dtype=dtype), (2, 3, 2, 2)),
    "LayerNormNd": (lambda dtype: LayerNormNd([2, 2], dtype=dtype), (2, 3, 2, 2)),
    "GroupNorm": (lambda dtype: fennimore.GroupNorm(1, 3, dtype=dtype), (2, 3, 4)),
    "RMSNorm": (lambda dtype: RMSNorm(3, dtype=dtype), (4, 3)),
}


def _values(t):
    """A tensor's values (a layer's QTensor, a torch tensor of the torch backend's layers) as NumPy."""
    if not isinstance(t, torch.Tensor) and isinstance(getattr(t, "data", None), torch.Tensor):
        t = t.data
    return t.detach().numpy() if isinstance(t, torch.Tensor) else t.numpy()


@pytest.mark.filterwarnings("ignore:Mismatch dtype between input and weight")  # torch's RMS road, unfused
@pytest.mark.parametrize("backend", ["native", "torch"])
@pytest.mark.parametrize("name", list(NORMS))
def test_a_normalisation_computes_an_input_of_another_dtype_in_that_dtype(name, backend, request):
    # the framework's convention for normalisations (where a dense or convolution layer refuses): a
    # float32 layer normalises a float64 input as a float64 layer of the same values does, its
    # parameters get float32 gradients and its running statistics move in float32
    if backend == "torch":
        request.getfixturevalue("torch_backend")
    make, shape = NORMS[name]
    narrow, wide = make(kfloat32), make(kfloat64)
    for k, (pn, pw) in enumerate(zip(narrow.parameters(), wide.parameters(), strict=True)):
        values = rnd(*[int(d) for d in pn.shape], k + 1).astype(np.float32)[..., 0]
        for p, v in ((pn, values), (pw, values.astype(np.float64))):
            if backend == "torch":
                with torch.no_grad():
                    p.data.copy_(torch.from_numpy(v))
            else:
                p.init_from_tensor(QTensor(v))
    x = rnd(*shape)
    y, want = narrow(QTensor(x)), wide(QTensor(x))
    assert _values(y).dtype == np.float64
    np.testing.assert_allclose(_values(y), _values(want), rtol=1e-13, atol=1e-13)
    w = rnd(*shape) + 1
    y.backward(QTensor(w))
    want.backward(QTensor(w))
    for pn, pw in zip(narrow.parameters(), wide.parameters(), strict=True):
        assert _values(pn).dtype == _values(pn.grad).dtype == np.float32
        np.testing.assert_allclose(_values(pn.grad), _values(pw.grad), rtol=1e-6, atol=1e-6)
    for (key, bn), (_, bw) in zip(narrow.named_buffers(), wide.named_buffers(), strict=True):
        if _values(bn).dtype == np.float32:
            np.testing.assert_array_equal(_values(bn), _values(bw).astype(np.float32), err_msg=key)


# ---- convolutions and pooling -------------------------------------------------------------------------
def _conv_pair(ours, ref):
    ours.weights.init_from_tensor(QTensor(ref.weight.detach().numpy()))
    if ref.bias is not None:
        ours.bias.init_from_tensor(QTensor(ref.bias.detach().numpy()))
    params = [(ours.weights, ref.weight)]
    if ref.bias is not None:
        params.append((ours.bias, ref.bias))
    return params


@pytest.mark.parametrize("make,make_ref,shape", [
    (lambda: conv.Conv2D(4, 6, (3, 2), (2, 1), (1, 0), True, (1, 2), 2, dtype=kfloat64),
     lambda: torch.nn.Conv2d(4, 6, (3, 2), (2, 1), (1, 0), (1, 2), 2, dtype=torch.float64), (2, 4, 7, 6)),
    (lambda: conv.Conv2D(3, 5, 3, padding="same", use_bias=False, dtype=kfloat64),
     lambda: torch.nn.Conv2d(3, 5, 3, padding="same", bias=False, dtype=torch.float64), (1, 3, 5, 5)),
    (lambda: conv.Conv1D(3, 4, 3, 2, 1, dtype=kfloat64),
     lambda: torch.nn.Conv1d(3, 4, 3, 2, 1, dtype=torch.float64), (2, 3, 9)),
    (lambda: conv.ConvT2D(4, 6, 3, 2, 1, out_padding=1, group=2, dtype=kfloat64),
     lambda: torch.nn.ConvTranspose2d(4, 6, 3, 2, 1, 1, 2, dtype=torch.float64), (2, 4, 3, 4)),
], ids=["conv2d", "conv2d_same", "conv1d", "convt2d"])
def test_convolutions_match_torch(make, make_ref, shape):
    ours, ref = make(), make_ref()
    _compare(ours, ref, rnd(*shape), _conv_pair(ours, ref))


def test_convolution_default_initialisation_bounds():
    c = conv.Conv2D(4, 8, 3)
    bound = 1 / math.sqrt(4 * 9)
    assert np.abs(c.weights.numpy()).max() <= bound and np.abs(c.bias.numpy()).max() <= bound
    assert c.weights.shape == [8, 4, 3, 3]


@pytest.mark.parametrize("layer,ref,shape", [
    (pooling.MaxPool2D(2, 2, 0), torch.nn.MaxPool2d(2, 2, 0), (2, 3, 6, 6)),
    (pooling.MaxPool1D(3, 2, 1), torch.nn.MaxPool1d(3, 2, 1), (2, 3, 9)),
    (pooling.AvgPool2D((2, 3), (1, 2), (1, 1)), torch.nn.AvgPool2d((2, 3), (1, 2), (1, 1)), (2, 3, 5, 7)),
    (pooling.AvgPool1D(2), torch.nn.AvgPool1d(2), (2, 3, 8)),
    (pooling.AvgPool2D((2, 2), (2, 2), "valid"), torch.nn.AvgPool2d(2, 2), (2, 3, 7, 8)),
    # "same": ceil(7 / 2) = 4 rows from 1 + 1 padded rows, ceil(8 / 2) = 4 columns from 0 + 1
    (pooling.AvgPool2D((3, 3), (2, 2), "same"),
     torch.nn.Sequential(torch.nn.ZeroPad2d((0, 1, 1, 1)), torch.nn.AvgPool2d(3, 2)), (2, 3, 7, 8)),
    (pooling.AvgPool2D(2, 1, "same"), torch.nn.Sequential(torch.nn.ZeroPad2d((0, 1, 0, 1)), torch.nn.AvgPool2d(2, 1)),
     (1, 2, 4, 5)),
])
def test_pooling_matches_torch(layer, ref, shape):
    _compare(layer, ref, rnd(*shape), [])


def test_average_pooling_padding_words():
    with pytest.raises(ValueError, match="padding must be 'valid', 'same' or integers"):
        pooling.AvgPool2D(2, 2, "full")(QTensor(rnd(1, 1, 4, 4)))


@pytest.mark.parametrize("layer,shape", [
    (pooling.MaxPool2D(2, 1, 2), (1, 2, 4, 4)),
    (pooling.AvgPool2D(2, 1, 2), (1, 2, 4, 4)),
    (pooling.AvgPool2D((3, 2), 1, (1, 2)), (1, 2, 4, 4)),  # only the width's padding is too wide
    (pooling.AvgPool2D(3, 1, 2), (2, 4, 4)),  # one unbatched sample
    (pooling.AvgPool1D(2, 1, 2), (1, 2, 6)),
])
def test_pooling_refuses_padding_beyond_half_the_kernel(layer, shape):
    # windows of padding alone would give outputs that no input value enters; torch refuses them too
    with pytest.raises(ValueError, match="padding must be at most half the kernel size"):
        layer(QTensor(rnd(*shape)))


@pytest.mark.parametrize("layer,ref", [
    (activation.ReLu(), torch.nn.ReLU()), (activation.Gelu(), torch.nn.GELU()),
    (activation.Softsign(), torch.nn.Softsign()), (activation.Softplus(), torch.nn.Softplus()),
    (activation.LeakyReLu(0.1), torch.nn.LeakyReLU(0.1)), (activation.ELU(0.5), torch.nn.ELU(0.5)),
])
def test_activations_match_torch(layer, ref):
    _compare(layer, ref, rnd(3, 7) * 2, [])


def test_embedding_and_pixel_shuffle_layers():
    emb, ref = embedding.Embedding(10, 3, dtype=kfloat64), torch.nn.Embedding(10, 3, dtype=torch.float64)
    emb.weights.init_from_tensor(QTensor(ref.weight.detach().numpy()))
    idx = np.array([[1, 9, 1], [0, 4, 2]])
    y = emb(QTensor(idx))
    yt = ref(torch.tensor(idx))
    np.testing.assert_allclose(y.numpy(), yt.detach().numpy())
    y.backward(QTensor(np.ones((2, 3, 3))))
    yt.sum().backward()
    np.testing.assert_allclose(emb.weights.grad.numpy(), ref.weight.grad.numpy())
    with pytest.raises(IndexError):
        emb(QTensor(np.array([10])))
    x = rnd(1, 8, 2, 3)
    up = embedding.Pixel_Shuffle(2)(QTensor(x))
    np.testing.assert_allclose(up.numpy(), torch.nn.functional.pixel_shuffle(torch.tensor(x), 2).numpy())
    back = embedding.Pixel_Unshuffle(2)(up)
    np.testing.assert_allclose(back.numpy(), x)
