"""The module tree: `Module`, the base of every layer, and its containers.

A `Module` keeps its trainable parameters, its buffers and its child modules in three
insertion-ordered registries (`_parameters`, `_buffers`, `_modules`) that plain attribute assignment
fills. On that tree it offers walks by dotted names, state dictionaries and their loading, training
flags, device moves, gradient reset and the call operator. `Sequential`, `ModuleList`, `ModuleDict`,
`ParameterList` and `ParameterDict` are containers built on the same registries.
"""
import collections  # noqa: F401
import itertools  # noqa: F401
import numbers
import operator
import sys
from collections import OrderedDict
from collections import abc as container_abcs
from collections import deque
from itertools import chain, islice
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional
from typing import OrderedDict as type_OrderedDict  # noqa: F401
from typing import Set, Tuple, TypeVar, Union, overload  # noqa: F401

from pytavlo import _core
from pytavlo.backends import crossing_message, global_backend, global_backend_name  # rebound by set_backend
from pytavlo.device import DEV_CPU, DEV_GPU_0
from pytavlo.nn.parameter import Parameter
from pytavlo.tensor import tensor
from pytavlo.tensor.tensor import QTensor
from pytavlo._typecheck import _incorrect, apply_call_boundary, typechecked


def _forward_unimplemented(self, *inputs):
    raise NotImplementedError("Module [" + type(self).__name__ + '] is missing the required "forward" function')


def _next_free_key(registry, start):
    """The decimal text of the first integer from `start` on that is not yet a key of `registry`."""
    k = start
    while str(k) in registry:
        k += 1
    return str(k)


def _answers_to(module, name):
    """Whether an attribute read of `name` on `module` succeeds (an AttributeError counts as no)."""
    try:
        getattr(module, name)
    except AttributeError:
        return False
    return True


def _local_state(module):
    """The module's own parameters, then its buffers, leaving out empty slots."""
    local_state = OrderedDict((k, v) for k, v in module._parameters.items() if v is not None)
    local_state.update((k, v) for k, v in module._buffers.items() if v is not None)
    return local_state


def _kept_values(root):
    """Each parameter and buffer of the tree under `root` (once per tensor) with a copy of its values."""
    kept = {}

    def walk(module):
        for t in _local_state(module).values():
            if id(t) not in kept and isinstance(t, QTensor):
                kept[id(t)] = (t, t.detach().clone())
        for child in module._modules.values():
            if child is not None:
                walk(child)

    walk(root)
    return list(kept.values())


def _state_dict_problems(root, state_dict):
    """Every reason why an entry of `state_dict` cannot be copied into the tree below `root`, and the
    lost and unfound keys, in the order of the loading walk."""
    problems, lost_keys, unfound_keys = [], [], []

    def check(module, prefix):
        local_state = _local_state(module)
        for name, param in local_state.items():
            key = prefix + name
            if key in state_dict:
                problem = _state_entry_problem(key, param, state_dict[key])
                if problem is not None:
                    problems.append(problem)
        _key_mismatches(module, state_dict, prefix, local_state, lost_keys, unfound_keys)
        for name, child in module._modules.items():
            if child is not None:
                check(child, prefix + name + ".")

    check(root, "")
    return problems, lost_keys, unfound_keys


def _key_mismatches(module, state_dict, prefix, local_state, lost_keys, unfound_keys):
    """Appends the module's tensors missing from `state_dict` and the keys under `prefix` it cannot place."""
    for name in local_state:
        if prefix + name not in state_dict:
            lost_keys.append(prefix + name)
    for key in state_dict.keys():
        if key.startswith(prefix):
            input_name = key[len(prefix):].split(".", 1)[0]
            if input_name not in module._modules and input_name not in local_state:
                unfound_keys.append(key)


def _key_errors(lost_keys, unfound_keys):
    errors = []
    if len(lost_keys) > 0:
        errors.append("lost key(s) in state_dict: {}. ".format(", ".join('"{}"'.format(k) for k in lost_keys)))
    if len(unfound_keys) > 0:
        errors.append("unfound key(s) in state_dict: {}. ".format(", ".join('"{}"'.format(k) for k in unfound_keys)))
    return errors


def _load_error(module, errors):
    return RuntimeError("Error(s) in loading state_dict for {}:\n\t{}".format(module.__class__.__name__,
                                                                          "\n\t".join(errors)))


def _as_parameter(value):
    """A plain tensor becomes a new parameter of its shape holding its values; anything else stays."""
    if isinstance(value, QTensor) and not isinstance(value, Parameter):
        param = Parameter(value.shape)
        param.init_from_tensor(value)
        return param
    return value


def _add_at_free_key(seq, start, module):
    # a key computed from a length never overwrites a child already registered under it
    seq.add_module(_next_free_key(seq._modules, start), module)


def _update_from_pairs(container, pairs, kind):
    """Assigns each (key, value) element of `pairs` through the container's item assignment."""
    for j, p in enumerate(pairs):
        if not isinstance(p, container_abcs.Iterable):
            raise TypeError(kind + " update sequence element #" + str(j) + " should be Iterable; is" + type(p).__name__)
        if not len(p) == 2:
            raise ValueError(kind + " update sequence element #" + str(j) + " has length " + str(len(p))
                             + "; 2 is required")
        value = p[1]
        container[p[0]] = value


def _abs_string_index(n, idx):
    """The key of list position `idx` among `n` (negative positions count from the end)."""
    idx = operator.index(idx)
    if not (-n <= idx < n):
        raise IndexError("index {} is out of range".format(idx))
    if idx < 0:
        idx += n
    return str(idx)


def _is_torch_module(module):
    torch = sys.modules.get("torch")
    return torch is not None and isinstance(module, torch.nn.Module)


def _check_module_value(module):
    if not isinstance(module, Module) and module is not None and not _is_torch_module(module):
        raise TypeError("{} is not a Module subclass".format(module))


