"""The user-facing tensor `QTensor`.

A QTensor holds the backend's raw tensor in `data` (a core tensor under the native backends, a torch
tensor under the torch backend) and forwards every operation to `global_backend` by name, so the
same user code runs on either backend. `set_backend` rebinds `global_backend` in this module.
"""
import sys
from collections import namedtuple

import numpy as np

from pytavlo import _core
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.device import DEV_CPU, DEV_GPU_0
from pytavlo.native.autograd.kittering import enable_grad, no_grad, set_grad_enabled  # noqa: F401

CoreTensor = _core.Tensor


class QTensor:
    """A multi-dimensional array with automatic differentiation."""

    __array_priority__ = 1000  # numpy defers binary operators to us

    def __init__(self, data=None, requires_grad: bool = False, nodes=None, device=DEV_CPU, dtype=None):
        if isinstance(data, QTensor):
            data = data.data
        self.data = global_backend.create_tensor(data, device, dtype)
        if requires_grad:
            self.requires_grad = True

    @classmethod
    def _to_tensor(cls, core_tensor):
        t = QTensor.__new__(QTensor)
        t.data = core_tensor
        return t

    # ---- fields -------------------------------------------------------------------------
    @property
    def shape(self):
        return list(self.data.shape)

    @property
    def ndim(self):
        return len(self.data.shape)

    @property
    def dtype(self):
        return global_backend.get_tavlo_dtype(self.data.dtype)

    @property
    def device(self):
        return global_backend.get_tavlo_device(self.data.device)

    @property
    def size(self):
        return global_backend.size(self.data)

    @property
    def is_dense(self):
        return not global_backend.is_not_dense(self)

    @property
    def is_csr(self):
        return global_backend.is_csr(self)

    @property
    def requires_grad(self):
        return global_backend.requires_grad_getter(self)

    @requires_grad.setter
    def requires_grad(self, new_value):
        global_backend.requires_grad_setter(self, new_value)

    @property
    def grad(self):
        return global_backend.grad(self)

    @grad.setter
    def grad(self, new_value):
        global_backend.grad_setter(self, new_value)

    @property
    def is_cuda(self):
        return self.device >= DEV_GPU_0

    @property
    def is_leaf(self):
        return global_backend.is_leaf(self)

    @property
    def is_bool(self):
        from pytavlo.dtype import kbool

        return self.dtype == kbool

    def numel(self):
        return self.size

    def dim(self):
        return self.ndim

    def is_complex(self):
        from pytavlo.dtype import kcomplex64, kcomplex128

        return self.dtype in (kcomplex64, kcomplex128)

    def is_float(self):
        from pytavlo.dtype import tavlo_float_dtypes

        return self.dtype in tavlo_float_dtypes

    def __len__(self):
        shape = self.shape
        if not shape:
            raise TypeError("len() of a 0-d tensor")
        return shape[0]

    def __repr__(self):
        if self.is_dense and self.device == DEV_CPU and str(self.dtype) != str(_core.QTensorDtype.kbfloat16):
            body = np.array2string(self.to_numpy(), separator=", ")
        else:
            body = "..."
        grad = ", requires_grad=True" if self.requires_grad else ""
        return f"QTensor({body}, dtype={self.dtype}, device={self.device}{grad})"

    # ---- conversion and data access ---------------------------------------------------------
    def to_numpy(self, copy=True):
        return global_backend.to_numpy(self, copy)

    def numpy(self):
        return self.to_numpy()

    @classmethod
    def _to_numpy(cls, t):
        return t.to_numpy()

    def getdata(self):
        return global_backend.getdata(self)

    def item(self):
        return global_backend.item(self)

    def astype(self, dtype):
        return global_backend.astype(self, dtype)

    def clone(self, *args):
        return global_backend.clone(self, *args)

    def detach(self):
        return global_backend.detach(self)

    def contiguous(self):
        return global_backend.contiguous(self)

    def _copy_c_data_from(self, other):
        global_backend.copy_data_from(self, other)

    def _convert_to_backend_tensor_format(self, data, device, dtype):
        if isinstance(data, QTensor):
            data = data.data
        return global_backend.create_tensor(data, device, dtype)

    def __array__(self, dtype=None, copy=None):
        array = global_backend.to_numpy(self, True if copy is None else copy)
        return array if dtype is None else array.astype(dtype, copy=False)

    # Pickling keeps the backend tensor (a core tensor pickles its values, type and device) and the
    # requires-gradient flag; the autograd history and the gradient are not kept.
    def __getstate__(self):
        return {"data": self.data, "requires_grad": bool(self.requires_grad)}

    def __setstate__(self, state):
        # checked like the core tensor's own state: a file may hold any object here
        if type(state) is not dict or not set(state) <= {"data", "requires_grad"}:
            raise ValueError("tensor state must be a dictionary with the keys 'data' and 'requires_grad'")
        data = state["data"]
        _check_backend_tensor(data, "tensor state")
        requires_grad = state.get("requires_grad", False)
        if type(requires_grad) is not bool:
            raise ValueError("tensor state: 'requires_grad' must be a bool, got " + type(requires_grad).__name__)
        self.data = data
        if requires_grad:
            self.requires_grad = True

    # ---- devices ---------------------------------------------------------------------------
    def toCPU(self):
        return global_backend.toCPU(self)

    def toGPU(self, device=DEV_GPU_0):
        return global_backend.toGPU(self, device)

    def CPU(self):
        return global_backend.CPU(self)

    def GPU(self, device=DEV_GPU_0):
        return global_backend.GPU(self, device)

    def cpu(self):
        return global_backend.CPU(self)

    def move_to_device(self, device):
        return global_backend.move_to_device(self, device)

    def copy_value_from(self, other):
        """Copies the values of `other` (a tensor, an array or a number) into this tensor in place,
        without recording: broadcast to this tensor's shape, or read in row-major order when the
        element counts agree."""
        arr = other.to_numpy() if isinstance(other, QTensor) else np.asarray(other)
        shape = tuple(self.shape)
        try:
            arr = np.broadcast_to(arr, shape)
        except ValueError:
            if arr.size != int(np.prod(shape)):
                raise ValueError(f"copy_value_from: cannot copy {list(arr.shape)} values into {list(shape)}") from None
            arr = arr.reshape(shape)
        src = QTensor(np.ascontiguousarray(arr), device=self.device, dtype=self.dtype)
        with no_grad():
            global_backend.copy_data_from(self, src)

    def copy_to_device(self, device):
        return global_backend.copy_to_device(self, device)

    # ---- autograd --------------------------------------------------------------------------
    def backward(self, grad=None, retain_graph=False):
        global_backend.backward(self, grad, retain_graph)

    def zero_grad(self):
        global_backend.zero_grad(self)

    def _register_post_accumulate_grad_hook(self, hook):
        return global_backend._register_post_accumulate_grad_hook(self, hook)

    # ---- in-place fills --------------------------------------------------------------------
    def fill_(self, v):
        global_backend.fill_(self, v)
        return self

    def fill_rand_uniform_(self, v=1):
        global_backend.fill_rand_uniform_(self, v)

    def fill_rand_signed_uniform_(self, v=1):
        global_backend.fill_rand_signed_uniform_(self, v)

    def fill_rand_uniform_with_bound_(self, low, high):
        global_backend.uniform_(self, low, high)

    def fill_rand_normal_(self, m=0, s=1, fast_math=True):
        global_backend.fill_rand_normal_(self, m, s, fast_math)

    def fill_rand_binary_(self, v=0.5):
        global_backend.fill_rand_binary_(self, v)

    # ---- arithmetic ------------------------------------------------------------------------
    def _inplace_binary_helper(self, other):
        if isinstance(other, QTensor):
            return other.data
        return other

    def __add__(self, other):
        if isinstance(other, QTensor):
            return global_backend.add(self, other)
        return global_backend.add_scalar(self, other)

    def __radd__(self, other):
        return global_backend.add_scalar(self, other)

    def __sub__(self, other):
        if isinstance(other, QTensor):
            return global_backend.sub(self, other)
        return global_backend.sub_scalar(self, other)

    def __rsub__(self, other):
        return global_backend.rsub_scalar(self, other)

    def __mul__(self, other):
        if isinstance(other, QTensor):
            return global_backend.mul(self, other)
        return global_backend.mul_scalar(self, other)

    def __rmul__(self, other):
        return global_backend.mul_scalar(self, other)

    def __truediv__(self, other):
        if isinstance(other, QTensor):
            return global_backend.divide(self, other)
        return global_backend.div_scalar(self, other)

    def __rtruediv__(self, other):
        return global_backend.rdivide(self, other)

    def __neg__(self):
        return global_backend.neg(self)

    def __iadd__(self, other):
        global_backend.add_(self, other)
        return self

    def __isub__(self, other):
        global_backend.sub_(self, other)
        return self

    def __imul__(self, other):
        global_backend.mul_(self, other)
        return self

    def __itruediv__(self, other):
        global_backend.div_(self, other)
        return self

    def __pow__(self, other):
        return global_backend.pow(self, other)

    def __matmul__(self, other):
        return global_backend.matmul(self, other)

    def __eq__(self, other):
        return global_backend.equal(self, _as_operand(self, other))

    def __ne__(self, other):
        return global_backend.not_equal(self, _as_operand(self, other))

    def __lt__(self, other):
        return global_backend.less(self, _as_operand(self, other))

    def __le__(self, other):
        return global_backend.less_equal(self, _as_operand(self, other))

    def __gt__(self, other):
        return global_backend.greater(self, _as_operand(self, other))

    def __ge__(self, other):
        return global_backend.greater_equal(self, _as_operand(self, other))

    __hash__ = object.__hash__

    # ---- math: elementwise, reductions, linear algebra (methods added with the math ops) ------

    def __rpow__(self, other):
        return global_backend.rpow_scalar(self, other)

    def __abs__(self):
        return global_backend.abs(self)

    def sum(self, axis=None, keepdims=False):
        return global_backend.sums(self, axis, keepdims)

    def mean(self, axis=None, keepdims=False):
        return global_backend.mean(self, axis, keepdims)

    def max(self, axis=None, keepdims=False):
        return global_backend.max(self, axis, keepdims)

    def min(self, axis=None, keepdims=False):
        return global_backend.min(self, axis, keepdims)

    def var(self, axis=None, keepdims=False, unbiased=True):
        return global_backend.var(self, axis, keepdims, unbiased)

    def std(self, axis=None, keepdims=False, unbiased=True):
        return global_backend.std(self, axis, keepdims, unbiased)

    def argmax(self, axis=None, keepdims=False):
        return global_backend.argmax(self, axis, keepdims)

    def argmin(self, axis=None, keepdims=False):
        return global_backend.argmin(self, axis, keepdims)

    def cumsum(self, axis=-1):
        return global_backend.cumsum(self, axis)

    def exp(self):
        return global_backend.exp(self)

    def log(self):
        return global_backend.log(self)

    def sqrt(self):
        return global_backend.sqrt(self)

    def square(self):
        return global_backend.square(self)

    def abs(self):
        return global_backend.abs(self)

    def sin(self):
        return global_backend.sin(self)

    def cos(self):
        return global_backend.cos(self)

    def tanh(self):
        return global_backend.tanh(self)

    def sigmoid(self):
        return global_backend.sigmoid(self)

    def relu(self):
        return global_backend.relu(self)

    def conj(self):
        return global_backend.conj(self)

    def real(self):
        return global_backend.real(self)

    def imag(self):
        return global_backend.imag(self)

    def clip(self, min_val=None, max_val=None):
        return global_backend.clip(self, min_val, max_val)

    def clamp_(self, min=None, max=None):
        return global_backend.clamp_(self, min, max)

    def clamp(self, min=None, max=None):
        return global_backend.clip(self, min, max)

    def isGPU(self):
        return self.device >= DEV_GPU_0

    def to(self, device):
        """A copy of the tensor on `device` (the tensor itself when it is already there)."""
        if device == self.device:
            return self
        return global_backend.copy_to_device(self, device)

    def matmul(self, other):
        return global_backend.matmul(self, other)

    # ---- shape and indexing ----------------------------------------------------------------
    def reshape(self, *shape):
        if len(shape) == 1 and isinstance(shape[0], (list, tuple)):
            shape = shape[0]
        return global_backend.reshape(self, list(shape))

    def reshape_(self, new_shape):
        global_backend.reshape_(self, new_shape)

    def view(self, *shape):
        if len(shape) == 1 and isinstance(shape[0], (list, tuple)):
            shape = shape[0]
        return global_backend.view(self, list(shape))

    def flatten(self, start=0, end=-1):
        return global_backend.flatten(self, start, end)

    def squeeze(self, axis=None):
        return global_backend.squeeze(self, axis)

    def unsqueeze(self, axis):
        return global_backend.unsqueeze(self, axis)

    def transpose(self, dims):
        # a pair of axes on a tensor of another rank exchanges those two axes
        if len(dims) == 2 and self.ndim != 2:
            return global_backend.swapaxis(self, dims[0], dims[1])
        return global_backend.transpose(self, dims)

    def permute(self, dims):
        return global_backend.transpose(self, dims)

    def broadcast_to(self, shape):
        return global_backend.broadcast_to(self, shape)

    def __getitem__(self, item):
        return global_backend.getitem(self, item)

    def __setitem__(self, key, value):
        global_backend.setitem(self, key, value)

    # ---- quantum and neural-network helpers ------------------------------------------------


