"""Folding batch normalisations into the layers before them."""
import numpy as np
import pytest

from pytavlo.dtype import kfloat32, kfloat64
from pytavlo.nn import Sequential
from pytavlo.nn.activation import ReLu
from pytavlo.nn.conv import Conv1D, Conv2D
from pytavlo.nn.fuse import fuse_module
from pytavlo.nn.linear import Linear
from pytavlo.nn.thornwick import BatchNorm1d, BatchNorm2d
from pytavlo.tensor import QTensor


def _trained_bn(bn, seed):
    rng = np.random.default_rng(seed)
    c = bn.channel_num
    for name, vals in (("global_mean", rng.standard_normal(c)), ("global_variance", rng.uniform(0.5, 2, c))):
        bn._buffers[name] = QTensor(vals)
    if bn.affine:
        bn.gamma.init_from_tensor(QTensor(rng.standard_normal(c)))
        bn.beta.init_from_tensor(QTensor(rng.standard_normal(c)))
    return bn


def _kinds(model):
    return [(n, type(m).__name__) for n, m in model._modules.items()]


@pytest.mark.parametrize("make,shape", [
    (lambda: Sequential(Linear(5, 4, dtype=kfloat64), _trained_bn(BatchNorm1d(4, dtype=kfloat64), 1)), (3, 5)),
    (lambda: Sequential(Linear(5, 4, use_bias=False, dtype=kfloat64), _trained_bn(BatchNorm1d(4, dtype=kfloat64), 2)),
     (3, 5)),
    (lambda: Sequential(Conv2D(3, 4, 3, padding=(1, 1), stride=(2, 2), dtype=kfloat64),
                        _trained_bn(BatchNorm2d(4, dtype=kfloat64), 3)), (2, 3, 6, 5)),
    (lambda: Sequential(Conv1D(3, 4, 3, padding=1, use_bias=False, dtype=kfloat64),
                        _trained_bn(BatchNorm1d(4, dtype=kfloat64), 4)), (2, 3, 7)),
    (lambda: Sequential(Linear(5, 4, dtype=kfloat64), _trained_bn(BatchNorm1d(4, affine=False, dtype=kfloat64), 5)),
     (3, 5)),
    (lambda: Sequential(Conv2D(3, 4, 3, dtype=kfloat64), _trained_bn(BatchNorm2d(4, affine=False, dtype=kfloat64), 6)),
     (2, 3, 5, 5)),
    # a normalisation after an activation stays, and the one of the pair after it is folded
    (lambda: Sequential(Linear(5, 4, dtype=kfloat64), ReLu(), _trained_bn(BatchNorm1d(4, dtype=kfloat64), 7),
                        Linear(4, 4, dtype=kfloat64), _trained_bn(BatchNorm1d(4, dtype=kfloat64), 8)), (3, 5)),
    # a normalisation after a convolution that follows a dense layer belongs to the convolution
    (lambda: Sequential(Linear(5, 5, dtype=kfloat64), Conv1D(3, 4, 1, dtype=kfloat64),
                        _trained_bn(BatchNorm1d(4, dtype=kfloat64), 9)), (2, 3, 5)),
    (lambda: Sequential(Conv2D(4, 6, 3, padding=(2, 2), dilation_rate=(2, 2), group=2, dtype=kfloat64),
                        _trained_bn(BatchNorm2d(6, affine=False, dtype=kfloat64), 6)), (2, 4, 7, 7)),
], ids=["linear", "linear_nobias", "conv2d_padded_strided", "conv1d_nobias", "linear_no_affine", "conv2d_no_affine",
        "activation_between", "dense_then_conv", "conv2d_grouped_no_affine"])
def test_fused_model_computes_the_same(make, shape):
    model = make()
    model.eval()
    x = QTensor(np.random.default_rng(0).standard_normal(shape))
    before = model(x).numpy()
    assert fuse_module(model) is None
    kinds = _kinds(model)
    assert kinds[-1][1] == "Identity" and kinds[-2][1] in ("Linear", "Conv2D", "Conv1D")
    np.testing.assert_allclose(model(x).numpy(), before, rtol=1e-10, atol=1e-12)


