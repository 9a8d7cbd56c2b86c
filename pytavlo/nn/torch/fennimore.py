"""Group normalisation for models under the torch backend.

The channels are split into `num_groups` groups of consecutive channels; every sample's group is
normalised with its own mean and biased variance over the group's channels and all further
dimensions, then scaled by `gamma` and shifted by `beta` per channel. Training and evaluation
compute alike.
"""
from pytavlo.nn.torch.module import TorchModule

try:
    import torch
except Exception:
    from pytavlo.backends_mock import TorchMock

    torch = TorchMock()

from pytavlo import tensor
from pytavlo._typecheck import typechecked
from pytavlo.nn.fennimore import GroupNorm as _GroupNorm
from pytavlo.torch._native_answers import CAUGHT, answer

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
        from pytavlo.torch import unary_operators_preprocess

        a = unary_operators_preprocess(x)
        try:
            return tensor.to_tensor(torch.nn.functional.group_norm(a, self.num_groups, self.gamma, self.beta,
                                                                   self.epsilon))
        except CAUGHT as e:  # a mistake gets the answer of the native layer
            answer(e, "gn_forward", (self, x))
            raise
