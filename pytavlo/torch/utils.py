"""Operand preparers, code maps, gradient switch and random seed of the torch backend.

A package tensor (`QTensor`) under the torch backend keeps its torch tensor in `data`;
`_unary_operators_preprocess` hands out that very object, so `grad`, `grad_fn` and `is_leaf` read
through it describe the caller's tensor. The package's data-type codes and device codes are turned
into torch data types and devices here, and back: `QTensor.dtype` reads the package codes under both
backends, so comparisons such as `t.dtype == kfloat32` keep their meaning.
"""
import functools

import numpy as np

try:
    import torch
except ImportError:  # the package still loads without torch; nothing here runs then
    torch = None

from pytavlo._core import Tensor as _CoreTensor
from pytavlo.device import DEV_CPU, DEV_GPU_0
from pytavlo.dtype import (
    kbfloat16, kbool, kcomplex64, kcomplex128, kfloat32, kfloat64, kint8, kint16, kint32, kint64, kuint8,
)

__all__ = [
    "_binary_operators_preprocess", "_multi_operators_preprocess", "_unary_operators_preprocess", "_refuse_native",
    "_CoreTensor",
    "device_map_torch", "dtype_map_torch", "first_derivative_only", "get_grad_enabled", "get_random_seed",
    "get_tavlo_device", "get_tavlo_dtype", "requires_grad_getter", "requires_grad_setter", "set_grad_enabled",
    "set_random_seed",
]

_CODES = (kbool, kuint8, kint8, kint16, kint32, kint64, kfloat32, kfloat64, kcomplex64, kcomplex128, kbfloat16)
if torch is not None:
    _TORCH = (torch.bool, torch.uint8, torch.int8, torch.int16, torch.int32, torch.int64, torch.float32,
              torch.float64, torch.complex64, torch.complex128, torch.bfloat16)
    _Tensor = torch.Tensor
else:
    _TORCH = ()

    class _Tensor:  # nothing is an instance of it
        pass

_to_torch = {int(c): t for c, t in zip(_CODES, _TORCH, strict=False)}
_to_code = {t: c for c, t in zip(_CODES, _TORCH, strict=False)}
_cpu = torch.device("cpu") if torch is not None else None
_QTensor = None


def _qtensor_class():
    """The package tensor class, imported on first use (its module imports this one)."""
    global _QTensor
    if _QTensor is None:
        from pytavlo.tensor.tensor import QTensor

        _QTensor = QTensor
    return _QTensor


def _refuse_native(x):
    """Raises the error of a tensor of the native backend met under the torch backend."""
    from pytavlo.backends import crossing_message

    raise TypeError(crossing_message("tensor", "native"))


def _unary_operators_preprocess(x):
    """The torch tensor that `x` stands for: a torch tensor itself, the `data` of a package tensor;
    a number, list or array becomes a new torch tensor. A tensor of the native backend is refused."""
    if isinstance(x, _Tensor):
        return x
    if isinstance(x, _QTensor or _qtensor_class()):
        d = x.data
        if d.__class__ is _CoreTensor:
            _refuse_native(x)
        return d
    if x.__class__ is _CoreTensor:
        _refuse_native(x)
    if isinstance(x, np.ndarray):
        return torch.from_numpy(np.ascontiguousarray(x))
    return torch.as_tensor(x)


def _binary_operators_preprocess(a, b):
    return _unary_operators_preprocess(a), _unary_operators_preprocess(b)


def _multi_operators_preprocess(*operands):
    return [_unary_operators_preprocess(x) for x in operands]


def device_map_torch(device):
    """The torch device of a package device code (None: the CPU)."""
    if device is None or device == DEV_CPU:
        return _cpu
    if isinstance(device, torch.device):
        return device
    if isinstance(device, (int, np.integer)) and not isinstance(device, bool) and device >= DEV_GPU_0:
        return torch.device("cuda", int(device) - DEV_GPU_0)
    raise ValueError("unknown device " + repr(device))


def dtype_map_torch(dtype):
    """The torch data type of a package data-type code; None and torch data types pass unchanged."""
    if dtype is None or (torch is not None and isinstance(dtype, torch.dtype)):
        return dtype
    try:
        return _to_torch[int(dtype)]
    except (KeyError, TypeError, ValueError):
        raise ValueError("unknown data type " + repr(dtype)) from None


