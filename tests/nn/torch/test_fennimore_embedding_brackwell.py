import pytest
import torch
import torch.nn.functional as F

from pytavlo.nn.torch.brackwell import Pixel_Shuffle, Pixel_Unshuffle
from pytavlo.nn.torch.embedding import Embedding
from pytavlo.nn.torch.fennimore import GroupNorm

_g = torch.Generator().manual_seed(5)
X = torch.randn(3, 6, 4, 2, generator=_g) * 3 + 1


@pytest.mark.parametrize("groups", [1, 3, 6])
@pytest.mark.parametrize("affine", [True, False])
def test_group_norm_matches_torch(torch_backend, groups, affine):
    from pytavlo.tensor import QTensor

    ours = GroupNorm(groups, 6, affine=affine)
    ref = torch.nn.GroupNorm(groups, 6, affine=affine)
    if affine:
        with torch.no_grad():
            for p, q in ((ours.gamma, ref.weight), (ours.beta, ref.bias)):
                v = torch.randn(6, generator=_g)
                p.copy_(v)
                q.copy_(v)
    xo, xr = X.clone().requires_grad_(), X.clone().requires_grad_()
    yo = ours(QTensor(xo)).data
    torch.testing.assert_close(yo, ref(xr), rtol=1e-5, atol=1e-5)
    (yo ** 2 * torch.arange(48.).reshape(6, 4, 2)).sum().backward()
    (ref(xr) ** 2 * torch.arange(48.).reshape(6, 4, 2)).sum().backward()
    torch.testing.assert_close(xo.grad, xr.grad, rtol=1e-4, atol=1e-4)
    if affine:
        torch.testing.assert_close(ours.gamma.grad, ref.weight.grad, rtol=1e-4, atol=1e-4)
    ours.eval()
    torch.testing.assert_close(ours(QTensor(X)).data, yo.detach())


def test_group_norm_arguments(torch_backend):
    layer = GroupNorm(2.0, 4)
    assert layer.num_groups == 2 and [n for n, _ in layer.named_parameters()] == ["gamma", "beta"]
    assert layer.training and layer.train_mode
    with pytest.raises(TypeError, match="Argument 'num_groups'"):
        GroupNorm("2", 4)


def test_embedding_rows_and_summed_gradient(torch_backend):
    from pytavlo.tensor import QTensor

    layer = Embedding(5, 3)
    idx = torch.tensor([[1, 4, 1], [0, 1, 4]])
    out = layer(QTensor(idx))
    assert out.shape == [2, 3, 3]
    torch.testing.assert_close(out.data, F.embedding(idx, layer.weights))
    torch.testing.assert_close(out.data[0, 0], out.data[0, 2])
    upstream = torch.randn(2, 3, 3, generator=_g)
    (out.data * upstream).sum().backward()
    ref = torch.nn.Embedding(5, 3)
    with torch.no_grad():
        ref.weight.copy_(layer.weights)
    (ref(idx) * upstream).sum().backward()
    torch.testing.assert_close(layer.weights.grad, ref.weight.grad)
    torch.testing.assert_close(layer.weights.grad[1], upstream[0, 0] + upstream[0, 2] + upstream[1, 1])
    assert layer(QTensor(torch.tensor(4))).shape == [3]
    with pytest.raises(IndexError):
        layer(QTensor(torch.tensor([5])))


def test_embedding_initializer_called_with_shape_and_dtype(torch_backend):
    from pytavlo.dtype import kfloat64

    calls = []

    def init(shape, dtype):
        calls.append((tuple(shape), dtype))
        return torch.zeros(tuple(shape), dtype=torch.float64)

    layer = Embedding(4.0, 2, init, kfloat64)
    assert calls == [((4, 2), kfloat64)] and layer.weights.dtype == torch.float64
    with pytest.raises(TypeError, match="Argument 'embedding_dim'"):
        Embedding(4, "2")


@pytest.mark.parametrize("r", [1, 2, 3])
def test_pixel_shuffle_round_trip_matches_torch(torch_backend, r):
    from pytavlo.tensor import QTensor

    x = torch.randn(2, 2 * r * r, 3, 4, generator=_g)
    up = Pixel_Shuffle(r)(QTensor(x))
    torch.testing.assert_close(up.data, torch.nn.PixelShuffle(r)(x))
    down = Pixel_Unshuffle(r)(up)
    torch.testing.assert_close(down.data, torch.nn.PixelUnshuffle(r)(up.data))
    assert torch.equal(down.data, x)


def test_pixel_shuffle_of_torch_tensors_keeps_the_graph(torch_backend):
    x = torch.randn(1, 8, 2, 3, generator=_g, requires_grad=True)
    down = Pixel_Unshuffle(2)(Pixel_Shuffle(2)(x))
    down.data.sum().backward()
    torch.testing.assert_close(x.grad, torch.ones_like(x))


def test_pixel_shuffle_arguments(torch_backend):
    from pytavlo.tensor import QTensor

    assert Pixel_Shuffle(2.9).upscale_factors == 2 and Pixel_Unshuffle(2).downscale_factors == 2
    assert Pixel_Shuffle(2)(QTensor(torch.zeros(1, 8, 3, 3))).shape == [1, 2, 6, 6]
    for bad in ({"upscale_factors": "2"}, {"upscale_factors": 2, "name": None}):
        with pytest.raises(TypeError):
            Pixel_Shuffle(**bad)
    zero = Pixel_Shuffle(0)
    with pytest.raises(ValueError, match="upscale factor must be positive"):  # the native layer's answer
        zero(QTensor(torch.zeros(1, 8, 3, 3)))
