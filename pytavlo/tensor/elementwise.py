"""Tensor functions of the transformer operators: ranges, the circular functions, products, masked
selection and uniform draws, each forwarded to the current backend."""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.device import DEV_CPU
from pytavlo.dtype import kfloat32  # noqa: F401  (reachable as pytavlo.tensor.kfloat32)


def arange(start, end, step=1, device=DEV_CPU, dtype=None, requires_grad=False):
    """The values start, start + step, ... below `end` as a 1-D tensor."""
    return global_backend.arange(start, end, step, device, dtype, requires_grad)


def cos(t):
    """The elementwise cosine."""
    return global_backend.cos(t)


def sin(t):
    """The elementwise sine."""
    return global_backend.sin(t)


def mul(t1, t2):
    """The elementwise product, with broadcasting."""
    return global_backend.mul(t1, t2)


def where(condition, t1, t2):
    """The entries of `t1` where `condition` holds and of `t2` elsewhere."""
    return global_backend.where(condition, t1, t2)


def randu(shape, min=0.0, max=1.0, device=DEV_CPU, dtype=None, requires_grad=False):
    """A new tensor of `shape` drawn uniformly from [min, max)."""
    return global_backend.randu(shape, min, max, device, dtype, requires_grad)