def get_tavlo_dtype(dtype):
    """The package data-type code of a torch data type (a code passes unchanged)."""
    code = _to_code.get(dtype)
    if code is not None:
        return code
    if dtype in _CODES:
        return dtype
    raise ValueError("torch data type " + str(dtype) + " has no data type of the package")


def get_tavlo_device(device):
    """The package device code of a torch device (a code passes unchanged)."""
    if isinstance(device, (int, np.integer)):
        return int(device)
    if device.type == "cpu":
        return DEV_CPU
    if device.type == "cuda":
        return DEV_GPU_0 + (device.index or 0)
    raise ValueError("torch device " + str(device) + " has no device code of the package")


def get_grad_enabled():
    return torch.is_grad_enabled()


def set_grad_enabled(flag):
    torch.set_grad_enabled(bool(flag))


_seed = [None]


def set_random_seed(seed):
    """Seeds torch's generators (and remembers the seed for `get_random_seed`)."""
    torch.manual_seed(seed)
    _seed[0] = seed


def get_random_seed():
    return _seed[0] if _seed[0] is not None else torch.initial_seed()


def is_start_seed(seed):
    """Whether `seed` is what `get_random_seed` reports while no seed was set: torch's start seed,
    which torch draws anew in each process and nobody chose."""
    return _seed[0] is None and seed == torch.initial_seed()


def requires_grad_getter(t):
    return _unary_operators_preprocess(t).requires_grad


def requires_grad_setter(t, new_value):
    """Switches gradient recording of a leaf tensor. A package parameter keeps its data as a
    `torch.nn.Parameter`, so torch modules and optimizers see it as a weight."""
    data = _unary_operators_preprocess(t)
    flag = bool(new_value)
    if flag and data is not t and not isinstance(data, torch.nn.Parameter) and data.is_leaf:
        from pytavlo.nn.parameter import Parameter

        if isinstance(t, Parameter):
            t.data = torch.nn.Parameter(data.detach(), requires_grad=True)
            return
    data.requires_grad_(flag)


_refusal = []


def _refusal_function():
    """The autograd function that hands its first `count` tensors on unchanged, takes the tensors after
    them only as inputs (so that they are reached from its outputs), and raises when a gradient reaches it."""
    if not _refusal:
        class _SecondDerivativeRefused(torch.autograd.Function):
            @staticmethod
            def forward(ctx, name, count, *tensors):
                ctx.name = name
                return tensors[:count]

            @staticmethod
            def backward(ctx, *grads):
                raise RuntimeError(ctx.name + " gives first derivatives only: its gradients are computed outside "
                                   "torch's autograd, so they cannot be differentiated again (a Hessian, a gradient "
                                   "penalty or any use of create_graph=True through it)")

        _refusal.append(_SecondDerivativeRefused)
    return _refusal[0]


def first_derivative_only(backward):
    """Decorates the backward of a torch autograd function whose gradients are computed outside torch's
    graph (in NumPy, JAX or a circuit run) and whose forward saved its tensor inputs. Under
    create_graph=True, while one of those inputs takes a gradient, the gradients it returns come out of a
    node that has the saved inputs among its own and raises when it is differentiated; undecorated, they
    would pass for constants, and a second derivative through them for zero. (torch's
    `once_differentiable` ties them to such a node only when the incoming gradients require one, and not
    to the inputs, so that a Hessian or a gradient penalty still comes out zero.) The backward itself runs
    without recording."""

    @functools.wraps(backward)
    def wrapper(ctx, *grads):
        with torch.no_grad():
            out = backward(ctx, *grads)
        if not torch.is_grad_enabled():
            return out
        linked = [t for t in ctx.saved_tensors if isinstance(t, torch.Tensor) and t.requires_grad]
        linked += [g for g in grads if isinstance(g, torch.Tensor) and g.requires_grad]
        if not linked:
            return out
        outs = out if isinstance(out, tuple) else (out,)
        tied = _refusal_function().apply(type(ctx).__name__, len(outs), *outs, *linked)
        return tied if isinstance(out, tuple) else tied[0]

    return wrapper
