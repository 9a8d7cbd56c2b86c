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
import stat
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
            _keep_permissions(fd, self.name)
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


def _keep_permissions(fd, name):
    # the replacement takes the permission bits of the file it replaces (a private file stays private)
    try:
        mode = stat.S_IMODE(os.stat(name).st_mode)
    except FileNotFoundError:
        return
    if hasattr(os, "fchmod"):
        os.fchmod(fd, mode)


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


def _replaceable(name):
    """Whether a save to `name` may go through a replacing file: a new or a regular file. A device, a
    pipe or a folder is opened as it is (renaming over it would replace it)."""
    try:
        return stat.S_ISREG(os.stat(name).st_mode)
    except FileNotFoundError:
        return True
    except OSError:
        return False


def _open_file_like(name_or_buffer, mode):
    if _is_path(name_or_buffer):
        if "w" in mode and _replaceable(name_or_buffer):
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
    core = _core_from_array(_plain_array(array), code, device)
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
        t.grad = to_tensor(_core_from_array(_plain_array(grad[0]), grad[1], device))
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


# ---- NumPy values on loading ---------------------------------------------------------------------
# NumPy's own reconstruction trusts its input: a file could declare an object data type (or a
# structured one with object fields and its flags cleared) and hand raw bytes as the element
# pointers. The reader therefore rebuilds arrays, scalars and data types itself and admits only
# data types that hold plain values.
_PLAIN_KINDS = "biufcSU"


def _refuse(what):
    return pickle.UnpicklingError("refusing to load {}: parameter and optimizer-state files may only hold "
                                  "tensors, NumPy arrays, numbers, strings and containers".format(what))


class _DtypeSpec:
    """A NumPy data type named in a file (`numpy.dtype` as the file calls it), checked to hold plain values."""

    def __init__(self, obj, align=False, copy=False):
        if type(obj) is not str:
            raise _refuse("a NumPy data type given as {}".format(type(obj).__name__))
        self.dtype = _plain_dtype(np.dtype(obj))

    def __setstate__(self, state):
        # (version, byte order, subarray, names, fields, ...): only the byte order may be set
        if type(state) is not tuple or len(state) < 5 or any(part is not None for part in state[2:5]):
            raise _refuse("a NumPy data type with fields or subarrays")
        byteorder = state[1]
        if byteorder in ("<", ">"):
            if self.dtype.byteorder != "|":
                self.dtype = self.dtype.newbyteorder(byteorder)
        elif byteorder not in ("|", "="):
            raise _refuse("a NumPy data type with byte order {!r}".format(byteorder))


def _plain_dtype(dt):
    if dt.kind not in _PLAIN_KINDS or dt.fields is not None or dt.subdtype is not None:
        raise _refuse("NumPy data type {}".format(dt))
    return np.dtype(dt.str)


def _dtype_of(spec):
    if type(spec) is not _DtypeSpec:
        raise _refuse("a NumPy value without a plain data type")
    return spec.dtype


class _ArrayClass:
    """What the reader hands out for `numpy.ndarray`: a name for `_reconstruct_array`, not callable."""


_ARRAY_CLASS = _ArrayClass()


class _LoadedArray(np.ndarray):
    """An array being read from a file; its state is checked before NumPy sees it."""

    def __setstate__(self, state):
        if type(state) is not tuple or len(state) not in (4, 5):
            raise _refuse("a malformed NumPy array")
        shape, spec, is_fortran, raw = state[-4:]
        dtype = _dtype_of(spec)
        if type(raw) not in (bytes, bytearray):
            raise _refuse("a NumPy array whose data is a {}".format(type(raw).__name__))
        np.ndarray.__setstate__(self, (1, shape, dtype, bool(is_fortran), bytes(raw)))


def _reconstruct_array(subtype, shape, dtype):
    if subtype is not _ARRAY_CLASS:
        raise _refuse("an array of class {}".format(type(subtype).__name__))
    return np.ndarray.__new__(_LoadedArray, (0,), np.uint8)


def _array_scalar(spec, raw=None):
    dtype = _dtype_of(spec)
    if type(raw) is not bytes or len(raw) != dtype.itemsize:
        raise _refuse("a malformed NumPy scalar")
    return np.frombuffer(raw, dtype)[0]


def _array_from_buffer(buf, spec, shape, order):
    dtype = _dtype_of(spec)
    if type(buf) not in (bytes, bytearray) and not isinstance(buf, pickle.PickleBuffer):
        raise _refuse("a NumPy array whose data is a {}".format(type(buf).__name__))
    return np.frombuffer(buf, dtype).reshape(shape, order=order).copy(order="K")


def _plain_array(value):
    """A loaded array as a plain `numpy.ndarray` (anything else unchanged)."""
    return value.view(np.ndarray) if type(value) is _LoadedArray else value


# (module, name) pairs the reader admits and what it hands out for them; the first spellings are
# those pickle writes at protocol 2
_NUMPY_GLOBALS = {}
for _mod in ("numpy._core", "numpy.core"):
    _NUMPY_GLOBALS[(_mod + ".multiarray", "_reconstruct")] = _reconstruct_array
    _NUMPY_GLOBALS[(_mod + ".multiarray", "scalar")] = _array_scalar
    _NUMPY_GLOBALS[(_mod + ".numeric", "_frombuffer")] = _array_from_buffer  # arrays at protocol 5
del _mod
_NUMPY_GLOBALS[("numpy", "ndarray")] = _ARRAY_CLASS
_NUMPY_GLOBALS[("numpy", "dtype")] = _DtypeSpec

_ALLOWED_GLOBALS = {
    ("pytavlo.utils.storage", "_rebuild_tensor"),
    ("pytavlo.tensor.tensor", "QTensor"),
    ("pytavlo.nn.parameter", "Parameter"),
    ("pytavlo._core", "Tensor"),
    ("pytavlo._core", "QTensorDtype"),
    ("collections", "OrderedDict"),
    ("_codecs", "encode"),
    ("copyreg", "_reconstructor"),
    ("copy_reg", "_reconstructor"),
}
_ALLOWED_BUILTINS = {"set", "frozenset", "complex", "bytes", "bytearray", "slice", "range", "object"}


class _RestrictedUnpickler(pickle.Unpickler):
    """Reads pickles that hold only the objects of parameter and optimizer-state files."""

    def find_class(self, module, name):
        if (module, name) in _NUMPY_GLOBALS:
            return _NUMPY_GLOBALS[(module, name)]
        allowed = (module, name) in _ALLOWED_GLOBALS or (
            module in ("builtins", "__builtin__") and name in _ALLOWED_BUILTINS
        )
        if not allowed:
            raise _refuse("'{}.{}'".format(module, name))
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
    # the kind of the data-kind test's own error, which callers catch
    refused = AttributeError(
        "cannot save the value under key {!r}: {} is not a tensor".format(key, type(value).__name__)
    )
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
        result[key] = to_tensor(_plain_array(value))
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
            value = _plain_array(value)
            if key != "step":
                return to_tensor(value)
            return value
        if type(value) is _DtypeSpec:
            return value.dtype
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
