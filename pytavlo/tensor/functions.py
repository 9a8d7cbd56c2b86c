"""Tensor functions used by the layers."""

from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.device import DEV_CPU


def ones(shape, device=DEV_CPU, dtype=None):
    """A new tensor of ones."""
    return global_backend.ones(shape, device=device, dtype=dtype)


def zeros(shape, device=DEV_CPU, dtype=None):
    """A new tensor of zeros."""
    from pytavlo.tensor.tensor import to_tensor

    return to_tensor(global_backend.zeros(shape, device=device, dtype=dtype))  # torch hands out torch


def sqrt(t):
    """The elementwise square root."""
    return global_backend.sqrt(t)


def pad2d(t, padding, value=0):
    """`t` padded in its last two dims by (left, right, top, bottom)."""
    return global_backend.pad(t, list(padding), value)