# dtype codes by kind: a loaded value may not come from a wider kind than the tensor receiving it
_DTYPE_KINDS = {0: 0, 1: 1, 2: 1, 3: 1, 4: 1, 5: 1, 6: 2, 7: 2, 10: 2, 8: 3, 9: 3}
_NUMPY_KINDS = {"b": 0, "u": 1, "i": 1, "f": 2, "c": 3}


def _dtype_kind(value):
    import numpy as np

    if isinstance(value, np.ndarray):
        return _NUMPY_KINDS.get(value.dtype.kind)
    try:
        return _DTYPE_KINDS.get(int(value.dtype))
    except (TypeError, ValueError):
        return None


def _arrays_for_torch_entries(state_dict):
    """`state_dict` with the entries of the torch backend (torch tensors, package tensors over them)
    as arrays, which loading copies like any array."""
    torch = sys.modules.get("torch")
    if torch is None:
        return state_dict
    for key, value in list(state_dict.items()):
        data = value.data if isinstance(value, QTensor) else value
        if isinstance(data, torch.Tensor):
            state_dict[key] = data.detach().cpu().numpy()
    return state_dict


def _state_entry_problem(key, param, value):
    """Why `value` cannot be copied into `param`, or None."""
    import numpy as np

    if not isinstance(value, (QTensor, np.ndarray)):
        return 'value for "{}" is a {}, not a tensor'.format(key, type(value).__name__)
    if not isinstance(param, QTensor):
        return 'the model holds a {} under "{}", not a tensor'.format(type(param).__name__, key)
    got, want = list(value.shape), list(param.shape)
    if got != want:
        return 'shape mismatch for "{}": the state_dict holds {}, the model {}'.format(key, got, want)
    got_kind, want_kind = _dtype_kind(value), _dtype_kind(param)
    if got_kind is not None and want_kind is not None and got_kind > want_kind:
        return 'dtype mismatch for "{}": cannot copy {} into {}'.format(key, value.dtype, param.dtype)
    return None


_TORCH_NAMES = ("torch", "torch-native")


def _torch_backend_current():
    # `global_backend_name` of this module is rebound by set_backend
    return global_backend_name in _TORCH_NAMES


def make_plain(cls, *args, **kwargs):
    """An object of the package class `cls` itself, never its torch form: for the modules that a
    computation makes and drops again (the observables of a measurement), which no model holds."""
    obj = object.__new__(cls)
    obj.__init__(*args, **kwargs)
    return obj


def _plain_module(cls):
    """An empty object of the module class `cls` itself, whatever the backend (see `Module.__reduce_ex__`)."""
    return object.__new__(cls)


def _refuse_crossing_module(module):
    owner = "torch" if "_tavlo_views" in module.__dict__ else "native"
    raise TypeError(crossing_message("module (" + type(module).__name__ + ")", owner,
                                     "build it again, or save and load its state_dict"))


def _refuse_torch_inputs(x, args, kwargs):
    """Called where a native module's forward raised TypeError: raises the backend-crossing error when
    an input is a package tensor made under the torch backend (the core's own error names only its
    argument types); returns otherwise, for the caller to re-raise."""
    if global_backend_name in _TORCH_NAMES:
        return
    torch = sys.modules.get("torch")
    if torch is None:
        return
    for t in chain((x,), args, kwargs.values()):
        if isinstance(t, QTensor) and isinstance(getattr(t, "data", None), torch.Tensor):
            raise TypeError(crossing_message("tensor", "torch")) from None


def check_module_backend(module):
    """Refuses a module that holds tensors of the other backend (one without any still computes)."""
    d = module.__dict__
    if (global_backend_name in _TORCH_NAMES) is not ("_tavlo_views" in d) and (d.get("_parameters")
                                                                              or d.get("_buffers")):
        _refuse_crossing_module(module)


def _to_takes_a_device(value):
    """The text of `Module.to` given something else than a device code."""
    return ("Module.to takes a device code (DEV_CPU, DEV_GPU_0, ...), got " + repr(value) + "; a model keeps "
            "the dtype it was built with: build it again with dtype=... and load the old model's state_dict() "
            "into it with load_state_dict")


_registry_entry = _core.tavlo._module_registry_entry
_MISSING = object()
_OBJECT_GETATTRIBUTE = object.__dict__["__getattribute__"]
_GETSET = type(type.__dict__["__dict__"])


def _read_children_in_core(cls):
    """Let the core answer reads of `cls`'s attributes when its lookup is Module's: its
    `__getattr__` is `Module.__getattr__`, its `__getattribute__` and `__dict__` are the stock
    ones. The core's hook answers a child, parameter or buffer from the registries without the
    AttributeError that the interpreter's own hook builds and drops before it calls `__getattr__`,
    and calls `__getattr__` for every other miss, so every read gives what it gave. Any other
    class keeps the interpreter's hook."""
    found = {}
    for klass in cls.__mro__:
        ns = vars(klass)
        for key in ("__getattr__", "__getattribute__", "__dict__"):
            if key not in found and key in ns:
                found[key] = ns[key]
    if (found.get("__getattr__") is _MODULE_GETATTR and found.get("__getattribute__") is _OBJECT_GETATTRIBUTE
            and type(found.get("__dict__")) is _GETSET):
        _core.tavlo._module_attribute_hook(cls)


