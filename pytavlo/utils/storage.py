"""Parameter and optimizer-state files.

A file is one pickle stream (protocol `DEFAULT_PROTOCOL`) holding one plain dictionary. Every save or
load function accepts a path or an open byte stream: a file it opens it also closes, a stream it is
given is flushed after writing and never closed.

Saving to a path converts everything first, writes a temporary file next to the target and renames
it over the target, so a failed save leaves the previous file intact. Tensors are written in a form
that needs nothing but NumPy to rebuild (values, data-type code, device, gradient flag).

Loading never runs code from the file: the reader admits only the objects the format is made of
(the package's tensor and parameter reconstruction, NumPy arrays and scalars, `OrderedDict` and plain
builtins) and refuses every other global with `pickle.UnpicklingError`.
"""
import collections.abc
import os
import pathlib
import pickle
import secrets
import sys

import numpy as np

from pytavlo._core import Tensor as CoreTensor
from pytavlo.backends import check_not_default_backend, get_backend
from pytavlo.device import DEV_CPU, DEV_GPU_0
from pytavlo.tensor import QTensor, to_tensor

DEFAULT_PROTOCOL = 2

_BF16_CODE = 10
_F32_CODE = 6


# ---- opening paths and streams ----------------------------------------------------------------
def _is_path(name_or_buffer):
    return isinstance(name_or_buffer, str) or isinstance(name_or_buffer, pathlib.Path)


class _opener:
    def __init__(self, file_like):
        self.file_like = file_like

    def __enter__(self):
        return self.file_like

    def __exit__(self, *args):
        pass


class _open_file(_opener):
    def __init__(self, name, mode):
        super().__init__(open(name, mode))

    def __exit__(self, *args):
        self.file_like.close()


class _open_replacing_file(_opener):
    """Writes to a new temporary file beside `name` and renames it over `name` when the block succeeds.

    If the block fails, the temporary file is removed and `name` is left as it was.
    """

    def __init__(self, name, mode):
        self.name = os.path.realpath(os.fspath(name))
        folder, base = os.path.split(self.name)
        self.tmp_name = os.path.join(folder, ".{}.{}.tmp".format(base, secrets.token_hex(6)))
        fd = os.open(self.tmp_name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666)
        try:
            stream = os.fdopen(fd, mode)
        except BaseException:
            os.close(fd)
            os.unlink(self.tmp_name)
            raise
        super().__init__(stream)

    def __exit__(self, exc_type, *args):
        try:
            try:
                if exc_type is None:
                    self.file_like.flush()
                    os.fsync(self.file_like.fileno())
            finally:
                self.file_like.close()
            if exc_type is None:
                os.replace(self.tmp_name, self.name)
        except BaseException:
            _remove_quietly(self.tmp_name)
            raise
        if exc_type is not None:
            _remove_quietly(self.tmp_name)


def _remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


class _open_buf_reader(_opener):
    def __init__(self, buffer):
        super().__init__(buffer)


class _open_buf_writer(_opener):
    def __exit__(self, *args):
        self.file_like.flush()


def _open_file_like(name_or_buffer, mode):
    if _is_path(name_or_buffer):
        if "w" in mode:
            return _open_replacing_file(name_or_buffer, mode)
        return _open_file(name_or_buffer, mode)
    if "w" in mode:
        return _open_buf_writer(name_or_buffer)
    if "r" in mode:
        return _open_buf_reader(name_or_buffer)
    raise RuntimeError("Expected 'r' or 'w' in mode but got {}".format(mode))


# ---- the serializer: tensors through NumPy, restricted loading --------------------------------
def _host_array(core):
    """(array, dtype code) of a host core tensor; bfloat16 values travel as float32."""
    code = int(core.dtype)
    if core.is_conj():
        core = core.resolve_conj()
    if code == _BF16_CODE:
        core = core.toDtype(_F32_CODE)
    return np.array(core, copy=True), code


def _core_from_array(array, code, device):
    if code == _BF16_CODE:
        return CoreTensor(array, device, _F32_CODE).toDtype(code)
    return CoreTensor(array, device, code)


def _rebuild_tensor(kind, array, code, device, requires_grad, grad):
    """Rebuilds what `_TensorPickler` wrote: a core tensor, a `QTensor` or a `Parameter`."""
    core = _core_from_array(array, code, device)
    if kind == "core":
        return core
    if kind == "parameter":
        from pytavlo.nn.parameter import Parameter

        t = Parameter(list(core.shape), lambda *args: core, device, core.dtype)
    elif kind == "tensor":
        t = to_tensor(core)
    else:
        raise pickle.UnpicklingError("unknown tensor kind {!r} in file".format(kind))
    t.requires_grad = bool(requires_grad)
    if grad is not None and t.requires_grad:
        t.grad = to_tensor(_core_from_array(grad[0], grad[1], device))
    return t


def _is_parameter(obj):
    # a parameter can only exist once its module has been imported
    module = sys.modules.get("pytavlo.nn.parameter")
    return module is not None and isinstance(obj, module.Parameter)


class _TensorPickler(pickle.Pickler):
    """Writes core tensors, `QTensor`s and `Parameter`s as their NumPy values."""

    def reducer_override(self, obj):
        if type(obj) is CoreTensor:
            return _rebuild_tensor, ("core",) + _host_array(obj) + (obj.device, False, None)
        if isinstance(obj, QTensor) and type(getattr(obj, "data", None)) is CoreTensor:
            core = obj.data
            grad = None
            if core.requires_grad and not core.grad.is_undefined():
                grad = _host_array(core.grad)
            kind = "parameter" if _is_parameter(obj) else "tensor"
            return _rebuild_tensor, (kind,) + _host_array(core) + (core.device, core.requires_grad, grad)
        return NotImplemented


