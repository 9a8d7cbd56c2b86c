"""Transformer layers: the classic layers, and the configuration of scaled dot-product attention.

`SDPA` holds the settings of one attention call (the mask, the dropout probability, the scale and
the causal flag); the torch backend's layer `pytavlo.nn.torch.sdpa.SDPA` computes with them.
"""
from pytavlo._typecheck import typechecked
from pytavlo.nn.module import Module

__all__ = ["SDPA"]


class SDPA(Module):
    """Settings of scaled dot-product attention.

    :param attn_mask: None, a boolean keep-mask (True: may attend) or an additive mask
    :param dropout_p: dropout probability of the attention weights, 0.0 by default
    :param scale: the factor of the scores; None means 1 / sqrt(E), E the query's last size
    :param is_causal: query row i attends key columns 0 to i only
    """

    @typechecked
    def __init__(self, attn_mask=None, dropout_p: float = 0.0, scale=None, is_causal: bool = False):
        if "_parameters" not in self.__dict__:  # a torch-backed subclass has set up its registries
            Module.__init__(self)
        self.attn_mask = attn_mask
        self.dropout_p = dropout_p
        self.scale = scale
        self.is_causal = is_causal
