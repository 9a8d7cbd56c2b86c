"""Parameter and optimizer-state files.

A file is one pickle stream (protocol `DEFAULT_PROTOCOL`) holding one plain dictionary. Every save or
load function accepts a path or an open byte stream: a file it opens it also closes, a stream it is
given is flushed after writing and never closed.

Saving to a path converts everything first, writes a temporary file next to the target and renames
it over the target, so a failed save leaves the previous file intact. Tensors are written in a form
that needs nothing but NumPy to rebuild (values, data-type code, device, gradient flag).

Loading never runs code from the file: the reader admits only the objects the format is made of
(the package's tensor and parameter reconstruction, NumPy arrays and scalars, `OrderedDict` and plain
builtins) and refuses every other global with `pickle.UnpicklingError`. Its work and memory are bounded
by a small multiple of the file's size: constructors build only from data held in the file (never
from a size), every rebuilt tensor's state is checked, shared references are rebuilt as shared, and a
file whose values would expand past the bound is refused.
"""
import collections.abc
import os
import pathlib
import pickle
import secrets
import stat
import sys
import weakref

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

    If the block fails, the temporary file is removed and `name` is left as it was. The temporary
    file is made when the block is entered (an interrupt before leaves nothing behind), and one that
    an interrupt keeps this object from removing is removed when the object goes.
    """

    def __init__(self, name, mode):
        self.name = os.path.realpath(os.fspath(name))
        folder, base = os.path.split(self.name)
        self.tmp_name = os.path.join(folder, ".{}.{}.tmp".format(base, secrets.token_hex(6)))
        self.mode = mode
        super().__init__(None)

    def __enter__(self):
        fd = None
        try:
            fd = os.open(self.tmp_name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666)
            self._remove = weakref.finalize(self, _remove_quietly, self.tmp_name)
            _keep_permissions(fd, self.name)
            self.file_like = os.fdopen(fd, self.mode)
        except BaseException:
            if fd is not None:
                if self.file_like is None:
                    os.close(fd)
                _remove_quietly(self.tmp_name)
            raise
        return self.file_like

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
                self._remove.detach()
        except BaseException:
            self._remove()
            raise
        if exc_type is not None:
            self._remove()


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
    if kind not in ("core", "tensor", "parameter"):
        raise pickle.UnpicklingError("unknown tensor kind {!r} in file".format(kind))
    # the values must be an array read from the file: a nested list here could stand for far more
    # elements than the file holds
    well_formed = (
        isinstance(array, np.ndarray)
        and type(code) is int
        and type(device) is int
        and type(requires_grad) is bool
        and (grad is None or (kind != "core" and type(grad) is tuple and len(grad) == 2
                              and isinstance(grad[0], np.ndarray) and type(grad[1]) is int))
    )
    if not well_formed:
        raise _refuse("a malformed tensor state")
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
    torch_backend = check_not_default_backend()
    if torch_backend:
        # under the torch backend the values move into a torch tensor of the same type
        from pytavlo.backends import global_backend

        t.data = global_backend.create_tensor(np.array(_plain_array(array)), device, code)
    t.requires_grad = bool(requires_grad)
    if grad is not None and t.requires_grad:
        if torch_backend:  # the gradient too: a torch tensor takes no core tensor as its gradient
            t.grad = to_tensor(global_backend.create_tensor(np.array(_plain_array(grad[0])), device, grad[1]))
        else:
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
    if dt.kind not in _PLAIN_KINDS or dt.fields is not None or dt.subdtype is not None or dt.itemsize == 0:
        raise _refuse("NumPy data type {}".format(dt))
    return np.dtype(dt.str)


def _dtype_of(dt):
    if type(dt) is not _DtypeSpec:
        raise _refuse("a NumPy value without a plain data type")
    return dt.dtype


class _ArrayClass:
    """What the reader hands out for `numpy.ndarray`: a name for `_reconstruct_array`, not callable."""


_ARRAY_CLASS = _ArrayClass()


class _LoadedArray(np.ndarray):
    """An array being read from a file; its state is checked before NumPy sees it."""

    def __setstate__(self, state):
        if type(state) is not tuple or len(state) not in (4, 5):
            raise _refuse("a malformed NumPy array")
        shape, dt, is_fortran, raw = state[-4:]
        dtype = _dtype_of(dt)
        if type(raw) not in (bytes, bytearray):
            raise _refuse("a NumPy array whose data is a {}".format(type(raw).__name__))
        np.ndarray.__setstate__(self, (1, shape, dtype, bool(is_fortran), bytes(raw)))


def _reconstruct_array(subtype, shape, dtype):
    if subtype is not _ARRAY_CLASS:
        raise _refuse("an array of class {}".format(type(subtype).__name__))
    return np.ndarray.__new__(_LoadedArray, (0,), np.uint8)


def _array_scalar(dt, raw=None):
    dtype = _dtype_of(dt)
    if type(raw) is not bytes or len(raw) != dtype.itemsize:
        raise _refuse("a malformed NumPy scalar")
    return np.frombuffer(raw, dtype)[0]


def _array_from_buffer(buf, dt, shape, order):
    dtype = _dtype_of(dt)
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
_ALLOWED_BUILTINS = {"complex", "slice", "range", "object"}


# ---- constructors that build only from data held in the file -------------------------------------
# A call such as bytearray(2 * 10**9) is a few bytes in a file and gigabytes in memory: the reader
# hands out these in place of the builtins, so every object it makes is no larger than the part of
# the file it came from.
def _from_data(kind, accepted):
    def build(*args):
        if len(args) > 1 or (args and not isinstance(args[0], accepted)):
            raise _refuse("{} built from {}".format(kind.__name__, ", ".join(type(a).__name__ for a in args)))
        return kind(*args)

    build.__name__ = kind.__name__
    return build


_CONTAINERS = (list, tuple, set, frozenset)
_DATA_CONSTRUCTORS = {
    "bytes": _from_data(bytes, (bytes, bytearray)),
    "bytearray": _from_data(bytearray, (bytes, bytearray)),
    "set": _from_data(set, _CONTAINERS),
    "frozenset": _from_data(frozenset, _CONTAINERS),
}


def _latin1_encode(obj, encoding="utf-8", errors="strict"):
    # how protocol 2 writes bytes: the text of their latin-1 decoding
    if type(obj) is not str or encoding not in ("latin1", "latin-1") or errors != "strict":
        raise _refuse("an encoding call other than the latin-1 form of bytes")
    return obj.encode("latin1")


def _core_tensor_from_state(*args):
    # the core tensor's own state: its raw bytes (checked against its shape), shape, type, device
    if not args:
        return CoreTensor()
    if len(args) != 4 or type(args[0]) is not bytes:
        raise _refuse("a core tensor not rebuilt from its stored bytes")
    return CoreTensor(*args)


_TRACKED_CLASSES = {("pytavlo.tensor.tensor", "QTensor"), ("pytavlo.nn.parameter", "Parameter")}


class _RestrictedUnpickler(pickle.Unpickler):
    """Reads pickles that hold only the objects of parameter and optimizer-state files.

    Tensors the file names by class are made without their constructor (which could be asked for any
    size) and must then receive their state, which their `__setstate__` checks; `check_made` refuses
    a tensor that was left without one.
    """

    def __init__(self, f):
        super().__init__(f)
        self._made = []
        self._stand_ins = {}

    def find_class(self, module, name):
        if (module, name) in _NUMPY_GLOBALS:
            return _NUMPY_GLOBALS[(module, name)]
        if module in ("builtins", "__builtin__") and name in _DATA_CONSTRUCTORS:
            return _DATA_CONSTRUCTORS[name]
        allowed = (module, name) in _ALLOWED_GLOBALS or (
            module in ("builtins", "__builtin__") and name in _ALLOWED_BUILTINS
        )
        if not allowed:
            raise _refuse("'{}.{}'".format(module, name))
        if (module, name) in _TRACKED_CLASSES:
            return self._stand_in(super().find_class(module, name))
        if (module, name) == ("pytavlo._core", "Tensor"):
            return _core_tensor_from_state
        if module == "_codecs":
            return _latin1_encode
        if module in ("copyreg", "copy_reg"):
            return self._reconstructor
        return super().find_class(module, name)

    def _stand_in(self, cls):
        """A class standing for `cls` in the file: making one makes a bare `cls` and records it."""
        if cls not in self._stand_ins:
            made = self._made

            def __new__(stand_in, *args, **kwargs):
                obj = cls.__new__(cls)
                made.append(obj)
                return obj

            self._stand_ins[cls] = type("_" + cls.__name__ + "FromFile", (), {"__new__": __new__})
        return self._stand_ins[cls]

    def _reconstructor(self, cls, base, state):
        # protocol 0 and 1 make objects this way: only a bare tensor or an empty ordered dictionary
        if base is not object or state is not None:
            raise _refuse("an object rebuilt from a base other than object")
        if cls in self._stand_ins.values():
            return cls()
        if cls is collections.OrderedDict:
            return collections.OrderedDict()
        raise _refuse("an object of class {}".format(getattr(cls, "__name__", type(cls).__name__)))

    def check_made(self):
        for obj in self._made:
            if type(obj.__dict__.get("data")) is not CoreTensor:
                raise _refuse("a tensor without its values")


class _tensor_pickle:
    """The serializer handed to `_save` and `_load`: the standard pickle with the two classes above."""

    @staticmethod
    def dump(obj, f, protocol=DEFAULT_PROTOCOL):
        _TensorPickler(f, protocol).dump(obj)

    @staticmethod
    def load(f):
        unpickler = _RestrictedUnpickler(f)
        obj = unpickler.load()
        unpickler.check_made()
        return obj


class _CountingReader:
    """A read-only view of a byte stream that counts the bytes read through it.

    It offers no `peek`, so the pickle reader takes exactly the bytes of one pickle and leaves the
    stream positioned just after it.
    """

    def __init__(self, f):
        self._f = f
        self.count = 0

    def read(self, n=-1):
        data = self._f.read(n)
        self.count += len(data)
        return data

    def readline(self, limit=-1):
        data = self._f.readline(limit)
        self.count += len(data)
        return data

    def readinto(self, buf):
        readinto = getattr(self._f, "readinto", None)
        if readinto is None:
            data = self._f.read(len(buf))
            buf[: len(data)] = data
            n = len(data)
        else:
            n = readinto(buf)
        self.count += n or 0
        return n


# Converting a loaded value to a tensor expands it: a list that holds one list twice, which holds
# one list twice, and so on, is a few hundred bytes in a file and 2**40 numbers once expanded. The
# elements a file's values expand to are bounded by this many per byte of the file (a value written
# without shared references expands to less than one element per byte).
_ELEMENTS_PER_FILE_BYTE = 4
_ELEMENTS_SLACK = 4096


def _expanded_elements(value, memo, budget):
    """The number of elements `to_tensor` expands `value` to; past `budget` the count stops early."""
    key = id(value)
    if key in memo:
        return memo[key]
    if isinstance(value, (list, tuple, set, frozenset, dict)):
        memo[key] = 0  # a container that holds itself: numpy refuses it anyway
        n = 1
        for item in value:
            n += _expanded_elements(item, memo, budget)
            if n > budget:
                break
    elif isinstance(value, np.ndarray):
        n = value.size
    elif isinstance(value, QTensor):
        n = _numel(value)
    elif isinstance(value, (str, bytes, bytearray)):
        n = 1 + len(value)
    else:
        n = 1
    memo[key] = n
    return n


def _numel(t):
    try:
        return max(1, int(t.numel()))
    except Exception:
        return 1


def _check_expansion(loaded, file_bytes):
    budget = _ELEMENTS_PER_FILE_BYTE * file_bytes + _ELEMENTS_SLACK
    memo = {}
    total = 0
    try:
        for value in loaded.values():
            if type(value) is CoreTensor or isinstance(value, QTensor):
                continue  # used as it is
            total += _expanded_elements(value, memo, budget)
            if total > budget:
                raise pickle.UnpicklingError(
                    "refusing to load the file: its {} bytes expand to more than {} elements".format(
                        file_bytes, budget))
    except RecursionError:
        raise pickle.UnpicklingError("refusing to load the file: its values are nested too deeply") from None


# ---- parameter files --------------------------------------------------------------------------
def _cpu_value(key, value):
    """The CPU form in which a state-dictionary value is written."""
    # the kind of the data-kind test's own error, which callers catch
    refused = AttributeError(
        "cannot save the value under key {!r}: {} is not a tensor".format(key, type(value).__name__)
    )
    torch_value = _torch_held(value)
    if torch_value is not None:
        return torch_value
    try:
        if check_not_default_backend(value):
            return get_backend(value).CPU(value)
    except (AttributeError, NotImplementedError, TypeError) as e:
        raise refused from e
    if isinstance(value, QTensor):
        return value if value.device == DEV_CPU else value.CPU()
    raise refused


def _torch_held(value):
    """A tensor whose values live in torch (under the torch backend) as the package tensor of a core
    tensor on the CPU, so the file has the same form, and loads the same way, under either backend;
    None for anything else."""
    torch = sys.modules.get("torch")
    if torch is None:
        return None
    data = value.data if isinstance(value, QTensor) else value
    if not isinstance(data, torch.Tensor):
        return None
    from pytavlo.torch.utils import get_tavlo_dtype

    code = get_tavlo_dtype(data.dtype)
    host = data.detach().resolve_conj().cpu()
    array = (host.float() if host.dtype == torch.bfloat16 else host).numpy()
    t = QTensor.__new__(QTensor)
    # ascontiguousarray would give a 0-D value the shape [1]
    t.data = CoreTensor(np.ascontiguousarray(array).reshape(array.shape), DEV_CPU, code)
    return t


def _save(obj, f, pickle_module, pickle_protocol):
    result = {}
    for key, value in obj.items():
        result[key] = _cpu_value(key, value)
    pickle_module.dump(result, f, protocol=pickle_protocol)


def _load(f, pickle_module):
    reader = _CountingReader(f)
    loaded = pickle_module.load(reader)
    if hasattr(loaded, "values"):
        _check_expansion(loaded, reader.count)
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
        if not hasattr(obj, "items") and hasattr(obj, "state_dict"):
            # an optimizer (or a module) given itself: name what it should have been
            raise AttributeError(f"'{type(obj).__name__}' object has no attribute 'items': save_optim takes a "
                                 f"mapping, such as the optimizer's state_dict()")
        for key, value in obj.items():
            converted[key] = _optim_value(key, value)
        _tensor_pickle.dump(converted, opened, protocol=DEFAULT_PROTOCOL)


def load_optim(f):
    """load scalar and QTensor value from disk,used for optim."""

    # What each loaded object became: an object the file refers to twice is rebuilt once and shared,
    # so rebuilding costs no more than the file's own objects (not the 2**depth of a shared tree).
    rebuilt = {}
    in_progress = set()

    def _cast(value, key=None):
        """Make a deep copy of value, casting all tensors to device of param."""
        if isinstance(value, (np.ndarray, QTensor)):
            if key == "step":
                return _plain_array(value)
            if id(value) not in rebuilt:
                rebuilt[id(value)] = to_tensor(_plain_array(value))
            return rebuilt[id(value)]
        if type(value) is _DtypeSpec:
            return value.dtype
        if isinstance(value, (str, bytes)):
            return value
        if type(value) is bytearray:
            return bytearray(value)  # a copy, without rebuilding it element by element
        if id(value) in rebuilt:
            return rebuilt[id(value)]
        if isinstance(value, dict):
            out = rebuilt[id(value)] = {}  # recorded first: the dictionary may hold itself
            for k, v in value.items():
                out[k] = _cast(v, key=k)
            return out
        if isinstance(value, collections.abc.Iterable):
            torch = sys.modules.get("torch")  # a torch tensor can only exist once torch is imported
            if torch is not None and isinstance(value, torch.Tensor):
                return value
            if type(value) is list:
                out = rebuilt[id(value)] = []
                out.extend(_cast(v) for v in value)
                return out
            if id(value) in in_progress:
                raise pickle.UnpicklingError("refusing to load a {} that contains itself".format(type(value).__name__))
            in_progress.add(id(value))
            out = type(value)(_cast(v) for v in value)
            in_progress.discard(id(value))
            if id(value) in rebuilt:  # reached again through a list or dictionary inside it
                return rebuilt[id(value)]
            rebuilt[id(value)] = out
            return out
        return value

    with _open_file_like(f, "rb") as opened:
        loaded = _tensor_pickle.load(opened)
    result = {}
    try:
        for key, value in loaded.items():
            result[key] = _cast(value)
    except RecursionError:
        raise pickle.UnpicklingError("refusing to load the file: its values are nested too deeply") from None
    return result