def test_pairing_rules():
    model = Sequential(Linear(4, 4), Conv1D(4, 4, 1), BatchNorm1d(4))
    model.eval()
    dense, conv = model._modules["0"], model._modules["1"]
    fuse_module(model)
    # the normalisation goes into the convolution just before it
    assert _kinds(model) == [("0", "Linear"), ("1", "Conv1D"), ("2", "Identity")]
    assert model._modules["0"] is dense and model._modules["1"] is not conv
    model = Sequential(Linear(4, 4), ReLu(), BatchNorm1d(4), BatchNorm1d(4))
    model.eval()
    fuse_module(model)
    # pairs are neighbours only: nothing to fold across the activation, nor into a normalisation
    assert _kinds(model) == [("0", "Linear"), ("1", "ReLu"), ("2", "BatchNorm1d"), ("3", "BatchNorm1d")]
    model = Sequential(Conv2D(2, 4, 1), BatchNorm1d(4))
    fuse_module(model)
    assert _kinds(model) == [("0", "Conv2D"), ("1", "BatchNorm1d")]
    inner = Sequential(Conv2D(2, 4, 1), BatchNorm2d(4))
    outer = Sequential(Linear(2, 2), inner)
    outer.eval()
    fuse_module(outer)
    assert _kinds(inner)[1][1] == "Identity"
    fuse_module(Sequential())


def test_refusals():
    model = Sequential(Linear(4, 8), BatchNorm1d(4))
    model.eval()
    with pytest.raises(AssertionError, match="To fuse, linear.output_channels == bn.channel_num"):
        fuse_module(model)
    mixed = Sequential(Linear(4, 4), BatchNorm1d(4))
    mixed.eval()
    mixed._modules["0"].train()
    with pytest.raises(AssertionError, match="Linear and BN both must be in the same mode"):
        fuse_module(mixed)
    training = Sequential(Linear(4, 4), BatchNorm1d(4))
    training.train()
    with pytest.raises(ValueError, match="evaluation mode"):
        fuse_module(training)
    assert _kinds(training)[1][1] == "BatchNorm1d"


def test_fused_linear_keeps_the_statistics_dtype():
    model = Sequential(Linear(3, 2, use_bias=False, dtype=kfloat64), BatchNorm1d(2, dtype=kfloat64))
    model.eval()
    fuse_module(model)
    fused = model._modules["0"]
    assert fused.weights.dtype == kfloat64 and fused.bias.dtype == kfloat64


@pytest.mark.parametrize("layer_dtype,stats_dtype", [(kfloat32, kfloat64), (kfloat64, kfloat32)])
@pytest.mark.parametrize("make,shape", [
    (lambda dt, st: Sequential(Linear(5, 4, dtype=dt), _trained_bn(BatchNorm1d(4, dtype=st), 7)), (3, 5)),
    (lambda dt, st: Sequential(Conv2D(3, 4, 3, dtype=dt), _trained_bn(BatchNorm2d(4, dtype=st), 8)), (2, 3, 5, 5)),
], ids=["linear", "conv2d"])
def test_fused_layer_takes_the_inputs_of_the_unfused_pair(make, shape, layer_dtype, stats_dtype):
    """Statistics of another dtype than the layer: the fused layer keeps the layer's dtype, so it takes
    the inputs the pair took and answers in the same dtype."""
    model = make(layer_dtype, stats_dtype)
    for name in ("global_mean", "global_variance"):
        model._modules["1"]._buffers[name] = model._modules["1"]._buffers[name].astype(stats_dtype)
    model.eval()
    x = QTensor(np.random.default_rng(1).standard_normal(shape), dtype=layer_dtype)
    before = model(x)
    fuse_module(model)
    after = model(x)
    assert model._modules["0"].weights.dtype == layer_dtype and after.dtype == before.dtype
    np.testing.assert_allclose(after.numpy(), before.numpy(), rtol=2e-5, atol=2e-6)
