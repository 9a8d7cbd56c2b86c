"""Pooling layers on the native backend (average pooling counts padded positions)."""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.nn.module import Module

__all__ = ["MaxPool1D", "MaxPool2D", "AvgPool1D", "AvgPool2D"]


class _Pool(Module):
    def __init__(self, kernel, stride=None, padding=0, name=""):
        super().__init__()
        self.kernel = kernel
        self.stride = kernel if stride is None else stride
        self.padding = padding


class MaxPool1D(_Pool):
    def forward(self, x):
        return global_backend.mp1d_forward(self, x)


class MaxPool2D(_Pool):
    def forward(self, x):
        return global_backend.mp2d_forward(self, x)


class AvgPool1D(_Pool):
    def forward(self, x):
        return global_backend.ap1d_forward(self, x)


class AvgPool2D(_Pool):
    """2-D average pooling over [batch, channels, height, width]. `padding` is a width (or a pair),
    "valid" (none) or "same": zeros around the input, split as evenly as possible with the extra
    one after, so that the output holds ceil(size / stride) positions per axis."""

    def forward(self, x):
        if isinstance(self.padding, str):
            return _same_or_valid_avg_pool2d(self, x)
        return global_backend.ap2d_forward(self, x)


def _same_or_valid_avg_pool2d(layer, x):
    from pytavlo.tensor.shape import pad2d
    from pytavlo.utils import to_2tuple

    if layer.padding not in ("valid", "same"):
        raise ValueError("padding must be 'valid', 'same' or integers, got '" + layer.padding + "'")
    explicit = _Pool(layer.kernel, layer.stride, 0)
    if layer.padding == "same":
        if x.ndim != 4:
            raise ValueError("avg_pool2d: expected a 4-D input, got shape " + str(x.shape))
        pads = []
        for size, k, s in zip(x.shape[2:], to_2tuple(layer.kernel), to_2tuple(layer.stride)):
            total = max((-(-size // s) - 1) * s + k - size, 0)
            pads.append((total // 2, total - total // 2))
        (top, bottom), (left, right) = pads
        if top or bottom or left or right:
            x = pad2d(x, (left, right, top, bottom))
    return global_backend.ap2d_forward(explicit, x)
