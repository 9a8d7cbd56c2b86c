"""The native backend's answer to a mistake made under the torch backend.

When a tensor or layer operation of the torch backend fails, the same operation is run once more on
the native backend over core tensors that read the torch tensors' memory in place (torch tensors
seen through DLPack, a layer mirrored by an object that carries its parameters and buffers): what
the native backend raises for those arguments is raised instead of torch's error, which stays its
cause, so that one mistake gets one exception kind and one text on both backends. When the native
backend computes the operation (a case only torch refuses), runs out of memory, or an argument has
no native counterpart, torch's own error stands.

The arguments are never copied beyond `COPY_BOUND` bytes in all: a copy is made only of what the
native operation may write (the first operand of an in-place operation, the target of an indexing
write, a layer's buffers) or of what has no in-place view (a tensor with a pending conjugation or
negation, a GPU tensor). A written operand that does not fit in the bound is stood in for by one
element seen at every position, of its shape and data type (a refusal of a written operand hangs on
those alone); the native backend is not asked when any other copy does not fit.

`answer` is called in two places: in the handler of a failed call (the operations of `Felgrim`), and
after a test of the arguments finds a case the backends answer apart (a boolean index, an integer
activation, a rank pair of a product), where the native backend then refuses the call at its
argument checks. An operation whose arguments pass that test pays nothing for it.

The module stands in the torch backend's package, above the native backend, the tensor module and
the layers that it reads; the torch module tree (`pytavlo.nn.torch`) reaches it at the time of a
failed call, as it reaches the rest of the package.
"""
import sys
import threading

import numpy as np

try:
    import torch
except ImportError:  # the package still loads without torch; nothing here runs then
    torch = None

from pytavlo import _core
from pytavlo._core import Tensor as _CoreTensor

__all__ = ["answer", "CAUGHT"]

# the errors of a failed torch call that the native backend is asked about
CAUGHT = (RuntimeError, IndexError, ValueError, TypeError, NotImplementedError)

# a native answer of these kinds says that a counterpart lacks something, or that the re-run could
# not be afforded, not what the mistake is
_NO_ANSWER = (AttributeError, ImportError, MemoryError)

# the bytes of argument values that one question may copy, over all its arguments
COPY_BOUND = 1 << 24

# the operations of the native backend that write into their arguments: those arguments are copied
_WRITES = frozenset(("add_", "sub_", "mul_", "div_", "fill_", "clamp_", "masked_fill_", "copy_data_from", "copy_",
                     "grad_setter", "setitem"))

_state = threading.local()


class _NoCopy(Exception):
    """An argument that has no native counterpart (a native tensor, a sparse tensor), or whose copy
    would pass the bound."""


class _Budget:
    """The bytes that the copies of one question may still take, and whether a stand-in was made."""

    def __init__(self):
        self.left = COPY_BOUND
        self.stood_in = False

    def take(self, t):
        """Whether a copy of `t` fits, which it then takes."""
        n = t.numel() * t.element_size()
        if n > self.left:
            return False
        self.left -= n
        return True


def _native_backend():
    from pytavlo.native.autograd._dornath import Tavlo_Native_Autograd_Impl_Backend

    return Tavlo_Native_Autograd_Impl_Backend


def _core_tensor(t, budget, write):
    """A core tensor with the values, shape and data type of the torch tensor `t`: a view of its
    memory, or a copy (counted against `budget`) where the native operation may write into it or a
    view cannot be made."""
    from pytavlo.torch.utils import get_tavlo_dtype

    if t.layout != torch.strided:
        raise _NoCopy
    a = t.detach()
    if not write and a.device.type == "cpu" and not a.is_conj() and not a.is_neg():
        return _core.tavlo.from_dlpack(a)
    if not budget.take(a):
        if not write:
            raise _NoCopy
        # a written operand past the bound: one element seen at every position stands in for it, of
        # its shape and data type (what the native checks of a written operand read); a write into
        # it lands in that element
        budget.stood_in = True
        return _core.tavlo.from_dlpack(torch.zeros((), dtype=a.dtype).expand(a.shape))
    if a.is_conj():
        a = a.resolve_conj()
    if a.is_neg():
        a = a.resolve_neg()
    code = get_tavlo_dtype(a.dtype)
    if a.dtype == torch.bfloat16:
        return _CoreTensor(a.float().cpu().numpy()).toDtype(code)
    return _CoreTensor(np.array(a.cpu().numpy(), order="C"))


