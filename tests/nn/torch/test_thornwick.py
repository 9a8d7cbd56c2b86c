import pytest
import torch

from pytavlo.nn.torch.thornwick import BatchNorm1d, BatchNorm2d, BatchNormNd

_g = torch.Generator().manual_seed(2)
BATCHES = {1: [torch.randn(6, 3, generator=_g) * 2 + 1 for _ in range(3)],
           2: [torch.randn(4, 3, 5, 5, generator=_g) - 0.5 for _ in range(3)]}


def _reference(rank, **kw):
    return (torch.nn.BatchNorm1d if rank == 1 else torch.nn.BatchNorm2d)(3, **kw)


@pytest.mark.parametrize("rank", [1, 2])
@pytest.mark.parametrize("momentum", [0.1, 0.3, None])
@pytest.mark.parametrize("affine", [True, False])
def test_training_steps_then_eval_match_torch(torch_backend, rank, momentum, affine):
    from pytavlo.tensor import QTensor

    ours = BatchNormNd(3, momentum=0.1 if momentum is None else momentum, affine=affine)
    ours.momentum = momentum  # None is refused by the constructor, handled by the forward
    ref = _reference(rank, momentum=momentum, affine=affine)
    for x in BATCHES[rank]:
        xo, xr = x.clone().requires_grad_(), x.clone().requires_grad_()
        yo, yr = ours(QTensor(xo)), ref(xr)
        torch.testing.assert_close(yo.data, yr, rtol=1e-5, atol=1e-5)
        (yo.data ** 3).sum().backward()
        (yr ** 3).sum().backward()
        torch.testing.assert_close(xo.grad, xr.grad, rtol=1e-4, atol=1e-4)
        if affine:
            torch.testing.assert_close(ours.gamma.grad, ref.weight.grad, rtol=1e-4, atol=1e-4)
            torch.testing.assert_close(ours.beta.grad, ref.bias.grad, rtol=1e-4, atol=1e-4)
            ours.gamma.grad = ours.beta.grad = ref.weight.grad = ref.bias.grad = None
    torch.testing.assert_close(ours.global_mean, ref.running_mean)
    torch.testing.assert_close(ours.global_variance, ref.running_var)
    assert int(ours.num_batches_tracked) == int(ref.num_batches_tracked) == 3
    ours.eval()
    ref.eval()
    x = BATCHES[rank][0] * 0.5
    torch.testing.assert_close(ours(QTensor(x)).data, ref(x), rtol=1e-5, atol=1e-5)
    assert int(ours.num_batches_tracked) == 3
    if not affine:
        assert ours.gamma is None and ours.beta is None


def test_first_step_moves_the_buffers_by_the_momentum(torch_backend):
    from pytavlo.tensor import QTensor

    x = BATCHES[1][0]
    layer = BatchNorm1d(3)
    layer(QTensor(x))
    torch.testing.assert_close(layer.global_mean, 0.1 * x.mean(0))
    torch.testing.assert_close(layer.global_variance, 0.9 + 0.1 * x.var(0, unbiased=True))


def test_failed_pass_is_not_counted(torch_backend):
    from pytavlo.tensor import QTensor

    layer = BatchNorm1d(3)
    with pytest.raises(ValueError, match="must have 5 elements"):  # 5 channels, not 3: the native layer's answer
        layer(QTensor(torch.randn(4, 5)))
    assert int(layer.num_batches_tracked) == 0
    layer.momentum = None
    x = BATCHES[1][1]
    layer(QTensor(x))  # the first counted pass: the factor is 1
    torch.testing.assert_close(layer.global_mean, x.mean(0))


def test_eval_without_buffers_and_untracked_counts(torch_backend):
    from pytavlo.tensor import QTensor

    x = BATCHES[2][0]
    layer = BatchNorm2d(3)
    layer.eval()
    layer.global_mean = None
    layer.global_variance = None
    torch.testing.assert_close(layer(QTensor(x)).data, torch.nn.functional.batch_norm(x, None, None, training=True))
    counted = BatchNorm2d(3)
    counted.num_batches_tracked = None
    counted(QTensor(x))
    torch.testing.assert_close(counted.global_mean, 0.1 * x.mean((0, 2, 3)))


def test_constructor_arguments(torch_backend):
    assert BatchNorm1d is BatchNorm2d is BatchNormNd
    layer = BatchNormNd(4.0, affine=0)
    assert layer.channel_num == 4 and layer.affine is False and layer.train_mode
    assert [n for n, _ in BatchNormNd(2).named_parameters()] == ["beta", "gamma"]
    with pytest.raises(TypeError, match="Argument 'channel_num' has incorrect type"):
        BatchNormNd("4")
    with pytest.raises(TypeError, match="Argument 'momentum'"):
        BatchNormNd(4, None)
    with pytest.raises(TypeError, match="Argument 'name'"):
        BatchNormNd(4, name=None)