def _check_backend_tensor(data, what):
    """Refuses anything but a backend tensor with values (a core tensor, or a torch tensor)."""
    if type(data) is CoreTensor:
        if data.is_undefined():
            raise ValueError(what + ": 'data' is an empty core tensor")
        return
    torch = sys.modules.get("torch")  # a torch tensor can only exist once torch is imported
    if torch is None or not isinstance(data, torch.Tensor):
        raise ValueError(what + ": 'data' must be a core tensor, got " + type(data).__name__)


def _int_fits(value, dtype):
    from pytavlo.native.autograd._shape_ops import _check_scalar_fits

    try:
        _check_scalar_fits(value, dtype)
    except OverflowError:
        return False
    return True


def _as_operand(t, other):
    """The right operand of a comparison. A plain number takes the tensor's type only when that type
    holds it (a float32 tensor compares with 0.1 as float32); otherwise it keeps its own type, so an
    integer tensor compared with 1.5 or 300 (int8) is not compared with a truncated number."""
    if isinstance(other, QTensor):
        return other
    if isinstance(other, (int, float, complex)):
        if isinstance(other, complex):
            holds = t.is_complex()
        elif isinstance(other, float):
            holds = t.is_float() or t.is_complex()
        else:
            holds = _int_fits(other, t.dtype)
        if holds:
            same = QTensor(other, device=t.device, dtype=t.dtype)
            if not isinstance(other, int) or same.item() == other:
                return same
        return QTensor(other, device=t.device)
    return QTensor(other, device=t.device, dtype=t.dtype)


