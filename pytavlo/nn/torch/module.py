"""`TorchModule`: the module base of the package's torch-backed layers, a `torch.nn.Module`.

A package `Parameter` assigned as an attribute is registered as a trainable torch parameter under
that name (its torch data, kept as a `torch.nn.Parameter`); reading it back gives the torch tensor,
which `torch.nn.functional` takes as a weight. A package tensor given to `register_buffer` is kept
as its torch tensor. `train` and `eval` set the package's `train_mode` flag next to torch's
`training`. Without torch the base is a plain class, so that the package's torch-flavoured classes
still load.

Under the torch backend every package module is made as its torch form (`torch_form`): a class
derived from `TorchForm` and from the package class, so the module is a `torch.nn.Module` that torch
models, `torch.nn.ModuleList` and `torch.optim` see whole, while its own code keeps reading package
tensors: a parameter or buffer read as an attribute is the package tensor over the registered torch
tensor.
"""

from pytavlo.backends import crossing_message

try:
    import torch

    _TorchBase = torch.nn.Module
except Exception:  # torch missing or broken
    torch = None
    _TorchBase = object


def _torch_data(value):
    """The torch tensor a package tensor holds under the torch backend, else None."""
    from pytavlo.tensor.tensor import QTensor

    if torch is not None and isinstance(value, QTensor) and isinstance(value.data, torch.Tensor):
        return value.data
    return None


def _unset(module, name):
    """Drops `name` as a plain attribute, buffer or submodule of `module`, so that a parameter
    assigned under that name replaces it (as an assignment does on the native backend and in torch;
    torch's registration alone refuses a name already in use)."""
    d = module.__dict__
    d.pop(name, None)
    d["_buffers"].pop(name, None)
    d["_modules"].pop(name, None)
    d["_non_persistent_buffers_set"].discard(name)


class TorchModule(_TorchBase):
    """Base of the package's classes that are also torch modules.

    A package `Parameter` set as an attribute is registered as a torch parameter of the same shape
    (reading it back gives the torch tensor). A class built on it is called like the package layer
    it mirrors, with torch tensors of the same shapes, e.g. [batch, n_features] -> [batch,
    n_outputs].
    """

    def __init__(self, *args, **kwargs):
        _TorchBase.__init__(self)
        name = args[0] if args else kwargs.get("name", "")
        object.__setattr__(self, "name", name)
        object.__setattr__(self, "train_mode", True)

    def __setattr__(self, name, value):
        from pytavlo.nn.parameter import Parameter

        if isinstance(value, Parameter):
            data = _torch_data(value)
            if data is not None:
                if not isinstance(data, torch.nn.Parameter):
                    data = value.data = torch.nn.Parameter(data, requires_grad=True)
                _unset(self, name)
                self.register_parameter(name, data)
                return
        _TorchBase.__setattr__(self, name, value)

    def register_buffer(self, name, tensor, persistent=True):
        data = _torch_data(tensor)
        return _TorchBase.register_buffer(self, name, tensor if data is None else data, persistent)

    def register_parameter(self, name, param):
        from pytavlo.nn.parameter import Parameter

        if isinstance(param, Parameter):
            data = _torch_data(param)
            if data is None:
                raise TypeError(crossing_message("parameter '" + name + "'", "native"))
            if not isinstance(data, torch.nn.Parameter):
                data = param.data = torch.nn.Parameter(data, requires_grad=True)
            param = data
        return _TorchBase.register_parameter(self, name, param)

    def load_state_dict(self, state_dict, strict=True, assign=False):
        """Loads `state_dict`; entries of the native backend (package tensors over core tensors, or
        arrays) are converted to torch tensors first, as loading from a file does. Whole or not at
        all: when the load is refused (a shape that differs, a key lost or unfound under `strict`) or
        raises or is interrupted on the way, every module of the tree gets its tensors back, the same
        objects with the values they had."""
        converted = _torch_state_dict(state_dict)
        kept = _kept_tensors(self)
        try:
            return _TorchBase.load_state_dict(self, converted, strict, assign)
        except BaseException:
            _put_back_tensors(kept)
            raise

    def _load_from_state_dict(self, state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys,
                              error_msgs):
        # reached from any torch module's load_state_dict (a torch model holding this module): the
        # entries of this module's own tensors are converted in torch's working copy of the mapping
        refused = {}
        for name, held in (*self._parameters.items(), *self._buffers.items()):
            key = prefix + name
            new = _as_torch_entry(state_dict[key]) if key in state_dict else None
            if new is not None:
                state_dict[key] = new
            problem = _narrowing_problem(key, held, state_dict.get(key))
            if problem is not None:
                # torch's copy would drop the imaginary part or the fraction: refused as the native
                # backend refuses it, and kept out of the copy as torch keeps an entry of another shape
                error_msgs.append(problem)
                refused[key] = state_dict.pop(key)
        try:
            return _TorchBase._load_from_state_dict(self, state_dict, prefix, local_metadata, strict, missing_keys,
                                                    unexpected_keys, error_msgs)
        finally:
            for key, value in refused.items():
                state_dict[key] = value
                if key in missing_keys:
                    missing_keys.remove(key)

    def train(self, mode=True):
        if not isinstance(mode, bool):
            raise ValueError("training mode is expected to be boolean")
        _TorchBase.train(self, mode)
        for module in self.modules():
            object.__setattr__(module, "train_mode", mode)
        return self

    def eval(self):
        return self.train(False)