class Module:
    """Base class of every layer: registries of parameters, buffers and child modules.

    A subclass sets its parameters (`Parameter`), buffers and child modules as attributes in
    `__init__` (after `super().__init__()`) and defines `forward(x, ...)`; calling the module runs
    `forward`, e.g. x [batch, n_features] -> output [batch, n_outputs]. `parameters()` lists the
    parameters of the module and its children for an optimizer, `zero_grad()` clears their
    gradients, `state_dict()` and `load_state_dict()` save and restore them (by name), `train()` and
    `eval()` set the training mode, and `to(device)` moves them.

    Under the torch backend a module class makes its torch form (`pytavlo.nn.torch.module.torch_form`),
    which is also a `torch.nn.Module`."""

    forward: "Callable[..., Any]"

    def __new__(cls, *args, **kwargs):
        if global_backend_name in _TORCH_NAMES:
            from pytavlo.nn.torch.module import torch_form

            form = torch_form(cls)
            if form is not cls:
                return object.__new__(form)
        return object.__new__(cls)

    def __init__(self, name="", *args, **kwargs):
        self.train_mode = False
        self.training = False
        self.name = name
        self._parameters = OrderedDict()
        self._buffers = OrderedDict()
        self._modules = OrderedDict()
        self.backend = 0
        self._opinfo = deque()

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        _read_children_in_core(cls)

    # ---- pickling ----------------------------------------------------------------------------
    # A copy or an unpickled module is made as an object of its own class, as `object.__reduce_ex__`
    # would make it, but not through `__new__`: under the torch backend that gives the class's torch
    # form, which a native module's state does not fill (its first call failed inside torch); a
    # native module stays native and its call refuses the crossing like any native module's.
    def __reduce_ex__(self, protocol):
        return _plain_module, (type(self),), self.__getstate__()

    def __getstate__(self):
        return self.__dict__

    def __setstate__(self, state) -> "None":
        self.__dict__.update(state)

    # ---- registration ------------------------------------------------------------------------
    def _buffer_setter(self, name, tensor_buffer):
        self._buffers[name] = tensor_buffer

    @typechecked
    def register_buffer(self, name: "str", tensor_buffer: "Optional[QTensor]") -> "None":
        if "_buffers" not in self.__dict__:
            raise AttributeError("cannot assign buffer before Module.__init__() call")
        if "." in name:
            raise KeyError('buffer name can\'t contain "."')
        if name == "":
            raise KeyError('buffer name can\'t be empty string ""')
        if _answers_to(self, name) and name not in self._buffers:
            raise KeyError("attribute '{}' already exists".format(name))
        if tensor_buffer is None or isinstance(tensor_buffer, QTensor):
            self._buffer_setter(name, tensor_buffer)
            return None
        try:
            self._buffer_setter(name, tensor_buffer)
        except Exception as exc:
            raise TypeError("cannot assign  object to buffer '{}' (Tensor or None required)".format(name)) from exc
        return None

    @typechecked
    def register_parameter(self, name: "str", param: "Optional[Parameter]") -> "None":
        if "_parameters" not in self.__dict__:
            raise AttributeError("cannot assign parameter before Module.__init__() call")
        if "." in name:
            raise KeyError('parameter name can\'t contain "."')
        if name == "":
            raise KeyError('parameter name can\'t be empty string ""')
        if _answers_to(self, name) and name not in self._parameters:
            raise KeyError("attribute '{}' already exists".format(name))
        if param is None:
            self._parameters[name] = None
            return None
        if not isinstance(param, Parameter):
            raise TypeError("cannot assign object to parameter '{}' (Parameter or None required)".format(name))
        self._parameters[name] = param
        return None

    @typechecked
    def add_module(self, name: "str", module: "Optional['Module']") -> "None":
        _check_module_value(module)
        if _answers_to(self, name) and name not in self._modules:
            raise KeyError("attribute '{}' already exists".format(name))
        if "." in name:
            raise KeyError('module name can\'t contain ".", got: {}'.format(name))
        if name == "":
            raise KeyError('module name can\'t be empty string ""')
        self._modules[name] = module
        return None

    # ---- attribute routing -------------------------------------------------------------------
    def __getattr__(self, name: "str") -> "Union[QTensor, 'Module']":
        # the check of `typechecked` written out: the interpreter calls this hook on every read that
        # misses the instance, and a wrapper's frame costs more than the reads below
        if type(name) is not str:
            raise _incorrect("name", "str", name)
        # the parameters', buffers' and child modules' registries, in that order (the core's lookup,
        # which the core's attribute hook of Module classes makes too)
        found = _registry_entry(self.__dict__, name, _MISSING)
        if found is not _MISSING:
            return found
        raise AttributeError("'{}' object has no attribute '{}'".format(type(self).__name__, name))

    @typechecked
    def __setattr__(self, name: "str", value: "Union[QTensor, 'Module']") -> "None":
        def remove_from(*dicts_or_sets):
            for d in dicts_or_sets:
                if name in d:
                    if isinstance(d, dict):
                        del d[name]
                    else:
                        d.discard(name)

        d = self.__dict__
        if "_tavlo_views" in d:
            if d.get("_tavlo_setting") == name:
                return object.__setattr__(self, name, value)
            return type(self)._torch_setattr(self, name, value)
        params = d.get("_parameters")
        if isinstance(value, OrderedDict):
            if name in ("_parameters", "_buffers", "_modules"):
                object.__setattr__(self, name, value)
                return None
            for key, item in value.items():
                if isinstance(item, QTensor) and item.requires_grad:
                    if params is None:
                        raise AttributeError("cannot assign parameters before Module.__init__() call")
                    remove_from(self.__dict__, self._buffers, self._modules)
                    self.register_parameter(name + "_var@quantum_" + key, item)
            object.__setattr__(self, name, value)
            return None
        if isinstance(value, Parameter):
            if params is None:
                raise AttributeError("cannot assign parameters before Module.__init__() call")
            remove_from(self.__dict__, self._buffers, self._modules)
            self.register_parameter(name, value)
            return None
        if params is not None and name in params:
            if value is not None:
                raise TypeError("cannot assign parameter '{}' (nn.parameter.Parameter or None expected)".format(name))
            self.register_parameter(name, value)
            return None
        modules = d.get("_modules")
        if isinstance(value, Module):
            if modules is None:
                raise AttributeError("cannot assign module before Module.__init__() call")
            remove_from(self.__dict__, self._parameters, self._buffers)
            modules[name] = value
            return None
        if modules is not None and name in modules:
            if value is not None:
                raise TypeError("cannot assign as child module '{}' (Module or None expected)".format(name))
            modules[name] = value
            return None
        buffers = d.get("_buffers")
        if buffers is not None and name in buffers:
            if value is None or isinstance(value, QTensor) or type(buffers[name]) is type(value):
                buffers[name] = value
                return None
            raise TypeError(
                "cannot assign " + str(type(value)) + " as buffer '" + name + "' (QTensor or None expected)"
            )
        object.__setattr__(self, name, value)
        return None

    def __delattr__(self, name):
        if name in self._parameters:
            del self._parameters[name]
        elif name in self._buffers:
            del self._buffers[name]
        elif name in self._modules:
            del self._modules[name]
        else:
            object.__delattr__(self, name)

    # ---- state dictionary saving ---------------------------------------------------------------
    def _save_to_state_dict(self, destination, prefix, keep_vars):
        for name, param in self._parameters.items():
            if param is None:
                continue
            destination[prefix + name] = param if keep_vars is True else param.detach()
        for name, buf in self._buffers.items():
            if buf is None:
                continue
            destination[prefix + name] = buf
        return None

    # ---- traversal -----------------------------------------------------------------------------
    def children(self) -> "Iterator['Module']":
        for _, module in self.named_children():
            yield module

    def named_children(self) -> "Iterator[Tuple[str, 'Module']]":
        memo = set()
        for name, module in self._modules.items():
            if module is not None and module not in memo:
                memo.add(module)
                yield name, module

    @typechecked
    def named_modules(self, memo: "Optional[Set['Module']]" = None, prefix: "str" = "",
                      remove_duplicate: "bool" = True):
        if memo is not None and type(memo) is not set:
            msg = "Argument 'memo' has incorrect type (expected set, got {})".format(type(memo).__name__)
            if isinstance(memo, set):
                msg += ". Subclasses of built-in types are refused: pass an exact set"
            raise TypeError(msg)

        return _walk_modules(self, memo, prefix, remove_duplicate)

    @typechecked
    def get_submodule(self, target: "str") -> "'Module'":
        if target == "":
            return self
        atoms = target.split(".")
        mod = self
        for item in atoms:
            try:
                getattr(mod, item)
            except AttributeError:
                raise AttributeError(type(mod).__name__ + " has no attribute `" + item + "`") from None
            mod = getattr(mod, item)
            if not isinstance(mod, Module):
                raise AttributeError("`" + item + "` is not a Module")
        return mod

    @typechecked
    def _named_members(self, get_members_fn, prefix="", recurse=True, remove_duplicate: "bool" = True):
        yield from _members(self, get_members_fn, prefix, recurse, remove_duplicate)

    @typechecked
    def named_buffers(
        self, prefix: "str" = "", recurse: "bool" = True, remove_duplicate: "bool" = True
    ) -> "Iterator[Tuple[str, QTensor]]":
        gen = self._named_members(_buffer_items, prefix=prefix, recurse=recurse, remove_duplicate=remove_duplicate)
        yield from gen

    @typechecked
    def named_parameters(
        self, prefix: "str" = "", recurse: "bool" = True, remove_duplicate: "bool" = True
    ) -> "Iterator[Tuple[str, Parameter]]":
        if type(self)._named_members is _NAMED_MEMBERS:
            yield from _members(self, _parameter_items, prefix, recurse, remove_duplicate)
            return
        gen = self._named_members(_parameter_items, prefix=prefix, recurse=recurse, remove_duplicate=remove_duplicate)
        yield from gen

    T_destination = TypeVar("T_destination", bound=Dict[str, Any])

    @typechecked
    def state_dict(self, destination: "T_destination" = None, prefix: "str" = "", keep_vars=False):
        if destination is None:
            destination = OrderedDict()
            destination._metadata = OrderedDict()
        self._save_to_state_dict(destination, prefix, keep_vars)
        for name, module in self._modules.items():
            if module is not None:
                module.state_dict(destination, prefix + name + ".", keep_vars)
        return destination

    # ---- recursive application and device moves -----------------------------------------------
    def _apply(self, fn):
        for module in self.children():
            module._apply(fn)
        for param in self._parameters.values():
            if param is None:
                continue
            fn(param)
            grad = param.grad
            if grad is not None:
                fn(grad)
        for key, buf in self._buffers.items():
            if buf is not None:
                self._buffers[key] = fn(buf)
        return self

    def apply(self, fn):
        for module in self.children():
            module.apply(fn)
        fn(self)
        return self

    def _apply_backend(self, backend_id):
        for module in self.children():
            module._apply_backend(backend_id)
        self.backend = backend_id
        return self

    def to_gpu(self, device=DEV_GPU_0):
        self.backend = device
        self._apply_backend(device)
        return self._apply(lambda t: global_backend.toGPU(t, device))

    toGPU = to_gpu

    def to_cpu(self):
        device = DEV_CPU
        self._apply_backend(device)
        self.backend = device
        return self._apply(lambda t: t.toCPU())

    toCPU = to_cpu

    def to(self, device):
        if isinstance(device, bool) or not isinstance(device, numbers.Integral):
            raise TypeError(_to_takes_a_device(device))
        if device != DEV_CPU and device < DEV_GPU_0:
            # a code between the host's and the first accelerator's names no device: moving to the
            # host instead would pass for the move asked for
            raise ValueError("Module.to: " + repr(device) + " is no device code; the host is DEV_CPU ("
                             + str(DEV_CPU) + "), accelerators DEV_GPU_0 (" + str(DEV_GPU_0) + "), DEV_GPU_1, ...")
        if device >= DEV_GPU_0:
            self.to_gpu(device)
        else:
            self.to_cpu()
        return self

    # ---- state dictionary loading --------------------------------------------------------------
    def _state_dict_copy_helper(self, param, input_param):
        return global_backend._state_dict_copy_helper(param, input_param)

    def _copy_data_from_state_dict(self, state_dict, prefix, lost_keys, unfound_keys):
        local_state = _local_state(self)
        for name, param in local_state.items():
            key = prefix + name
            if key in state_dict:
                self._state_dict_copy_helper(param, state_dict[key])
        _key_mismatches(self, state_dict, prefix, local_state, lost_keys, unfound_keys)
        return None

    def load_state_dict(self, state_dict: "Mapping[str, Any]", strict=True) -> "None":
        state_dict = _arrays_for_torch_entries(state_dict.copy())
        lost_keys = []
        unfound_keys = []

        # every entry and, under strict loading, every key is checked before the first copy, so a
        # refused dictionary cannot leave the model half-loaded
        problems, lost_before, unfound_before = _state_dict_problems(self, state_dict)
        if problems:
            raise _load_error(self, problems)
        if (lost_before or unfound_before) and strict:
            raise _load_error(self, _key_errors(lost_before, unfound_before))

        def load(module, prefix=""):
            module._copy_data_from_state_dict(state_dict, prefix, lost_keys, unfound_keys)
            for name, child in module._modules.items():
                if child is not None:
                    load(child, prefix + name + ".")

        # a copy that raises or is interrupted on the way gives every tensor its old values back
        kept = _kept_values(self)
        try:
            load(self)
        except BaseException:
            for param, value in kept:
                param._copy_c_data_from(value)
            raise
        errors = _key_errors(lost_keys, unfound_keys)
        if len(errors) == 0:
            return None
        if strict:
            raise _load_error(self, errors)
        return errors

    def parameters(self, recurse=True) -> "List[Parameter]":
        cls = type(self)
        if cls.named_parameters is _NAMED_PARAMETERS and cls._named_members is _NAMED_MEMBERS:
            return _parameter_list(self, recurse)
        return [param for _, param in self.named_parameters(recurse=recurse)]

    def modules(self):
        return [m for m in self._modules.values() if isinstance(m, Module)]

    # ---- invocation and modes ------------------------------------------------------------------
    def __call__(self, x, *args, **kwargs):
        check_module_backend(self)
        if x is not None and type(x) is not QTensor:  # a tensor is its own `to_tensor`
            try:
                x = tensor.to_tensor(x)
            except Exception:
                pass
        try:
            if args or kwargs:
                return self.forward(x, *args, **kwargs)
            return self.forward(x)
        except TypeError:
            _refuse_torch_inputs(x, args, kwargs)
            raise

    forward = _forward_unimplemented

    def train(self, mode=True):
        if type(mode) is not bool:
            raise ValueError("training mode is expected to be boolean")
        self.train_mode = mode
        self.training = mode
        for module in self.children():
            module.train(mode)
        return self

    def eval(self):
        self.train_mode = False
        self.training = False
        for module in self._modules.values():
            if module is not None:
                module.eval()
        return None

    @typechecked
    def zero_grad(self, set_to_none: "bool" = True) -> "None":
        params = self.parameters()
        if set_to_none and _drop_grads(params):
            return None
        for p in params:
            if p.grad is None:
                continue
            if set_to_none or not p.requires_grad:
                # a frozen parameter (requires_grad False) gets no new gradient: its last one is dropped
                p.grad = None
            else:
                p.zero_grad()
        return None