def to_tensor(x, device=None, dtype=None):
    """Wraps a core tensor (or converts a number, array or tensor) into a QTensor.

    The empty core tensor (the "no gradient" value) gives None.
    """
    if type(x) is CoreTensor:
        if x.is_undefined():
            return None
        t = QTensor.__new__(QTensor)
        t.data = x
        return t
    if isinstance(x, QTensor):
        return x
    return QTensor(x, device=DEV_CPU if device is None else device, dtype=dtype)


# ---- functions of the losses and the recurrent layers ----------------------------------------
def permute(t, dim):
    """`t` with its axes in the order `dim`."""
    return global_backend.transpose(t, list(dim))


def unsqueeze(t, dim):
    """`t` with a new axis of length 1 at `dim`."""
    return global_backend.unsqueeze(t, dim)


def concatenate(args, axis=0):
    """The tensors of `args` joined along the existing axis `axis`, in order."""
    return global_backend.concatenate(list(args), axis)


def flip(t, flip_dims):
    """`t` reversed along each axis of `flip_dims`."""
    return global_backend.flip(t, list(flip_dims))


def index_select(t, dim, indice):
    """Entry j along `dim` of the result is entry `indice[j]` of `t`."""
    return global_backend.index_select(t, dim, indice)


def matmul(t1, t2):
    """The matrix product. Two dense core matrices of one data type (every step of a recurrent
    cell) need none of the promotion and density checks of the general product and go straight to
    the two-dimensional one."""
    a, b = t1.data, t2.data
    if (type(a) is CoreTensor and type(b) is CoreTensor and a.ndim == 2 and b.ndim == 2 and a.dtype == b.dtype
            and a.is_dense() and b.is_dense()):
        return global_backend.default_matmul2d(t1, t2)
    return global_backend.matmul(t1, t2)