# (module, name) pairs the reader admits; the first spellings are those pickle writes at protocol 2
_ALLOWED_GLOBALS = {
    ("pytavlo.utils.storage", "_rebuild_tensor"),
    ("pytavlo.tensor.tensor", "QTensor"),
    ("pytavlo.nn.parameter", "Parameter"),
    ("pytavlo._core", "Tensor"),
    ("pytavlo._core", "QTensorDtype"),
    ("numpy", "ndarray"),
    ("numpy", "dtype"),
    ("numpy._core.multiarray", "_reconstruct"),
    ("numpy._core.multiarray", "scalar"),
    ("numpy.core.multiarray", "_reconstruct"),
    ("numpy.core.multiarray", "scalar"),
    ("numpy._core.numeric", "_frombuffer"),  # arrays at protocol 5
    ("numpy.core.numeric", "_frombuffer"),
    ("collections", "OrderedDict"),
    ("_codecs", "encode"),
    ("copyreg", "_reconstructor"),
    ("copy_reg", "_reconstructor"),
}
_ALLOWED_BUILTINS = {"set", "frozenset", "complex", "bytes", "bytearray", "slice", "range", "object"}


class _RestrictedUnpickler(pickle.Unpickler):
    """Reads pickles that hold only the objects of parameter and optimizer-state files."""

    def find_class(self, module, name):
        allowed = (module, name) in _ALLOWED_GLOBALS or (
            module in ("builtins", "__builtin__") and name in _ALLOWED_BUILTINS
        )
        if not allowed:
            raise pickle.UnpicklingError(
                "refusing to load '{}.{}': parameter and optimizer-state files may only hold tensors, "
                "NumPy arrays, numbers, strings and containers".format(module, name)
            )
        return super().find_class(module, name)


class _tensor_pickle:
    """The serializer handed to `_save` and `_load`: the standard pickle with the two classes above."""

    @staticmethod
    def dump(obj, f, protocol=DEFAULT_PROTOCOL):
        _TensorPickler(f, protocol).dump(obj)

    @staticmethod
    def load(f):
        return _RestrictedUnpickler(f).load()


# ---- parameter files --------------------------------------------------------------------------
def _cpu_value(key, value):
    """The CPU form in which a state-dictionary value is written."""
    refused = TypeError("cannot save the value under key {!r}: {} is not a tensor".format(key, type(value).__name__))
    try:
        if check_not_default_backend(value):
            return get_backend(value).CPU(value)
    except (AttributeError, NotImplementedError, TypeError) as e:
        raise refused from e
    if isinstance(value, QTensor):
        return value if value.device == DEV_CPU else value.CPU()
    raise refused


def _save(obj, f, pickle_module, pickle_protocol):
    result = {}
    for key, value in obj.items():
        result[key] = _cpu_value(key, value)
    pickle_module.dump(result, f, protocol=pickle_protocol)


def _load(f, pickle_module):
    loaded = pickle_module.load(f)
    result = {}
    for key, value in loaded.items():
        result[key] = to_tensor(value)
    return result


def save_parameters(obj, f):
    """Saves model parmeters to a disk file.

    Args:
        obj: the saved ordered dictionary from `state_dict`.
        f: a string or path-like object containing a file name, or a writable byte stream.
    """
    with _open_file_like(f, "wb") as opened:
        _save(obj, opened, _tensor_pickle, DEFAULT_PROTOCOL)


def load_parameters(f):
    """Loads model paramters from a disk file.

    The model instance should be created first.

    Args:
        f: a string or path-like object containing a file name, or a readable byte stream.

    Returns:
        the saved state dict, for `load_state_dict`.
    """
    with _open_file_like(f, "rb") as opened:
        return _load(opened, _tensor_pickle)


# ---- optimizer-state files --------------------------------------------------------------------
def _optim_value(key, value):
    if isinstance(value, QTensor):
        if value.device == DEV_CPU:
            return QTensor._to_numpy(value)
        if value.device >= DEV_GPU_0:
            return value.CPU().to_numpy()
        raise ValueError("cannot save the tensor under key {!r}: unknown device {}".format(key, value.device))
    return value


def save_optim(obj, f):
    """save scalar and QTensor value on disk,used for optim."""
    with _open_file_like(f, "wb") as opened:
        converted = {}
        for key, value in obj.items():
            converted[key] = _optim_value(key, value)
        _tensor_pickle.dump(converted, opened, protocol=DEFAULT_PROTOCOL)


def load_optim(f):
    """load scalar and QTensor value from disk,used for optim."""

    def _cast(value, key=None):
        """Make a deep copy of value, casting all tensors to device of param."""
        if isinstance(value, (np.ndarray, QTensor)):
            if key != "step":
                return to_tensor(value)
            return value
        if isinstance(value, dict):
            return {k: _cast(v, key=k) for k, v in value.items()}
        if isinstance(value, (str, bytes)):
            return value
        if isinstance(value, collections.abc.Iterable):
            torch = sys.modules.get("torch")  # a torch tensor can only exist once torch is imported
            if torch is not None and isinstance(value, torch.Tensor):
                return value
            return type(value)(_cast(v) for v in value)
        return value

    with _open_file_like(f, "rb") as opened:
        loaded = _tensor_pickle.load(opened)
    result = {}
    for key, value in loaded.items():
        result[key] = _cast(value)
    return result
