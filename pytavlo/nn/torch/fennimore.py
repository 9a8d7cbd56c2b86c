"""Group normalisation for models under the torch backend.

The channels are split into `num_groups` groups of consecutive channels; every sample's group is
normalised with its own mean and biased variance over the group's channels and all further
dimensions, then scaled by `gamma` and shifted by `beta` per channel. Training and evaluation
compute alike.
"""
from pytavlo.nn.torch.module import TorchModule

try:
    import torch  # noqa: F401 - every layer module of the tree holds torch, or its stand-in without torch
except Exception:
    from pytavlo.backends_mock import TorchMock

    torch = TorchMock()

from pytavlo._typecheck import typechecked
from pytavlo.nn.fennimore import GroupNorm as _GroupNorm

__all__ = ["GroupNorm"]


class GroupNorm(TorchModule, _GroupNorm):
    """Group normalisation of inputs [N, C, ...].

    :param num_groups: the number of channel groups (dividing `num_channels`)
    :param num_channels: the number of channels C
    :param epsilon: added to the variance, 1e-5 by default
    :param affine: whether per-channel `gamma` and `beta` exist and are learned
    :param dtype: data type of the parameters, the default data type when None
    :param name: the module's name
    """

    @typechecked
    def __init__(self, num_groups: int, num_channels: int, epsilon: float = 1e-5, affine: bool = True, dtype=None,
                 name: str = ""):
        TorchModule.__init__(self, name)
        _GroupNorm.__init__(self, num_groups, num_channels, epsilon, affine, dtype, name)
        TorchModule.train(self, True)  # the native base starts out of training mode

    def forward(self, x):
        # the backend's group norm, as the package layer runs it: an input of another dtype than the
        # parameters computes in its own, and a mistake gets the native layer's answer
        return _GroupNorm.forward(self, x)