def sigmoid(t):
    return global_backend.sigmoid(t)


def tanh(t):
    return global_backend.tanh(t)


def relu(t):
    return global_backend.relu(t)


def log_softmax(t, dim=-1):
    return global_backend.log_softmax(t, dim)


def mean(t, axis=None, keepdims=False):
    """The mean over `axis` (every element when None), keeping reduced axes with `keepdims`."""
    return global_backend.mean(t, axis, keepdims)


def sums(t, dim=None, keepdim=False):
    """The sum over `dim` (every element when None), keeping reduced axes with `keepdim`."""
    return global_backend.sums(t, dim, keepdim)


def zeros(shape, device=DEV_CPU, dtype=None):
    """A new tensor of zeros (the default data type when `dtype` is None)."""
    return to_tensor(global_backend.zeros(shape, device=device, dtype=dtype))  # the torch backend hands out torch


class PackedSequence(namedtuple("PackedSequence", ["data", "batch_sizes", "sorted_indice", "unsorted_indice"])):
    """A batch of sequences of different lengths packed time-major.

    `data` holds one row per time step and running sequence (the rows of step 0 first),
    `batch_sizes` the number of running sequences per step (non-increasing), and `sorted_indice` /
    `unsorted_indice` the permutation from the caller's batch order to the packed order (longest
    first) and back, or None when the batch came sorted.
    """

    __slots__ = ()