def _kept_tensors(root):
    """Each module of the tree under `root` with its registered parameters and buffers, and a copy of
    the values of each tensor (once per tensor), for `_put_back_tensors`."""
    modules = [(m, dict(m._parameters), dict(m._buffers)) for m in _TorchBase.modules(root)]
    values = {}
    with torch.no_grad():
        for _, params, buffers in modules:
            for t in (*params.values(), *buffers.values()):
                if t is not None and id(t) not in values:
                    values[id(t)] = (t, t.detach().clone())
    return modules, list(values.values())


def _put_back_tensors(kept):
    modules, values = kept
    for m, params, buffers in modules:
        for registry, saved in ((m._parameters, params), (m._buffers, buffers)):
            registry.clear()
            registry.update(saved)
    with torch.no_grad():
        for t, value in values:
            t.copy_(value)


def _as_torch_entry(value):
    """The torch tensor of a state dict entry that is a package tensor or an array, else None."""
    import numpy as np

    from pytavlo.tensor.tensor import QTensor

    if isinstance(value, QTensor):
        # a native tensor's values through the core tensor's own array view
        return value.data if isinstance(value.data, torch.Tensor) else torch.from_numpy(np.array(value.data))
    if isinstance(value, np.ndarray):
        return torch.from_numpy(np.ascontiguousarray(value))
    return None


def _kind(dtype):
    """0 boolean, 1 integer, 2 floating, 3 complex: the order of the native loading's rule."""
    if dtype == torch.bool:
        return 0
    if dtype.is_complex:
        return 3
    return 2 if dtype.is_floating_point else 1


def _narrowing_problem(key, held, value):
    """The native loading's message for a torch tensor `value` of a wider kind (complex, floating,
    integer, boolean) than the tensor `held` it would be copied into, or None."""
    if not isinstance(held, torch.Tensor) or not isinstance(value, torch.Tensor):
        return None
    if _kind(value.dtype) <= _kind(held.dtype):
        return None
    from pytavlo.torch.utils import get_tavlo_dtype

    return 'dtype mismatch for "{}": cannot copy {} into {}'.format(key, get_tavlo_dtype(value.dtype),
                                                                   get_tavlo_dtype(held.dtype))


def _torch_state_dict(state_dict):
    """`state_dict` with every package tensor or array entry as a torch tensor (a copy of the mapping
    only when an entry changes)."""
    out = None
    for key, value in state_dict.items():
        new = _as_torch_entry(value)
        if new is None:
            continue
        if out is None:
            out = type(state_dict)(state_dict) if isinstance(state_dict, dict) else dict(state_dict)
            if hasattr(state_dict, "_metadata"):
                out._metadata = state_dict._metadata
        out[key] = new
    return state_dict if out is None else out


