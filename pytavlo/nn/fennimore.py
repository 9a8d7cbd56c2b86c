"""Group normalisation on the native backend: channels split into `num_groups` groups, each
sample's group normalised together, then a per-channel scale and shift. An input of another
floating-point dtype than the layer's parameters is normalised in its own dtype (the result in it too),
on both backends."""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.device import DEV_CPU
from pytavlo.nn.module import Module
from pytavlo.nn.parameter import Parameter
from pytavlo.utils.initializer import ones, zeros

__all__ = ["GroupNorm"]


class GroupNorm(Module):
    def __init__(self, num_groups, num_channels, epsilon=1e-5, affine=True, dtype=None, name=""):
        super().__init__()
        if num_channels % num_groups:
            raise ValueError("num_channels must be divisible by num_groups")
        self.backend = DEV_CPU
        self.num_groups = num_groups
        self.num_channels = num_channels
        self.epsilon = epsilon
        self.affine = bool(affine)
        if self.affine:
            self.gamma = Parameter(shape=(num_channels,), initializer=ones, device=DEV_CPU, dtype=dtype)
            self.beta = Parameter(shape=(num_channels,), initializer=zeros, device=DEV_CPU, dtype=dtype)
        else:
            self.register_parameter("gamma", None)
            self.register_parameter("beta", None)

    def forward(self, x):
        return global_backend.gn_forward(self, x)
