"""Convolution layers on the native backend: `Conv1D`, `Conv2D` and the transposed `ConvT2D`.

Weights are [out_channels, in_channels / group, *kernel] ([in_channels, out_channels / group,
*kernel] for the transposed layer), initialised like the common frameworks' layers (uniform within
+-1/sqrt(fan_in), fan_in = in_channels / group * kernel elements), as is the bias.
"""
import math

from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.device import DEV_CPU
from pytavlo.nn.module import Module
from pytavlo.nn.parameter import Parameter
from pytavlo.utils.initializer import zeros

__all__ = ["Conv1D", "Conv2D", "ConvT2D"]


def _pair(v):
    return tuple(v) if isinstance(v, (tuple, list)) else (v, v)


def _uniform(bound):
    def init(shape, dtype=None):
        from pytavlo.tensor import no_grad

        t = Parameter(shape=shape, initializer=zeros, dtype=dtype)
        with no_grad():
            t.fill_rand_uniform_with_bound_(-bound, bound)
        return t.data

    return init


class _ConvBase(Module):
    def _build(self, input_channels, output_channels, kernel, stride, padding, use_bias, dilation_rate, group,
               dtype, weight_shape, fan_in, weight_initializer, bias_initializer):
        if input_channels % group or output_channels % group:
            raise ValueError("input_channels and output_channels must both be divisible by group")
        self.backend = DEV_CPU
        self.input_channels = input_channels
        self.output_channels = output_channels
        self.kernel_size = kernel
        self.stride = stride
        self.padding = padding
        self.use_bias = bool(use_bias)
        self.dilation_rate = dilation_rate
        self.group = group
        self.dtype = dtype
        bound = 1 / math.sqrt(fan_in) if fan_in > 0 else 0.0
        self.weights = Parameter(shape=weight_shape, initializer=weight_initializer or _uniform(bound),
                                 device=DEV_CPU, dtype=dtype)
        if self.use_bias:
            self.bias = Parameter(shape=(output_channels,), initializer=bias_initializer or _uniform(bound),
                                  device=DEV_CPU, dtype=dtype)


class Conv1D(_ConvBase):
    """1-D convolution of inputs [N, C, L]; padding an int or "valid" / "same". An unbatched [C, L]
    input is refused with ValueError on both backends: add the batch axis with `unsqueeze(0)`."""

    def __init__(self, input_channels, output_channels, kernel_size, stride=1, padding=0, use_bias=True,
                 dilation_rate=1, group=1, weight_initializer=None, bias_initializer=None, dtype=None, name=""):
        super().__init__()
        k = int(kernel_size[0] if isinstance(kernel_size, (tuple, list)) else kernel_size)
        s = int(stride[0] if isinstance(stride, (tuple, list)) else stride)
        d = int(dilation_rate[0] if isinstance(dilation_rate, (tuple, list)) else dilation_rate)
        self._build(input_channels, output_channels, k, s, padding, use_bias, d, group, dtype,
                    (output_channels, input_channels // group, k), input_channels // group * k,
                    weight_initializer, bias_initializer)

    def forward(self, x):
        return global_backend.conv1d_forward(self, x)


class Conv2D(_ConvBase):
    """2-D convolution of inputs [N, C, H, W]; padding an int, a pair or "valid" / "same". An unbatched
    [C, H, W] input is refused with ValueError on both backends: add the batch axis with `unsqueeze(0)`."""

    def __init__(self, input_channels, output_channels, kernel_size, stride=(1, 1), padding=(0, 0), use_bias=True,
                 dilation_rate=(1, 1), group=1, weight_initializer=None, bias_initializer=None, dtype=None, name=""):
        super().__init__()
        k = _pair(kernel_size)
        padding = padding if isinstance(padding, str) else _pair(padding)
        self._build(input_channels, output_channels, k, _pair(stride), padding, use_bias, _pair(dilation_rate), group,
                    dtype, (output_channels, input_channels // group, k[0], k[1]),
                    input_channels // group * k[0] * k[1], weight_initializer, bias_initializer)

    def forward(self, x):
        return global_backend.conv2d_forward(self, x)


class ConvT2D(_ConvBase):
    """Transposed 2-D convolution of inputs [N, C, H, W] (an unbatched [C, H, W] input is refused with
    ValueError on both backends)."""

    def __init__(self, input_channels, output_channels, kernel_size, stride=(1, 1), padding=(0, 0), use_bias=True,
                 dilation_rate=(1, 1), out_padding=(0, 0), group=1, weight_initializer=None, bias_initializer=None,
                 dtype=None, name=""):
        super().__init__()
        k = _pair(kernel_size)
        self._build(input_channels, output_channels, k, _pair(stride), _pair(padding), use_bias, _pair(dilation_rate),
                    group, dtype, (input_channels, output_channels // group, k[0], k[1]),
                    output_channels // group * k[0] * k[1], weight_initializer, bias_initializer)
        self.out_padding = _pair(out_padding)

    def forward(self, x):
        return global_backend.convt2d_forward(self, x)
