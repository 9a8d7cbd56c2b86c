"""Scaled dot-product attention on torch tensors: the function `scaled_dot_product_attention`,
composed from torch primitives, and the layer `SDPA`, which takes the package's tensors and computes
with that function on the CPU and with torch's fused routine on every other device.

Masks: a `torch.bool` mask is a keep-mask (False positions get no weight); a mask of any other data
type is added to the scores. A mask broadcasts to the attention weights [..., L, S]. A query row whose
every score is masked (-inf) gets no weight at all: its output row is zero, and so are its gradients.
"""
import math

try:
    import torch
except Exception:
    from pytavlo.backends_mock import TorchMock

    torch = TorchMock()

from pytavlo.tensor import to_tensor
from pytavlo.transformer import SDPA as NSDPA
from pytavlo.nn.torch.module import TorchModule

__all__ = ["SDPA", "scaled_dot_product_attention"]


def scaled_dot_product_attention(query, key, value, attn_mask=None, dropout_p=0.0, is_causal=False, scale=None):
    """softmax(query @ key^T * scale + bias) @ value, with dropout of probability `dropout_p` on the
    weights (the layer passes 0 in evaluation mode).

    The bias is built out of place from the causal flag and the mask, so a mask of any shape that
    broadcasts to [..., L, S] is accepted and never written to; one that would enlarge the weights
    (and so the result) is refused. A row of scores that are all -inf gets zero weights, not the NaN
    of a softmax over nothing.
    """
    L, S = query.size(-2), key.size(-2)
    scale_factor = 1 / math.sqrt(query.size(-1)) if scale is None else scale
    scores = query @ key.transpose(-2, -1) * scale_factor
    if is_causal:
        if attn_mask is not None:
            raise ValueError("is_causal and attn_mask cannot both be given")
        keep = torch.ones(L, S, dtype=torch.bool, device=query.device).tril(diagonal=0)
        scores = scores.masked_fill(keep.logical_not(), float("-inf"))
    if attn_mask is not None:
        if torch.broadcast_shapes(scores.shape, attn_mask.shape) != scores.shape:
            raise ValueError(f"attn_mask of shape {list(attn_mask.shape)} does not broadcast to the attention "
                             f"weights of shape {list(scores.shape)}")
        if attn_mask.dtype == torch.bool:
            scores = scores.masked_fill(attn_mask.logical_not(), float("-inf"))
        else:
            scores = scores + attn_mask
    if is_causal or attn_mask is not None:
        # rows with nothing to attend to: finite scores for the softmax (whose backward would turn
        # the NaN of an all -inf row into NaN gradients everywhere), then zero weights
        dead = torch.isneginf(scores).all(dim=-1, keepdim=True)
        weights = torch.softmax(scores.masked_fill(dead, 0.0), dim=-1).masked_fill(dead, 0.0)
    else:
        weights = torch.softmax(scores, dim=-1)
    if dropout_p > 0.0:
        weights = torch.dropout(weights, dropout_p, True)
    return weights @ value


class SDPA(TorchModule, NSDPA):
    """Scaled dot-product attention for models under the torch backend.

    :param attn_mask: None, a boolean keep-mask or an additive mask (a package or torch tensor)
    :param dropout_p: dropout probability of the attention weights, applied in training mode only
    :param scale: the factor of the scores; None means 1 / sqrt(E)
    :param is_causal: query row i attends key columns 0 to i only (not together with a mask)

    Example::

        layer = SDPA(is_causal=True)
        out = layer(q, k, v)   # q [B, H, L, E], k [B, H, S, E], v [B, H, S, Ev] -> [B, H, L, Ev]
    """

    def __init__(self, attn_mask=None, dropout_p=0.0, scale=None, is_causal=False):
        TorchModule.__init__(self)
        NSDPA.__init__(self, attn_mask, dropout_p, scale, is_causal)

    def forward(self, query, key, value):
        from pytavlo.torch import unary_operators_preprocess

        query = unary_operators_preprocess(query)
        key = unary_operators_preprocess(key)
        value = unary_operators_preprocess(value)
        if query.device != key.device or value.device != key.device:
            raise ValueError("query, key, value device should be same")
        mask = None
        if self.attn_mask is not None:
            self.attn_mask = unary_operators_preprocess(self.attn_mask)
            mask = self.attn_mask
            if mask.device != query.device:
                mask = mask.to(query.device)
        dropout_p = self.dropout_p if self.training else 0.0
        if query.is_cpu:
            result = scaled_dot_product_attention(query, key, value, attn_mask=mask, dropout_p=dropout_p,
                                                  is_causal=self.is_causal, scale=self.scale)
        else:
            result = torch.nn.functional.scaled_dot_product_attention(query, key, value, attn_mask=mask,
                                                                      dropout_p=dropout_p, is_causal=self.is_causal,
                                                                      scale=self.scale)
        return to_tensor(result)