# ---- torch forms of package modules ------------------------------------------------------------------
# the registry names that the torch module keeps for itself
_REGISTRIES = ("_parameters", "_buffers", "_modules")
# members of torch.nn.Module that a package class overriding them keeps (its own forward, call,
# printing and the like); the registries, traversal, state dictionaries and modes stay torch's
_TORCH_OWN = frozenset(("__init__", "__call__", "__setattr__", "__getattr__", "__delattr__", "__dir__", "__setstate__",
                        "__getstate__", "__dict__", "__weakref__", "__module__", "__doc__", "__qualname__",
                        "_parameters", "_buffers", "_modules"))
_forms = {}


def _package_view(module, name, value):
    """The package tensor that stands for the registered torch tensor `value` of `module`."""
    views = module.__dict__["_tavlo_views"]
    view = views.get(name)
    if view is not None and view.data is value:
        return view  # read on every gate and layer call: no import on this road
    from pytavlo.nn.parameter import Parameter
    from pytavlo.tensor.tensor import QTensor

    if isinstance(value, torch.nn.Parameter):
        view = Parameter.__new__(Parameter)
        view.data = value
    else:
        view = QTensor._to_tensor(value)
    views[name] = view
    return view


_special_types = []


def _tensor_or_module_types():
    if not _special_types:
        from pytavlo.nn.module import Module
        from pytavlo.tensor.tensor import QTensor

        _special_types.append((torch.Tensor, _TorchBase, QTensor, Module, dict))
    return _special_types[0]


class TorchForm(TorchModule):
    """Base of the torch forms of package module classes (see `torch_form`)."""

    _tavlo_class = None
    _tavlo_plain_setattr = False

    def __init__(self, *args, **kwargs):
        TorchModule.__init__(self)
        object.__setattr__(self, "_tavlo_views", {})
        self._tavlo_class.__init__(self, *args, **kwargs)

    def __setattr__(self, name, value):
        # A plain field written again with a plain value (a flag, a list, a number) is stored at once,
        # as torch would store it, when the package class keeps `Module`'s assignment. Anything else
        # goes through the package class's own assignment, which ends in `Module.__setattr__` and so
        # in `_torch_setattr`.
        d = self.__dict__
        if self._tavlo_plain_setattr and name in d and not isinstance(value, _tensor_or_module_types()):
            d[name] = value
            return
        self._tavlo_class.__setattr__(self, name, value)

    def _torch_setattr(self, name, value):
        from pytavlo.nn.parameter import Parameter
        from pytavlo.tensor.tensor import QTensor

        d = self.__dict__
        if name in _REGISTRIES and name in d:
            return  # the package constructor's fresh registries: torch's are kept
        views = d["_tavlo_views"]
        if isinstance(value, Parameter):
            if name not in d["_parameters"]:
                _unset(self, name)
            self.register_parameter(name, value)
            views[name] = value
            return
        if isinstance(value, QTensor) and name in d["_buffers"]:
            data = _torch_data(value)
            if data is None:
                raise TypeError(crossing_message("tensor", "native"))
            d["_buffers"][name] = data
            views[name] = value
            return
        views.pop(name, None)
        # torch's assignment hands a plain attribute on to the next class, the package class,
        # whose `Module.__setattr__` then stores it as it is
        d["_tavlo_setting"] = name
        try:
            _TorchBase.__setattr__(self, name, value)
        finally:
            d["_tavlo_setting"] = None

    def __getattr__(self, name):
        value = _TorchBase.__getattr__(self, name)
        if isinstance(value, torch.Tensor):
            return _package_view(self, name, value)
        return value

    def __delattr__(self, name):
        self.__dict__["_tavlo_views"].pop(name, None)
        _TorchBase.__delattr__(self, name)

    def __call__(self, *args, **kwargs):
        """The package class's call; a torch tensor given as the input gives a torch tensor back.

        Torch's forward and backward hooks of the module (and torch's global module hooks) run around
        the call as they run around a torch module's forward: torch's own call runs them, with the
        package call standing in for `forward` for this one call (backward hooks see only torch
        tensors, so they fire for calls that take and return torch tensors)."""
        if not _hooked(self):
            return self._tavlo_call(*args, **kwargs)
        d = self.__dict__
        own = d.get("forward", _NO_FORWARD)

        def restore():
            if own is _NO_FORWARD:
                d.pop("forward", None)
            else:
                d["forward"] = own

        def forward(*a, **k):
            restore()  # the package call's own `self.forward` is the module's again
            return self._tavlo_call(*a, **k)

        d["forward"] = forward
        try:
            return _TorchBase.__call__(self, *args, **kwargs)
        finally:
            restore()

    def _tavlo_call(self, *args, **kwargs):
        if not (args and isinstance(args[0], torch.Tensor)):
            return self._tavlo_class.__call__(self, *args, **kwargs)
        from pytavlo.tensor.tensor import QTensor

        out = self._tavlo_class.__call__(self, QTensor(args[0]), *args[1:], **kwargs)
        return out.data if isinstance(out, QTensor) else out

    def to(self, *args, **kwargs):
        """A package device code moves the module as the package's `to` does; anything else is
        torch's `to`."""
        import numpy as np

        if len(args) == 1 and not kwargs and isinstance(args[0], (int, np.integer)) and not isinstance(args[0], bool):
            from pytavlo.torch.utils import device_map_torch

            _TorchBase.to(self, device_map_torch(int(args[0])))
            return self._apply_backend(int(args[0]))
        from pytavlo.dtype import QTensorDtype

        if any(isinstance(a, QTensorDtype) for a in (*args, *kwargs.values())):
            # the package's dtypes are no torch dtypes (torch's own `to` does take those)
            from pytavlo.nn.module import _to_takes_a_device

            raise TypeError(_to_takes_a_device(args[0] if args else kwargs))
        return _TorchBase.to(self, *args, **kwargs)

    def __reduce_ex__(self, protocol):
        state = dict(self.__dict__)
        state["_tavlo_views"] = {}
        return (_new_torch_form, (self._tavlo_class,), state)