_MODULE_GETATTR = Module.__dict__["__getattr__"]
_read_children_in_core(Module)


def _walk_modules(root, memo, prefix, remove_duplicate):
    """The (name, module) pairs of `named_modules`: `root` under `prefix`, then the modules below it,
    depth first in registration order, in one frame for the whole tree. A descendant whose class has
    a `named_modules` of its own walks its part of the tree itself (sharing `memo`)."""
    if memo is None:
        memo = set()
    if root in memo:
        return
    if remove_duplicate:
        memo.add(root)
    yield prefix, root
    stack = [(prefix, iter(root._modules.items()))]
    limit = sys.getrecursionlimit()
    while stack:
        pre, children = stack[-1]
        for name, module in children:
            if module is None:
                continue
            sub = pre + "." + name if pre else name
            if type(module).named_modules is not _NAMED_MODULES:
                yield from module.named_modules(memo, sub, True if remove_duplicate else False)
                continue
            if module in memo:
                continue
            if remove_duplicate:
                memo.add(module)
            yield sub, module
            if not module._modules:
                continue  # a leaf (most modules): nothing to descend into
            if len(stack) >= limit:
                # a module that holds itself, walked without removing duplicates
                raise RecursionError("maximum recursion depth exceeded while walking the modules")
            stack.append((sub, iter(module._modules.items())))
            break
        else:
            stack.pop()


