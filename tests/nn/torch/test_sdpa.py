import numpy as np
import pytest
import torch
import torch.nn.functional as F

from pytavlo.nn.torch.sdpa import SDPA, scaled_dot_product_attention

_g = torch.Generator().manual_seed(0)
Q = torch.randn(2, 3, 4, 8, generator=_g)
K = torch.randn(2, 3, 5, 8, generator=_g)
V = torch.randn(2, 3, 5, 6, generator=_g)
BOOL = torch.rand(4, 5, generator=_g) > 0.3
BOOL[:, 0] = True  # every row keeps one column
ADD = torch.randn(4, 5, generator=_g)


@pytest.mark.parametrize("kwargs", [
    {},
    {"attn_mask": BOOL},
    {"attn_mask": ADD},
    {"attn_mask": ADD.expand(2, 1, 4, 5)},  # a [B, 1, L, S] mask broadcasts over the heads
    {"attn_mask": BOOL.expand(2, 3, 4, 5)},
    {"is_causal": True},
    {"scale": 1.0},
    {"scale": 0.0},
], ids=["none", "bool", "additive", "additive-B1LS", "bool-BHLS", "causal", "scale1", "scale0"])
def test_function_matches_torch(kwargs):
    ours = scaled_dot_product_attention(Q, K, V, **kwargs)
    ref = F.scaled_dot_product_attention(Q, K, V, **kwargs)
    torch.testing.assert_close(ours, ref, rtol=1e-5, atol=1e-6)


def test_function_leaves_mask_alone_and_reads_integer_masks_as_additive():
    mask = ADD.clone()
    scaled_dot_product_attention(Q, K, V, attn_mask=mask)
    assert torch.equal(mask, ADD)
    ints = (torch.rand(4, 5, generator=_g) > 0.5).to(torch.int64)
    torch.testing.assert_close(scaled_dot_product_attention(Q, K, V, attn_mask=ints),
                               F.scaled_dot_product_attention(Q, K, V, attn_mask=ints.float()))


_DEAD_ROW = torch.tensor([[True, False, True, False, True], [False] * 5, [True] * 5, [False] * 5])
_DEAD_ADD = torch.zeros(4, 5).masked_fill(~_DEAD_ROW, float("-inf"))


@pytest.mark.parametrize("mask", [_DEAD_ROW, _DEAD_ADD, _DEAD_ROW.expand(2, 3, 4, 5)],
                         ids=["bool", "additive", "bool-BHLS"])
def test_rows_with_nothing_to_attend_to_get_zero_weights_and_finite_gradients(mask):
    # padded query rows: torch gives them zero output and zero gradients; a plain softmax gives NaN
    # there, and through its backward NaN in the gradient of every value (with an additive mask also in
    # that of every key and of the row's query)
    q, k, v = (t.clone().requires_grad_() for t in (Q, K, V))
    qt, kt, vt = (t.clone().requires_grad_() for t in (Q, K, V))
    out = scaled_dot_product_attention(q, k, v, attn_mask=mask)
    ref = F.scaled_dot_product_attention(qt, kt, vt, attn_mask=mask)
    torch.testing.assert_close(out, ref, rtol=1e-5, atol=1e-6)
    assert torch.equal(out[:, :, [1, 3]], torch.zeros(2, 3, 2, 6))
    w = torch.randn(out.shape, generator=torch.Generator().manual_seed(3))
    (out * w).sum().backward()
    (ref * w).sum().backward()
    for ours, theirs in ((q, qt), (k, kt), (v, vt)):
        torch.testing.assert_close(ours.grad, theirs.grad, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("mask,batch", [(torch.zeros(3, 2, 3, 4, 5), 2), (torch.ones(2, 3, 4, 5, dtype=torch.bool), 1)],
                         ids=["additive-more-dims", "bool-larger-batch"])
def test_a_mask_that_would_enlarge_the_result_is_refused(mask, batch):
    # broadcast together, the weights and so the output would take the mask's leading sizes
    q, k, v = Q[:batch], K[:batch], V[:batch]
    with pytest.raises(RuntimeError):
        F.scaled_dot_product_attention(q, k, v, attn_mask=mask)
    with pytest.raises(ValueError, match="does not broadcast to the attention weights"):
        scaled_dot_product_attention(q, k, v, attn_mask=mask)


def test_causal_weights_and_default_scale():
    q, k = torch.randn(1, 2, 4, generator=_g), torch.randn(1, 3, 4, generator=_g)
    eye = torch.eye(3).unsqueeze(0)  # value = identity: the output rows are the attention weights
    w = scaled_dot_product_attention(q, k, eye, is_causal=True)
    assert w[0, 0, 1] == 0 and w[0, 0, 2] == 0 and w[0, 1, 2] == 0
    torch.testing.assert_close(w.sum(-1), torch.ones(1, 2))
    plain = torch.softmax(q @ k.transpose(-2, -1) * 0.5, -1)  # 1 / sqrt(4)
    torch.testing.assert_close(scaled_dot_product_attention(q, k, eye), plain)
    with pytest.raises(ValueError):
        scaled_dot_product_attention(q, k, eye, attn_mask=torch.ones(2, 3, dtype=torch.bool), is_causal=True)


def test_layer_on_package_tensors(torch_backend):
    from pytavlo.tensor import QTensor

    q = QTensor(Q.clone().requires_grad_())
    layer = SDPA()  # no mask: the default
    out = layer(q, QTensor(K), QTensor(V))
    assert isinstance(out, QTensor)
    torch.testing.assert_close(out.data, F.scaled_dot_product_attention(Q, K, V))
    out.data.sum().backward()
    assert q.data.grad is not None

    masked = SDPA(attn_mask=QTensor(ADD.numpy()))
    first = masked(QTensor(Q), QTensor(K), QTensor(V)).data
    again = masked(QTensor(Q), QTensor(K), QTensor(V)).data  # the stored mask, converted, converts to itself
    torch.testing.assert_close(first, F.scaled_dot_product_attention(Q, K, V, attn_mask=ADD))
    assert torch.equal(first, again)
    assert isinstance(masked.attn_mask, torch.Tensor)


def test_layer_dropout_only_in_training(torch_backend):
    from pytavlo.tensor import QTensor

    layer = SDPA(dropout_p=0.5)
    args = (QTensor(Q), QTensor(K), QTensor(V))
    torch.manual_seed(1)
    a, b = layer(*args).data, layer(*args).data
    assert not torch.equal(a, b)
    layer.eval()
    np.testing.assert_allclose(layer(*args).data.numpy(), F.scaled_dot_product_attention(Q, K, V).numpy(),
                               rtol=1e-5, atol=1e-6)


def test_layer_refuses_inputs_on_different_devices(torch_backend):
    with pytest.raises(ValueError, match="query, key, value device should be same"):
        SDPA()(Q, K, torch.empty(2, 3, 5, 6, device="meta"))
