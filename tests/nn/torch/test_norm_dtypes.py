"""Normalisations whose parameters and running statistics are only partly in the input's dtype: the
call computes in the input's dtype with every tensor of the layer, and the running statistics move
in their own dtype."""
import pytest
import torch
import torch.nn.functional as F

_g = torch.Generator().manual_seed(11)
X = (torch.randn(5, 4, 3, generator=_g, dtype=torch.float64) * 2 + 1)


def _group_norm():
    from pytavlo.nn.torch.fennimore import GroupNorm

    return GroupNorm(2, 4), lambda x, t: F.group_norm(x, 2, t["gamma"], t["beta"], 1e-5)


def _batch_norm_torch_package():
    from pytavlo.nn.torch.thornwick import BatchNormNd

    return BatchNormNd(4), _batch_norm_reference


def _batch_norm_torch_form():
    from pytavlo.nn.thornwick import BatchNorm1d

    return BatchNorm1d(4).train(), _batch_norm_reference


def _layer_norm_torch_form():
    from pytavlo.nn.ambervale import LayerNormNd

    return LayerNormNd([3]), lambda x, t: F.layer_norm(x, [3], t["gamma"], t["beta"], 1e-5)


def _batch_norm_reference(x, t):
    return F.batch_norm(x, t["global_mean"], t["global_variance"], t["gamma"], t["beta"], True, 0.1, 1e-5)


# (layer, the tensors of the layer put in the input's dtype float64; the others stay float32)
CASES = [
    (_group_norm, ("gamma",)),
    (_group_norm, ("beta",)),
    (_batch_norm_torch_package, ("gamma", "beta")),
    (_batch_norm_torch_package, ("global_mean", "global_variance")),
    (_batch_norm_torch_form, ("gamma", "beta")),
    (_batch_norm_torch_form, ("global_mean", "global_variance")),
    (_layer_norm_torch_form, ("gamma",)),
]


@pytest.mark.parametrize("make,in_input_dtype", CASES)
def test_partly_mixed_dtypes_compute_with_every_tensor(torch_backend, make, in_input_dtype):
    from pytavlo.tensor import QTensor

    layer, reference = make()
    params = dict(layer.named_parameters())
    tensors = {**params, **dict(layer.named_buffers())}
    with torch.no_grad():
        for i, name in enumerate(("gamma", "beta", "global_mean", "global_variance")):
            if name in tensors:
                t = tensors[name]
                t.data = (torch.arange(t.numel(), dtype=torch.float32) * 0.5 + 1.5 + i).reshape(t.shape)
                if name in in_input_dtype:
                    t.data = t.data.double()
    kept = {name: t.dtype for name, t in tensors.items()}
    expected = {name: t.detach().double().clone().requires_grad_(t.requires_grad) for name, t in tensors.items()
                if t.is_floating_point()}
    want = reference(X, expected)  # moves the float64 copies of the running statistics
    got = layer(QTensor(X)).data
    assert got.dtype == torch.float64
    torch.testing.assert_close(got, want)
    upstream = torch.linspace(-1, 2, X.numel(), dtype=torch.float64).reshape(X.shape)
    (got * upstream).sum().backward()
    (want * upstream).sum().backward()
    for name, t in tensors.items():
        assert t.dtype == kept[name]
        if name.startswith("global_"):
            torch.testing.assert_close(t.double(), expected[name], rtol=1e-6, atol=1e-6)
        elif name in params:  # each parameter gets its gradient, in its own dtype
            assert t.grad is not None and t.grad.dtype == t.dtype
            torch.testing.assert_close(t.grad.double(), expected[name].grad, rtol=1e-5, atol=1e-5)