def _parameter_list(root, recurse):
    """`[p for _, p in root.named_parameters(recurse=recurse)]` for a class that keeps Module's
    `named_parameters` and `_named_members`, without the layers of generators above the walk and
    without the members' names: every training step lists the parameters (`zero_grad`)."""
    if not recurse:
        modules = ((None, root),)
    elif type(root).named_modules is _NAMED_MODULES:
        modules = _walk_modules(root, None, "", True)
    else:
        modules = root.named_modules(prefix="", remove_duplicate=True)
    params, memo = [], set()
    for _, module in modules:
        for v in module._parameters.values():
            if v is None or v in memo:
                continue
            memo.add(v)
            params.append(v)
    return params


def _members(root, get_members_fn, prefix, recurse, remove_duplicate):
    """The (name, member) pairs of `_named_members`: the members `get_members_fn(module)` gives of
    each module of the walk (only `root` without `recurse`), leaving out None and, when duplicates
    are removed, a member met before. The walk is `_walk_modules` unless `root`'s class has a
    `named_modules` of its own, which then runs."""
    if not recurse:
        modules = ((prefix, root),)
    elif type(root).named_modules is _NAMED_MODULES:
        modules = _walk_modules(root, None, prefix, remove_duplicate)
    else:
        modules = root.named_modules(prefix=prefix, remove_duplicate=remove_duplicate)
    memo = set()
    for module_prefix, module in modules:
        for k, v in get_members_fn(module):
            if v is None or v in memo:
                continue
            if remove_duplicate:
                memo.add(v)
            yield (module_prefix + "." + k if module_prefix else k), v


