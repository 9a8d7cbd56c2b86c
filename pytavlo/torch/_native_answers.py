"""The native backend's answer to a mistake made under the torch backend.

When a tensor or layer operation of the torch backend fails, the same operation is run once more on
the native backend, over copies of its arguments (torch tensors copied into core tensors, a layer
mirrored by an object that carries copies of its parameters and buffers): what the native backend
raises for those arguments is raised instead of torch's error, so that one mistake gets one
exception kind and one text on both backends. When the native backend computes the operation (a
case only torch refuses) or an argument has no native copy, torch's own error stands.

`answer` is called in two places: in the handler of a failed call (the operations of `Felgrim`), and
after a cheap test of the arguments finds a case the backends answer apart (a boolean index, an
integer activation, a rank pair of a product), where the native backend runs the operation in full
before torch does. An operation whose arguments pass that test pays nothing for it.
"""
import threading

import numpy as np

try:
    import torch
except ImportError:  # the package still loads without torch; nothing here runs then
    torch = None

from pytavlo._core import Tensor as _CoreTensor

__all__ = ["answer", "CAUGHT"]

# the errors of a failed torch call that the native backend is asked about
CAUGHT = (RuntimeError, IndexError, ValueError, TypeError, NotImplementedError)

# a native answer of these kinds says that the copy lacks something, not what the mistake is
_NO_ANSWER = (AttributeError, ImportError)

_state = threading.local()


class _NoCopy(Exception):
    """An argument that has no native copy (a native tensor, a sparse or GPU-only tensor)."""


def _native_backend():
    from pytavlo.native.autograd._dornath import Tavlo_Native_Autograd_Impl_Backend

    return Tavlo_Native_Autograd_Impl_Backend


def _core_copy(t):
    """A core tensor with the values, shape and data type of the torch tensor `t`."""
    from pytavlo.torch.utils import get_tavlo_dtype

    if t.layout != torch.strided:
        raise _NoCopy
    a = t.detach()
    if a.is_conj():
        a = a.resolve_conj()
    code = get_tavlo_dtype(a.dtype)
    if a.dtype == torch.bfloat16:
        core = _CoreTensor(a.float().cpu().numpy()).toDtype(code)
    else:
        core = _CoreTensor(np.array(a.cpu().numpy(), order="C"))
    return core


def _wrapped(core):
    from pytavlo.tensor.tensor import QTensor

    return QTensor._to_tensor(core)


class _Mirror:
    """A layer's stand-in: its plain fields, and copies of its parameters and buffers as attributes
    and in `_parameters` / `_buffers`, as the native backend's layer operations read them."""


def _mirror_module(layer):
    mirror = _Mirror()
    fields = mirror.__dict__
    for name, value in vars(layer).items():
        if name not in _REGISTRIES:
            fields[name] = _copy(value) if isinstance(value, (torch.Tensor, list, tuple)) else value
    for store in ("_parameters", "_buffers"):
        entries = {}
        for name, value in (getattr(layer, store, None) or {}).items():
            entries[name] = None if value is None else _copy(value)
        fields[store] = entries
        fields.update(entries)
    return mirror


_REGISTRIES = ("_parameters", "_buffers", "_modules")


def _is_module(x):
    from pytavlo.nn.module import Module

    return isinstance(x, Module) or isinstance(x, torch.nn.Module)


def _copy(x):
    """The native counterpart of the argument `x`; plain values are themselves."""
    from pytavlo.tensor.tensor import QTensor

    if isinstance(x, torch.Tensor):
        return _wrapped(_core_copy(x))
    if isinstance(x, QTensor):
        if not isinstance(x.data, torch.Tensor):
            raise _NoCopy  # a tensor of the native backend: torch's refusal of it stands
        return _wrapped(_core_copy(x.data))
    if x.__class__ is _CoreTensor:
        raise _NoCopy
    if isinstance(x, (list, tuple)):
        items = [_copy(v) for v in x]
        if hasattr(x, "_fields"):
            return type(x)(*items)
        return items if isinstance(x, list) else tuple(items)
    if isinstance(x, torch.dtype):
        from pytavlo.torch.utils import get_tavlo_dtype

        return get_tavlo_dtype(x)
    if isinstance(x, torch.device):
        from pytavlo.torch.utils import get_tavlo_device

        return get_tavlo_device(x)
    if _is_module(x):
        return _mirror_module(x)
    return x


def _crossing(e):
    return isinstance(e, TypeError) and "do not cross set_backend" in str(e)


def answer(error, name, args):
    """Raises what the native backend's operation `name` raises for copies of `args`, in place of
    `error` (torch's failure of the same call, or None for a call that torch would compute and a
    cheap test found the native backend refusing); returns when the native backend has no other
    answer. An answer is raised once: the operations that a failed operation called do not ask again."""
    if error is not None and (getattr(error, "_native_answer", False) or _crossing(error)):
        return
    if getattr(_state, "asking", False):
        return
    op = getattr(_native_backend(), name, None)
    if op is None:
        return
    try:
        copies = [_copy(a) for a in args]
    except Exception:  # an argument that does not copy: torch's error says more than that would
        return
    _bind_dispatch()
    _state.asking = True
    try:
        op(*copies)
    except _NO_ANSWER:
        return
    except Exception as native:
        if _crossing(native):
            return
        native._native_answer = True
        raise native from None
    finally:
        _state.asking = False
        _unbind_dispatch()


# The native backend's operations call back through the package's tensor (its methods and functions
# read `global_backend`, the torch backend here). While a thread asks the native backend, every
# module's `global_backend` is a dispatcher that gives that thread the native backend and any other
# thread the torch backend, as before; the modules get the torch backend back when the last question
# is answered.
class _Dispatch:
    def __getattr__(self, name):
        return getattr(_native_instance() if getattr(_state, "asking", False) else _torch_backend(), name)


_DISPATCH = _Dispatch()
_lock = threading.Lock()
_asking = [0]
_backends = []


def _native_instance():
    return _backends[0]


def _torch_backend():
    return _backends[1]


_modules = [0, ()]  # the number of loaded modules when the package's were listed, and their namespaces


def _package_namespaces():
    """The namespaces of the package's loaded modules that bind `global_backend`, listed again only
    when a module was loaded since."""
    import sys

    if _modules[0] != len(sys.modules):
        _modules[1] = tuple(vars(m) for name, m in sys.modules.copy().items()
                            if name.startswith("pytavlo") and "global_backend" in getattr(m, "__dict__", ()))
        _modules[0] = len(sys.modules)
    return _modules[1]

def _bind_dispatch():
    from pytavlo.torch.felgrim import Felgrim

    with _lock:
        if not _backends:
            _backends.extend((_native_backend()(), Felgrim))
        _asking[0] += 1
        if _asking[0] == 1:
            for namespace in _package_namespaces():
                if namespace.get("global_backend") is Felgrim:
                    namespace["global_backend"] = _DISPATCH


def _unbind_dispatch():
    with _lock:
        _asking[0] -= 1
        if _asking[0] == 0:
            for namespace in _package_namespaces():
                # a module that another thread's set_backend rebound meanwhile keeps that backend
                if namespace.get("global_backend") is _DISPATCH:
                    namespace["global_backend"] = _torch_backend()
