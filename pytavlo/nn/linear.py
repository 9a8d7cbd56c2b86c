"""The fully connected layer `Linear` and the pass-through `Identity`."""
import math

from pytavlo import _core
from pytavlo._typecheck import typechecked
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.device import DEV_CPU
from pytavlo.nn.module import Module
from pytavlo.nn.parameter import Parameter
from pytavlo.utils.initializer import _calculate_fan_in_and_fan_out, he_uniform_for_linear as he_uniform, zeros

__all__ = ["Linear", "Torch_Linear", "Identity"]


class Linear(Module):
    """Fully connected layer: y = x W^T + b.

    The weight W has shape [output_channels, input_channels] and the bias b shape [output_channels].
    By default W is drawn uniformly within +-1/sqrt(output_channels) (the fan is taken from the
    output size) and b within +-1/sqrt(input_channels).

    Called on x of shape [..., input_channels] (the dtype of the weight, the default data type
    unless `dtype` is given), it returns y of shape [..., output_channels]. A last axis of another
    size raises ValueError, an input of another dtype TypeError.

    Example:

    >>> import numpy as np
    >>> from pytavlo.nn import Linear
    >>> from pytavlo.tensor import QTensor
    >>> from pytavlo.utils.initializer import ones, zeros
    >>> layer = Linear(3, 2, weight_initializer=ones, bias_initializer=zeros)
    >>> layer.weights.shape
    [2, 3]
    >>> layer(QTensor(np.ones((4, 3), dtype=np.float32))).shape
    [4, 2]
    """

    @typechecked
    def __init__(self, input_channels: int, output_channels: int, weight_initializer=None, bias_initializer=None,
                 use_bias=True, dtype=None, name: str = ""):
        super().__init__()
        self.backend = DEV_CPU
        self.use_bias = bool(use_bias)
        self.output_channels = output_channels
        self.input_channels = input_channels
        self.weights = Parameter(shape=(output_channels, input_channels),
                                 initializer=he_uniform if weight_initializer is None else weight_initializer,
                                 device=DEV_CPU, dtype=dtype)
        if self.use_bias:
            if bias_initializer is not None:
                self.bias = Parameter(shape=(output_channels,), initializer=bias_initializer, device=DEV_CPU,
                                      dtype=dtype)
            else:
                self.bias = Parameter(shape=(output_channels,), initializer=zeros, device=DEV_CPU, dtype=dtype)
                fan_in, _ = _calculate_fan_in_and_fan_out(self.weights.shape)
                bound = 1 / math.sqrt(fan_in)
                from pytavlo.tensor import no_grad

                with no_grad():
                    self.bias.fill_rand_uniform_with_bound_(-bound, bound)
        self._linear = _core.tavlo._Linear(output_channels, bool(use_bias), name)

    def forward(self, x):
        return global_backend.linear_forward(self, x)


Torch_Linear = Linear


class Identity(Module):
    """A placeholder layer that returns its input unchanged.

    The output is the input itself, of any shape.
    """

    @typechecked
    def __init__(self, name: str = ""):
        super().__init__()

    def forward(self, input):
        return input