_CORE_TENSOR = _core.Tensor
_drop_core_grads = _core.tavlo._drop_grads
_QTENSOR_GRAD = QTensor.__dict__["grad"]


def _drop_grads(params):
    """Sets the gradient of every parameter of `params` to None in one core call, when each is a
    tensor of the native backend whose class reads its gradient through QTensor's own `grad` (True);
    anything else is left to the caller's loop (False), before any gradient is touched."""
    if _torch_backend_current():
        return False
    datas = []
    for p in params:
        data = getattr(p, "data", None)
        if getattr(type(p), "grad", None) is not _QTENSOR_GRAD or type(data) is not _CORE_TENSOR:
            return False
        datas.append(data)
    _drop_core_grads(datas)
    return True


def _parameter_items(module):
    return module._parameters.items()


def _buffer_items(module):
    return module._buffers.items()


_NAMED_MODULES = Module.named_modules


def _snapshot(iterable):
    """A list of the items of `iterable`, taken before the receiver changes (it may be the receiver)."""
    return list(iterable)


class ModuleList(Module):
    """A list of child modules, registered under the keys "0", "1", ..."""

    _modules: "type_OrderedDict[str, Module]"

    def __init__(self, modules: "Optional[Iterable[Module]]" = None) -> "None":
        super(ModuleList, self).__init__()
        if modules is not None:
            self += modules

    def _get_abs_string_index(self, idx):
        return _abs_string_index(len(self), idx)

    def __getitem__(self, idx: "Union[int, slice]") -> "Union[Module, 'ModuleList']":
        if isinstance(idx, slice):
            return self.__class__(list(self._modules.values())[idx])
        return self._modules[self._get_abs_string_index(idx)]

    @typechecked
    def __setitem__(self, idx: "int", module: "Module") -> "None":
        idx = self._get_abs_string_index(idx)
        setattr(self, str(idx), module)
        return None

    def __delitem__(self, idx: "Union[int, slice]") -> "None":
        if isinstance(idx, slice):
            for k in range(len(self._modules))[idx]:
                delattr(self, str(k))
        else:
            delattr(self, self._get_abs_string_index(idx))
        str_indices = [str(i) for i in range(len(self._modules))]
        self._modules = OrderedDict(list(zip(str_indices, self._modules.values(), strict=True)))
        return None

    def __len__(self) -> "int":
        return len(self._modules)

    def __iter__(self) -> "Iterator[Module]":
        return iter(self._modules.values())

    def __iadd__(self, modules: "Iterable[Module]") -> "'ModuleList'":
        return self.extend(modules)

    def __add__(self, other: "Iterable[Module]") -> "'ModuleList'":
        combined = ModuleList()
        for i, module in enumerate(chain(self, other)):
            combined.add_module(str(i), module)
        return combined

    def __dir__(self):
        keys = super(ModuleList, self).__dir__()
        return [key for key in keys if not key.isdigit()]

    @typechecked
    def insert(self, index: "int", module: "Module") -> "None":
        # the value is checked like `add_module` does and the index normalised like a list's insert,
        # so the keys stay "0" .. "n" in order
        _check_module_value(module)
        items = list(self._modules.values())
        items.insert(index, module)
        self._modules.clear()
        for i, m in enumerate(items):
            self._modules[str(i)] = m
        return None

    def append(self, module: "Module") -> "'ModuleList'":
        self.add_module(_next_free_key(self._modules, len(self)), module)
        return self

    def extend(self, modules: "Iterable[Module]") -> "'ModuleList'":
        if not isinstance(modules, container_abcs.Iterable):
            raise TypeError("ModuleList.extend should be called with an iterable, but got " + type(modules).__name__)
        offset = len(self)
        for i, module in enumerate(_snapshot(modules)):
            self.add_module(_next_free_key(self._modules, offset + i), module)
        return self

    def forward(self, x, *args, **kwargs):
        return None


T = TypeVar("T", bound=Module)


