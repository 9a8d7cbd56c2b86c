"""Imports, constants and small helpers shared by the native backend's family modules."""
import functools
import sys
from collections import OrderedDict as OrderedDict
from functools import reduce as reduce
from typing import Callable as Callable

import numpy as np

# What the family modules take from here through their star import is re-exported by name.
from pytavlo.device import DEV_CPU as DEV_CPU, DEV_GPU_0 as DEV_GPU_0
from pytavlo.dtype import (
    dtype_map as dtype_map,
    get_default_dtype as get_default_dtype,
    get_readable_dtype_str as get_readable_dtype_str,
    kbfloat16 as kbfloat16,
    kbool as kbool,
    kcomplex64 as kcomplex64,
    kcomplex128 as kcomplex128,
    kfloat32 as kfloat32,
    kfloat64 as kfloat64,
    kint32 as kint32,
    tavlo_complex_dtypes as tavlo_complex_dtypes,
    tavlo_float_dtypes as tavlo_float_dtypes,
    valid_param_dtype as valid_param_dtype,
)

from ... import _core
from ..._typecheck import typechecked  # noqa: F401
from ...types import _axis_type, _device_type, _dtype_type, _scalar_type, _shape_type, _size_type  # noqa: F401
from .._cobbleth import Tavlo_Native_Impl_Backend as Tavlo_Native_Impl_Backend
from ..utils import _parse_slice_string as _parse_slice_string, maybe_wrap_dim as maybe_wrap_dim

tavlo_core = _core.tavlo
tavlo_ad = tavlo_core.autograd
CoreTensor = _core.Tensor


def to_tensor(*args, **kwargs):
    """`pytavlo.tensor.to_tensor` as the operations call it on the core's results (a torch tensor is
    refused there). The tensor module imports the backend, so the backend's family modules are loaded
    before it exists; when it is loaded it puts its function in their place with `_bind_to_tensor`
    (this stand-in serves a family module loaded later)."""
    from pytavlo.tensor.tensor import _native_result as real

    return real(*args, **kwargs)


_lazy_to_tensor = to_tensor


def _bind_to_tensor(fn):
    """Bind `fn` as `to_tensor` in every loaded module of the backend that holds the stand-in."""
    for name, module in sys.modules.copy().items():  # a finaliser run meanwhile may import
        if name.startswith("pytavlo.native.autograd") and getattr(module, "to_tensor", None) is _lazy_to_tensor:
            module.to_tensor = fn

long = int  # the interpreter has no separate long integer type
integer_types = (int, long, np.int32, np.int64)
py_max = max
py_slice = slice
numeric_types = (float, int, np.generic)
MIN_FLOAT = -sys.float_info.max
MAX_FLOAT = sys.float_info.max


@functools.lru_cache(maxsize=None)
def _get_tavlo_dtype_impl(dtype):
    from pytavlo.dtype import tavlo_dtype_map

    try:
        return tavlo_dtype_map[int(dtype)]
    except TypeError:
        if type(dtype).__module__ == "torch":  # the type of a tensor made under the torch backend
            _refuse_torch_tensor()
        raise


# numpy element types a core tensor can be made from, in the order they are tested
_NUMPY_ELEMENT_TYPES = (np.int8, np.bool_, np.uint8, np.int16, np.int32, np.int64,
                        np.float32, np.float64, np.complex128, np.complex64)


def _device_text(device):
    return device if isinstance(device, str) else str(device)


def _core_tensor_on(data, device, dtype):
    """A new core tensor with the numbers of `data` on `device`, of `dtype` (None: its own type).

    The caller's core tensor is copied, never moved: other holders of it keep it where it is.
    """
    target = data.dtype if dtype is None else dtype
    if data.device == device:
        return data.toDtype(target)
    if device == DEV_CPU:
        moved = data.cpu_raii(DEV_CPU)
        return moved if moved.dtype == target else moved.toDtype(target)
    if device >= DEV_GPU_0:
        try:
            moved = data.gpu_raii(device)
            return moved if moved.dtype == target else moved.toDtype(target)
        except Exception as e:
            raise ValueError("Failed to move Create Tensor on GPU " + _device_text(device) + "." + " " * 29
                             + "Support GPU device is DEV_GPU,DEV_GPU_1,DEV_GPU_2,DEV_GPU_3,...") from e
    raise ValueError("Failed to move Create Tensor on device " + _device_text(device) + "." + " " * 24
                     + "Support CPU device is 0, GPU device is DEV_GPU,DEV_GPU_1,DEV_GPU_2,DEV_GPU_3,...")


def _own_grad_flag(t, requires_grad):
    """Factories with a requires_grad argument: a tensor that takes the flag starts with a zero gradient."""
    t.requires_grad = requires_grad
    if t.requires_grad is True:
        t.zero_grad()
    return t


def _copied_grad_flag(result, source):
    """The *_like factories: the result requires gradients (with a zero gradient) when the source does."""
    if source.requires_grad is True:
        result.requires_grad = True
        result.zero_grad()
    return result


def _broadcast_counts(counts, shape):
    """The count tensor of `binomial` expanded to the probabilities' shape (not recorded)."""
    from pytavlo.tensor import no_grad

    with no_grad():
        return to_tensor(CoreTensor.zeros(shape, counts.device, counts.dtype) + counts.data)


def _weighted_draw_without_replacement(uniform, weights, num_samples, device):
    """Indices of `num_samples` draws without replacement along the last axis, by exponential keys.

    The entry of weight w > 0 and uniform number u gets the key log(1 - u) / w; ranking the keys from
    the largest orders the entries as successive weighted draws would. Zero weights are never drawn.
    """
    # a uniform number of a coarse type (bfloat16) can round up to 1: keep every key of a positive
    # weight finite, so it always ranks above the zero weights
    u = np.minimum(np.asarray(uniform.getdata(), dtype=np.float64), np.nextafter(1.0, 0.0))
    w = np.asarray(weights, dtype=np.float64)
    positive = w > 0
    keys = np.where(positive, np.log1p(-u) / np.where(positive, w, 1.0), -np.inf)
    order = np.argsort(-keys, axis=-1, kind="stable")[..., :num_samples]
    return to_tensor(CoreTensor(np.ascontiguousarray(order, dtype=np.int64), device, -1))


def _is_torch_tensor(x):
    torch = sys.modules.get("torch")  # a torch tensor can only exist once torch is imported
    return torch is not None and isinstance(x, torch.Tensor)


def _refuse_torch_tensor(*way):
    """Raises the error of a tensor of the torch backend met under the native one (`way`: how to bring
    it across, when not the usual conversion)."""
    from pytavlo.backends import crossing_message

    raise TypeError(crossing_message("tensor", "torch", *way)) from None


def _refuse_torch_operands(*operands):
    """Called where an operation failed: raises the backend-crossing error when one of the package
    tensors `operands` holds a torch tensor (it was made under the torch backend); returns otherwise,
    for the caller to re-raise the core's own error. Successful calls never pay for the test."""
    for t in operands:
        if _is_torch_tensor(getattr(t, "data", None)):
            _refuse_torch_tensor()


__all__ = [n for n in dir() if not n.startswith("__")]