def _wrapped(core):
    from pytavlo.tensor.tensor import QTensor

    return QTensor._to_tensor(core)


class _Mirror:
    """A layer's stand-in: its plain fields, and its parameters and buffers as attributes and in
    `_parameters` / `_buffers`, as the native backend's layer operations read them. The parameters
    are read in place; the buffers and other tensor fields, which a forward may move, are copies."""


def _mirror_module(layer, budget):
    mirror = _Mirror()
    fields = mirror.__dict__
    for name, value in vars(layer).items():
        if name not in _REGISTRIES:
            fields[name] = _copy(value, budget, True) if isinstance(value, (torch.Tensor, list, tuple)) else value
    for store, write in (("_parameters", False), ("_buffers", True)):
        entries = {}
        for name, value in (getattr(layer, store, None) or {}).items():
            entries[name] = None if value is None else _copy(value, budget, write)
        fields[store] = entries
        fields.update(entries)
    return mirror


_REGISTRIES = ("_parameters", "_buffers", "_modules")


def _is_module(x):
    from pytavlo.nn.module import Module

    return isinstance(x, Module) or isinstance(x, torch.nn.Module)


def _copy(x, budget, write=False):
    """The native counterpart of the argument `x`; plain values are themselves. `write`: the native
    operation may write into it."""
    from pytavlo.tensor.tensor import QTensor

    if isinstance(x, torch.Tensor):
        return _wrapped(_core_tensor(x, budget, write))
    if isinstance(x, QTensor):
        if not isinstance(x.data, torch.Tensor):
            raise _NoCopy  # a tensor of the native backend: torch's refusal of it stands
        return _wrapped(_core_tensor(x.data, budget, write))
    if x.__class__ is _CoreTensor:
        raise _NoCopy
    if isinstance(x, (list, tuple)):
        items = [_copy(v, budget, write) for v in x]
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
        return _mirror_module(x, budget)
    return x


def _crossing(e):
    return isinstance(e, TypeError) and "do not cross set_backend" in str(e)


def _aliased_write(e):
    """Whether `e` is the core's refusal to write into a tensor whose positions share memory, which
    a stand-in draws on itself."""
    return isinstance(e, RuntimeError) and "refers to a single memory location" in str(e)


def answer(error, name, args):
    """Raises what the native backend's operation `name` raises for `args`, in place of `error`
    (torch's failure of the same call, which becomes the cause, or None for a call that torch would
    compute and a test of the arguments found the native backend refusing); returns when the native
    backend has no other answer. An answer is raised once: the operations that a failed operation
    called do not ask again. An error of another kind than `CAUGHT` is left as it is."""
    if error is not None and not isinstance(error, CAUGHT):
        return
    if error is not None and (getattr(error, "_native_answer", False) or _crossing(error)):
        return
    if getattr(_state, "asking", False):
        return
    op = getattr(_native_backend(), name, None)
    if op is None:
        return
    budget = _Budget()
    write = name in _WRITES
    try:
        # the written operand of an in-place operation or an indexing write is the first
        copies = [_copy(a, budget, write and i == 0) for i, a in enumerate(args)]
    except Exception:  # an argument without a counterpart: torch's error says more than that would
        return
    _bind_dispatch()
    _state.asking = True
    try:
        op(*copies)
    except _NO_ANSWER:
        return
    except Exception as native:
        if _crossing(native) or (budget.stood_in and _aliased_write(native)):
            return
        native._native_answer = True
        raise native from error
    finally:
        _state.asking = False
        _unbind_dispatch()
        del copies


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


_listed = [None, ()]  # the state of the module table when the package's modules were listed, their namespaces


def _table_state():
    """What changes whenever a module enters the module table or leaves it: the number of entries and
    the last one, by name and module (an entry is added at the end; a module taken out and another
    put in change the last). None when another thread changed the table meanwhile."""
    modules = sys.modules
    try:
        last = next(reversed(modules))
    except (RuntimeError, StopIteration):
        return None
    return len(modules), last, modules.get(last)


def _package_namespaces():
    """The namespaces of the package's loaded modules that bind `global_backend`, listed again only
    when the module table changed since."""
    state = _table_state()
    if state is None or state != _listed[0]:
        _listed[1] = tuple(vars(m) for name, m in sys.modules.copy().items()
                           if name.startswith("pytavlo") and "global_backend" in getattr(m, "__dict__", ()))
        _listed[0] = state
    return _listed[1]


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