class ParameterDict(Module):
    """An ordered dictionary of parameters with string keys; each value is the attribute of its key."""

    def __init__(self, parameters: "Any" = None) -> "None":
        super(ParameterDict, self).__init__()
        self._keys = {}
        if parameters is not None:
            self.update(parameters)

    @typechecked
    def _key_to_attr(self, key: "str") -> "str":
        return key

    @typechecked
    def __getitem__(self, key: "str") -> "Any":
        attr = self._key_to_attr(key)
        return getattr(self, attr)

    @typechecked
    def __setitem__(self, key: "str", value: "Any") -> "None":
        # a key may not take the place of the container's own attributes (its flags, registries,
        # `_keys` or methods); the key is entered only once the value is stored
        if key not in self._keys and (key in self.__dict__ or hasattr(type(self), key)):
            raise KeyError("attribute '{}' already exists".format(key))
        attr = self._key_to_attr(key)
        setattr(self, attr, _as_parameter(value))
        self._keys[key] = None
        return None

    @typechecked
    def __delitem__(self, key: "str") -> "None":
        del self._keys[key]
        attr = self._key_to_attr(key)
        delattr(self, attr)
        return None

    def __len__(self) -> "int":
        return len(self._keys)

    def __iter__(self) -> "Iterator[str]":
        return iter(self._keys)

    def __reversed__(self) -> "Iterator[str]":
        return reversed(list(self._keys))

    def copy(self) -> "'ParameterDict'":
        return ParameterDict(OrderedDict((k, self[k]) for k in self._keys))

    @typechecked
    def __contains__(self, key: "str") -> "bool":
        return key in self._keys

    @typechecked
    def setdefault(self, key: "str", default: "Optional[Any]" = None) -> "Any":
        if key not in self:
            self[key] = default
        return self[key]

    def clear(self) -> "None":
        for k in self._keys.copy():
            del self[k]
        return None

    @typechecked
    def pop(self, key: "str") -> "Any":
        v = self[key]
        del self[key]
        return v

    def popitem(self) -> "Tuple[str, Any]":
        k, _ = self._keys.popitem()
        self._keys[k] = None
        val = self[k]
        del self[k]
        return k, val

    @typechecked
    def get(self, key: "str", default: "Optional[Any]" = None) -> "Any":
        return self[key] if key in self else default

    def fromkeys(self, keys: "Iterable[str]", default: "Optional[Any]" = None) -> "'ParameterDict'":
        return ParameterDict((k, default) for k in keys)

    def keys(self) -> "Iterable[str]":
        return self._keys.keys()

    def items(self) -> "Iterable[Tuple[str, Any]]":
        return ((k, self[k]) for k in self._keys)

    def values(self) -> "Iterable[Any]":
        return (self[k] for k in self._keys)

    def update(self, parameters: "Union[Mapping[str, Any], 'ParameterDict']") -> "None":
        if not isinstance(parameters, container_abcs.Iterable):
            raise TypeError(
                "ParametersDict.update should be called with an iterable of key/value pairs, but got "
                + type(parameters).__name__
            )
        if isinstance(parameters, (OrderedDict, ParameterDict)):
            for key, parameter in parameters.items():
                self[key] = parameter
        elif isinstance(parameters, container_abcs.Mapping):
            for key, parameter in sorted(parameters.items()):
                self[key] = parameter
        else:
            _update_from_pairs(self, parameters, "ParameterDict")
        return None

    def __call__(self, input):
        raise RuntimeError("ParameterDict should not be called.")

    def __or__(self, other: "'ParameterDict'") -> "'ParameterDict'":
        copy = self.copy()
        copy.update(other)
        return copy

    def __ror__(self, other: "'ParameterDict'") -> "'ParameterDict'":
        copy = other.copy()
        copy.update(self)
        return copy

    def __ior__(self, other: "'ParameterDict'"):
        self.update(other)
        return self


class ParameterList(Module):
    """A list of parameters, each the attribute named by its position."""

    def __init__(self, values: "Optional[Iterable[Parameter]]" = None) -> "None":
        super(ParameterList, self).__init__()
        self._size = 0
        if values is not None:
            self += values

    def _get_abs_string_index(self, idx):
        return _abs_string_index(len(self), idx)

    @overload
    def __getitem__(self, idx: "int") -> "Parameter": ...

    @overload
    def __getitem__(self: "T", idx: "slice") -> "T": ...

    def __getitem__(self, idx):
        if isinstance(idx, slice):
            start, stop, step = idx.indices(len(self))
            out = self.__class__()
            for i in range(start, stop, step):
                out.append(self[i])
            return out
        idx = self._get_abs_string_index(idx)
        return getattr(self, idx)

    @typechecked
    def __setitem__(self, idx: "int", param: "Union[QTensor, Parameter]") -> "None":
        idx = self._get_abs_string_index(idx)
        setattr(self, idx, _as_parameter(param))
        return None

    def __len__(self) -> "int":
        return self._size

    def __iter__(self) -> "Iterator[Parameter]":
        return iter(self[i] for i in range(len(self)))

    def __iadd__(self, parameters: "Iterable[Parameter]") -> "'ParameterList'":
        return self.extend(parameters)

    def __dir__(self):
        keys = super(ParameterList, self).__dir__()
        return [key for key in keys if not key.isdigit()]

    def append(self, value: "Parameter") -> "'ParameterList'":
        new_idx = len(self)
        self._size += 1
        try:
            self[new_idx] = value
        except BaseException:
            # a refused value leaves no empty position behind
            self._size -= 1
            raise
        return self

    def extend(self, values: "Iterable[Parameter]") -> "'ParameterList'":
        if not isinstance(values, container_abcs.Iterable) or isinstance(values, QTensor):
            raise TypeError("ParameterList.extend should be called with an iterable, but got " + type(values).__name__)
        for value in values:
            self.append(value)
        return self

    def forward(self, x, *args, **kwargs):
        return None


