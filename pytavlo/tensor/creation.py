"""Tensor factories and conversions: new tensors from a shape, a value, a range or a random draw
(uniform values, or indices by weight), tensors shaped like another, and copies in another data
type or on another device."""
from pytavlo import _core
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.device import DEV_CPU
from pytavlo.dtype import get_default_dtype
from pytavlo.tensor.tensor import to_tensor

__all__ = ["zeros", "ones", "full", "empty", "eye", "arange", "randu", "multinomial", "zeros_like", "ones_like",
           "empty_like", "full_like", "astype", "copy_to_device"]


def zeros(shape, device=DEV_CPU, dtype=None):
    """A new tensor of zeros of `shape` (an int or a tuple of ints), in `dtype` (the default data type
    when None) on `device`.

    >>> from pytavlo.tensor import zeros
    >>> zeros((2, 3))
    QTensor([[0., 0., 0.],
     [0., 0., 0.]], dtype=QTensorDtype.kfloat32, device=0)
    """
    return to_tensor(global_backend.zeros(shape, device=device, dtype=dtype))  # the torch backend hands out torch


def ones(shape, device=DEV_CPU, dtype=None):
    """A new tensor of ones.

    `shape` is an int or a tuple of ints, e.g. (2, 3) for a [2, 3] tensor; `dtype` None gives the
    default data type.
    """
    return global_backend.ones(shape, device=device, dtype=dtype)


def full(shape, value, device=DEV_CPU, dtype=None):
    """A new tensor of `shape` filled with `value`."""
    return global_backend.full(shape, value, device=device, dtype=dtype)


def empty(shape, device=DEV_CPU, dtype=None):
    """A new contiguous tensor of `shape` whose contents are undefined (in the default data type when
    `dtype` is None)."""
    if isinstance(shape, int):
        shape = (shape,)
    from pytavlo.backends import check_not_default_backend

    if check_not_default_backend():
        return zeros(shape, device, dtype)
    if dtype is None:
        dtype = get_default_dtype()
    return to_tensor(_core.Tensor.empty(list(shape), device, dtype))


def eye(size, offset=0, device=DEV_CPU, dtype=None, requires_grad=False):
    """A new [size, size] matrix with ones on the diagonal `offset` (0 the main one, positive above it,
    negative below it) and zeros elsewhere.

    `dtype` None gives the default floating dtype; `requires_grad` makes the result a leaf that
    records gradients.
    """
    return global_backend.eye(size, offset, device, dtype, requires_grad)


def arange(start, end, step=1, device=DEV_CPU, dtype=None, requires_grad=False):
    """The values start, start + step, ... below `end` as a 1-D tensor of ceil((end - start) / step)
    values: int64 for int arguments, else the default data type, unless `dtype` is given.

    >>> from pytavlo.tensor import arange
    >>> arange(0, 5)
    QTensor([0, 1, 2, 3, 4], dtype=QTensorDtype.kint64, device=0)
    >>> arange(0, 1, 0.25).shape
    [4]
    """
    return global_backend.arange(start, end, step, device, dtype, requires_grad)


def randu(shape, min=0.0, max=1.0, device=DEV_CPU, dtype=None, requires_grad=False):  # noqa: A002
    """A new tensor of `shape` drawn uniformly from [min, max)."""
    return global_backend.randu(shape, min, max, device, dtype, requires_grad)


def multinomial(t, num_samples):
    """`num_samples` distinct indices into the non-negative weights `t` (per row of a 2-D `t`), drawn
    without replacement, each the more likely the larger its weight.

    A 1-D `t` of n weights gives int64 indices [num_samples]; a 2-D `t` [rows, n] gives [rows,
    num_samples].
    """
    return global_backend.multinomial(t, num_samples)


def zeros_like(t, device=None, dtype=None):
    """Zeros of t's shape (and its device and dtype unless given); a constant, recording nothing."""
    return to_tensor(global_backend.zeros(t.shape, t.device if device is None else device,
                                          t.dtype if dtype is None else dtype))


def empty_like(t, device=None, dtype=None):
    """A new contiguous tensor of t's shape (and its device and dtype unless given) whose contents are
    undefined; records nothing."""
    return empty(list(t.shape), t.device if device is None else device, t.dtype if dtype is None else dtype)


def ones_like(t):
    """Ones of t's shape, device and dtype; a constant, recording nothing."""
    return global_backend.ones(t.shape, t.device, t.dtype)


def full_like(t, value):
    """A constant of t's shape, device and dtype, every element `value`; records nothing."""
    return global_backend.full(t.shape, value, t.device, t.dtype)


def astype(t, dtype):
    """A copy of `t` converted to `dtype` (a pytavlo.dtype constant such as kfloat64), same shape.

    Complex to real keeps the real part.
    """
    return global_backend.astype(t, dtype)


def copy_to_device(t, device):
    """A copy of `t` on `device` (DEV_CPU, or DEV_GPU_0 and up for a GPU), same shape and dtype."""
    return global_backend.copy_to_device(t, device)