_NO_FORWARD = object()


def _hooked(module):
    """Whether a forward or backward hook of torch applies to a call of `module`."""
    from torch.nn.modules import module as hooks

    return bool(module._forward_hooks or module._forward_pre_hooks or module._backward_hooks
                or module._backward_pre_hooks or hooks._global_forward_hooks or hooks._global_forward_pre_hooks
                or hooks._global_backward_hooks or hooks._global_backward_pre_hooks)


def _new_torch_form(cls):
    form = torch_form(cls)
    return object.__new__(form)


def _own_torch_class(cls):
    """The package's own torch class standing for the package class `cls`, where there is one."""
    from pytavlo.qnn.vqc.sv.native.corvane import Corvane as NativeCorvane

    if cls is NativeCorvane:
        from pytavlo.qnn.vqc.sv.torch.corvane import Corvane

        return Corvane
    return None


def torch_form(cls):
    """The class whose instances a construction of the package module class `cls` makes under the
    torch backend: `cls` itself when it is a torch module already, the package's torch class where
    one stands for it (the machine `Corvane`), else a class derived from `TorchForm` and `cls` (made
    once per class)."""
    form = _forms.get(cls)
    if form is not None:
        return form
    if torch is None or issubclass(cls, _TorchBase):
        return cls
    form = _own_torch_class(cls)
    if form is None:
        from pytavlo.nn.module import Module

        ns = {"__module__": cls.__module__, "__qualname__": cls.__qualname__, "__doc__": cls.__doc__,
              "_tavlo_class": cls, "forward": cls.forward,
              "_tavlo_plain_setattr": cls.__setattr__ is Module.__setattr__}
        # members that a package class below `Module` overrides and torch.nn.Module also has
        for klass in cls.__mro__:
            if klass is Module:
                break
            for key in klass.__dict__:
                if key not in ns and key not in _TORCH_OWN and hasattr(_TorchBase, key):
                    ns[key] = getattr(cls, key)
        form = type(cls)(cls.__name__, (TorchForm, cls), ns)
    _forms[cls] = form
    return form