class Sequential(Module):
    """A chain of child modules: calling it feeds the input through them in order.

    `Sequential(m1, m2, ...)` or `Sequential(OrderedDict(name=module, ...))`; the output of each
    module is the input of the next, so the shapes chain: Sequential(Linear(4, 8), Linear(8, 2))
    maps [batch, 4] to [batch, 2]. Indexing gives a child (IndexError out of range).
    """

    _modules: "Dict[str, Module]"

    def __init__(self, *args):
        super(Sequential, self).__init__()
        if len(args) == 1 and isinstance(args[0], OrderedDict):
            for key, module in args[0].items():
                self.add_module(key, module)
        else:
            for idx, module in enumerate(args):
                self.add_module(str(idx), module)

    def _get_item_by_idx(self, iterator, idx) -> "T":
        size = len(self)
        idx = operator.index(idx)
        if not -size <= idx < size:
            raise IndexError("index {} is out of range".format(idx))
        idx %= size
        return next(islice(iterator, idx, None))

    def __getitem__(self, idx: "Union[slice, int]") -> "Union['Sequential', T]":
        if isinstance(idx, slice):
            return self.__class__(OrderedDict(list(self._modules.items())[idx]))
        return self._get_item_by_idx(self._modules.values(), idx)

    @typechecked
    def __setitem__(self, idx: "int", module: "Module") -> "None":
        key = self._get_item_by_idx(self._modules.keys(), idx)
        if type(key) is not str:
            raise TypeError("Expected %s, got %.200s" % ("str", type(key).__name__))
        setattr(self, key, module)
        return None

    def __delitem__(self, idx: "Union[slice, int]") -> "None":
        if isinstance(idx, slice):
            for key in list(self._modules.keys())[idx]:
                delattr(self, key)
        else:
            key = self._get_item_by_idx(self._modules.keys(), idx)
            delattr(self, key)
        str_indices = [str(i) for i in range(len(self._modules))]
        self._modules = OrderedDict(list(zip(str_indices, self._modules.values(), strict=True)))
        return None

    def __len__(self) -> "int":
        return len(self._modules)

    def __add__(self, other) -> "'Sequential'":
        if not isinstance(other, Sequential):
            raise ValueError(
                "add operator supports only objects of Sequential class, but " + str(type(other)) + " is given."
            )
        ret = Sequential()
        for layer in self:
            ret.append(layer)
        for layer in other:
            ret.append(layer)
        return ret

    def pop(self, key: "Union[int, slice]") -> "Module":
        v = self[key]
        del self[key]
        return v

    def __iadd__(self, other) -> "'Sequential'":
        if not isinstance(other, Sequential):
            raise ValueError(
                "add operator supports only objects of Sequential class, but " + str(type(other)) + " is given."
            )
        offset = len(self)
        for i, module in enumerate(_snapshot(other)):
            _add_at_free_key(self, i + offset, module)
        return self

    @typechecked
    def __mul__(self, other: "int") -> "'Sequential'":
        if other <= 0:
            raise ValueError("Non-positive multiplication factor {} for {}".format(other, type(self)))
        combined = Sequential()
        offset = 0
        for _ in range(other):
            for module in self:
                combined.add_module(str(offset), module)
                offset += 1
        return combined

    @typechecked
    def __rmul__(self, other: "int") -> "'Sequential'":
        return self.__mul__(other)

    @typechecked
    def __imul__(self, other: "int") -> "'Sequential'":
        if other <= 0:
            raise ValueError("Non-positive multiplication factor {} for {}".format(other, type(self)))
        chain_once = _snapshot(self._modules.values())
        offset = len(self)
        for _ in range(other - 1):
            for module in chain_once:
                _add_at_free_key(self, offset, module)
                offset += 1
        return self

    def __dir__(self):
        keys = super(Sequential, self).__dir__()
        return [key for key in keys if not key.isdigit()]

    def __iter__(self) -> "Iterator[Module]":
        return iter(self._modules.values())

    def forward(self, input):
        for module in self:
            input = module(input)
        return input

    def append(self, module: "Module") -> "'Sequential'":
        _add_at_free_key(self, len(self), module)
        return self

    @typechecked
    def insert(self, index: "int", module: "Module") -> "'Sequential'":
        if not isinstance(module, Module):
            raise AssertionError("module should be of type: {}".format(Module))
        n = len(self._modules)
        if not (-n <= index <= n):
            raise IndexError("Index out of range: {}".format(index))
        if index < 0:
            index += n
        # rebuilt in order under "0" .. "n": shifting by computed keys would overwrite or fail on
        # children whose keys are not their positions
        items = list(self._modules.values())
        items.insert(index, module)
        self._modules.clear()
        for i, m in enumerate(items):
            self._modules[str(i)] = m
        return self

    def extend(self, sequential) -> "'Sequential'":
        for layer in _snapshot(sequential):
            self.append(layer)
        return self


class ModuleDict(Module):
    """Child modules held under string keys chosen by the caller."""

    _modules: "Dict[str, Module]"

    def __init__(self, modules: "Optional[Mapping[str, Module]]" = None) -> "None":
        super(ModuleDict, self).__init__()
        if modules is not None:
            self.update(modules)

    @typechecked
    def __getitem__(self, key: "str") -> "Module":
        return self._modules[key]

    @typechecked
    def __setitem__(self, key: "str", module: "Module") -> "None":
        self.add_module(key, module)
        return None

    @typechecked
    def __delitem__(self, key: "str") -> "None":
        del self._modules[key]
        return None

    def __len__(self) -> "int":
        return len(self._modules)

    def __iter__(self) -> "Iterator[str]":
        return iter(self._modules)

    @typechecked
    def __contains__(self, key: "str") -> "bool":
        return key in self._modules

    def clear(self) -> "None":
        self._modules.clear()
        return None

    @typechecked
    def pop(self, key: "str") -> "Module":
        v = self[key]
        del self[key]
        return v

    def keys(self) -> "Iterable[str]":
        return self._modules.keys()

    def items(self) -> "Iterable[Tuple[str, Module]]":
        return self._modules.items()

    def values(self) -> "Iterable[Module]":
        return self._modules.values()

    def update(self, modules: "Mapping[str, Module]") -> "None":
        if not isinstance(modules, container_abcs.Iterable):
            raise TypeError(
                "ModuleDict.update should be called with an iterable of key/value pairs, but got "
                + type(modules).__name__
            )
        if isinstance(modules, (OrderedDict, ModuleDict, container_abcs.Mapping)):
            for key, module in modules.items():
                self[key] = module
        else:
            _update_from_pairs(self, modules, "ModuleDict")
        return None


# argument-count and keyword errors of every method of the module tree read as a compiled call
# boundary words them ("forward() takes at least 2 positional arguments (1 given)")
apply_call_boundary(globals(), Module, ModuleList, ParameterDict, ParameterList, Sequential, ModuleDict)
# the base class's own methods, after the boundary wrapped them: a class that overrides one of them
# is walked through its override
_NAMED_MEMBERS = Module._named_members
_NAMED_PARAMETERS = Module.named_parameters
