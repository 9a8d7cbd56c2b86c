"""Parameter initializers and the process-wide random seed.

Tensor-creating initializers take a shape and an optional data type and return the current backend's
raw tensor (a core tensor on the native backends, made on the core's CPU device); the caller wraps it.
In-place initializers refill the data of an existing tensor. The random seed lives in the backend.
"""
import math

import numpy as np

from pytavlo.dtype import get_default_dtype
from pytavlo._core import Tensor as CoreTensor
from pytavlo._core import tavlo as _tavlo
from pytavlo.backends import check_not_default_backend, global_backend

try:
    from pytavlo.backends import get_backend
except ImportError:  # the backend selection module does not offer it yet

    def get_backend(t=None):
        from pytavlo import backends

        return backends.global_backend


from pytavlo.tensor import QTensor  # noqa: F401


def set_random_seed(seed):
    """Sets the random seed of the current backend."""
    global_backend.set_random_seed(seed)


def get_random_seed():
    """Returns the random seed of the current backend."""
    return global_backend.get_random_seed()


def empty(shape, dtype=None):
    """A new uninitialised tensor of `shape`."""
    if dtype is None:
        dtype = get_default_dtype()
    if check_not_default_backend():
        return get_backend().initializer_empty(shape, dtype)
    return CoreTensor.empty(shape, _tavlo.DEV_CPU, dtype)


def normal(shape, dtype=None):
    """A new tensor of `shape` drawn from the standard normal distribution."""
    if dtype is None:
        dtype = get_default_dtype()
    if check_not_default_backend():
        return get_backend().initializer_normal(shape, dtype, 0, 1)
    return CoreTensor.randn(shape, 0, 1, _tavlo.DEV_CPU, dtype)