def pack_pad_sequence(input, lengths, batch_first=False, enforce_sorted=True):
    """Packs the padded batch `input` ([T, B, *] or, with `batch_first`, [B, T, *]) whose sequence
    b has `lengths[b]` steps. Without `enforce_sorted` the lengths may come in any order."""
    data, batch_sizes, sorted_indice, unsorted_indice = global_backend.pack_padded_sequence(
        input, list(lengths), batch_first, enforce_sorted)
    return PackedSequence(data, batch_sizes, sorted_indice, unsorted_indice)


def pad_packed_sequence(sequence, batch_first=False, padding_value=0.0, total_length=None):
    """The padded batch of a `PackedSequence`, in the caller's batch order, and the lengths."""
    return global_backend.pad_packed_sequence(sequence.data, sequence.batch_sizes, sequence.sorted_indice,
                                              sequence.unsorted_indice, batch_first, padding_value, total_length)


def pad_sequence(qtensor_list, batch_first=False, padding_value=0):
    """The sequences of `qtensor_list` ([T_i, *] each) padded into one [T, B, *] tensor ([B, T, *]
    with `batch_first`)."""
    return global_backend.pad_sequence(list(qtensor_list), batch_first, padding_value)


# ---- shape and indexing: module functions ---------------------------------------------------
def select(t, index):
    """The elements of `t` that the slice-string list `index` names."""
    return global_backend.select(t, index)


def full(shape, value, device=DEV_CPU, dtype=None):
    """A new tensor of `shape` filled with `value`."""
    return global_backend.full(shape, value, device=device, dtype=dtype)


def squeeze(t, axis=None):
    """`t` without the size-1 dimensions `axis` (all of them when None)."""
    return global_backend.squeeze(t, axis)


def reshape(t, shape):
    return global_backend.reshape(t, shape)


def broadcast_to(t, shape):
    return global_backend.broadcast_to(t, shape)


# ---- element-wise math, joins and factories: module functions ---------------------------------
def cos(t):
    return global_backend.cos(t)


def sin(t):
    return global_backend.sin(t)


def exp(t):
    return global_backend.exp(t)


def sqrt(t):
    return global_backend.sqrt(t)


def abs(t):  # noqa: A001 - the tensor module's name for the magnitude
    return global_backend.abs(t)


def conj(t):
    return global_backend.conj(t)


def real(t):
    """The real part (the tensor itself when it is real)."""
    return global_backend.real(t)


def imag(t):
    """The imaginary part."""
    return global_backend.imag(t)


def acos(t):
    return global_backend.acos(t)


def atan(t):
    return global_backend.atan(t)


def transpose(t):
    """`t` with its axes in reverse order: a matrix transposed, a vector or a scalar as it is."""
    if t.ndim < 2:
        return t
    return global_backend.transpose(t, list(range(t.ndim))[::-1])


def allclose(t1, t2, rtol=1e-5, atol=1e-8, equal_nan=False):
    """Whether |t1 - t2| <= atol + rtol * |t2| holds everywhere (with broadcasting); a plain bool."""
    return bool(np.allclose(np.asarray(t1.to_numpy()), np.asarray(t2.to_numpy()), rtol=rtol, atol=atol,
                            equal_nan=equal_nan))


def cat(tensors, dim=0):
    """`tensors` joined along the existing axis `dim`."""
    return global_backend.cat(list(tensors), dim)


def stack(tensors, dim=0):
    """`tensors` joined along a new axis placed at `dim` of the result."""
    return global_backend.stack(list(tensors), dim)


def tile(t, reps):
    return to_tensor(global_backend.tile(t, reps))  # the torch backend hands out a torch tensor


def diag(t, k=0):
    return global_backend.diag(t, k)


def eye(size, offset=0, device=DEV_CPU, dtype=None, requires_grad=False):
    return global_backend.eye(size, offset, device, dtype, requires_grad)


def ones(shape, device=DEV_CPU, dtype=None):
    return global_backend.ones(shape, device, dtype)


def zeros_like(t, device=None, dtype=None):
    """Zeros of t's shape (and its device and dtype unless given); a constant, recording nothing."""
    return to_tensor(global_backend.zeros(t.shape, t.device if device is None else device,
                                          t.dtype if dtype is None else dtype))


def ones_like(t):
    """Ones of t's shape, device and dtype; a constant, recording nothing."""
    return global_backend.ones(t.shape, t.device, t.dtype)


def randu(shape, min=0.0, max=1.0, device=DEV_CPU, dtype=None, requires_grad=False):  # noqa: A002
    return global_backend.randu(shape, min, max, device, dtype, requires_grad)


def adjoint(t):
    """The conjugate transpose of the last two axes."""
    return global_backend.adjoint(t)


def copy_to_device(t, device):
    return global_backend.copy_to_device(t, device)


def astype(t, dtype):
    return global_backend.astype(t, dtype)


def roll(t, shifts, dims):
    """`t` rolled by `shifts` positions along `dims`, with wrap-around."""
    return global_backend.roll(t, shifts, dims)


def outer(a, b):
    """The outer product of `a` and `b`, both flattened in row-major order: [a.numel, b.numel]."""
    return global_backend.outer(a, b)


def block_diag(tensors):
    """The block-diagonal matrix of the square matrices `tensors`, first one top left. Blocks may
    carry the same leading batch axes; they must share one dtype and device. Differentiable."""
    tensors = list(tensors)
    if not tensors:
        raise ValueError("block_diag needs at least one matrix")
    sizes = [int(m.shape[-1]) for m in tensors]
    for m, s in zip(tensors, sizes, strict=True):
        if m.ndim < 2 or int(m.shape[-2]) != s:
            raise ValueError(f"block_diag takes square matrices, got shape {list(m.shape)}")
    if len(tensors) == 1:
        return tensors[0]
    total = sum(sizes)
    lead = list(tensors[0].shape[:-2])
    rows = []
    offset = 0
    for m, s in zip(tensors, sizes, strict=True):
        parts = []
        if offset:
            parts.append(zeros(lead + [s, offset], device=m.device, dtype=m.dtype))
        parts.append(m)
        if total - offset - s:
            parts.append(zeros(lead + [s, total - offset - s], device=m.device, dtype=m.dtype))
        rows.append(cat(parts, dim=-1) if len(parts) > 1 else m)
        offset += s
    return cat(rows, dim=-2)


def mv(a, v):
    """Matrix times vector."""
    return global_backend.mv(a, v)


def tensordot(x, y, dim1, dim2):
    """Axis dim1[i] of x contracted with axis dim2[i] of y; free axes of x, then of y."""
    return global_backend.tensordot(x, y, dim1, dim2)


def trace(t, k=0):
    return global_backend.trace(t, k)


def eigvalsh(t):
    return global_backend.eigvalsh(t)


def where(condition, t1, t2):
    return global_backend.where(condition, t1, t2)


def log(t):
    return global_backend.log(t)


def accumulate(tensors):
    """Elementwise sum of a list of tensors."""
    out = tensors[0]
    for t in tensors[1:]:
        out = out + t
    return out


def full_like(t, value):
    """A constant of t's shape, device and dtype, every element `value`; records nothing."""
    return global_backend.ones(t.shape, t.device, t.dtype) * value


def split(t, sizes, dim=0):
    """Consecutive slices of `t` along `dim` of the given sizes."""
    out, start = [], 0
    nd = t.ndim
    dim = dim % nd
    for s in sizes:
        key = tuple([slice(None)] * dim + [slice(start, start + s)])
        out.append(t[key])
        start += s
    return out


# the backend's family modules were loaded before this module was: give them the real `to_tensor`
from pytavlo.native.autograd._backend_common import _bind_to_tensor  # noqa: E402

_bind_to_tensor(to_tensor)


def empty(shape, device=DEV_CPU, dtype=None):
    """A new contiguous tensor of `shape` whose contents are undefined."""
    if isinstance(shape, int):
        shape = (shape,)
    from pytavlo.backends import check_not_default_backend

    if check_not_default_backend():
        return zeros(shape, device, dtype)
    return to_tensor(CoreTensor.empty(list(shape), device, dtype))


def select_1dim(t, dim, index):
    """The sub-tensor of `t` at `index` along axis `dim` (negative counts from the last), that axis
    removed; `t` is not changed."""
    dim = dim % t.ndim
    return t[(slice(None),) * dim + (int(index),)]
