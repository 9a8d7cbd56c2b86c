"""The user-facing tensor `QTensor`.

A QTensor holds the backend's raw tensor in `data` (a core tensor under the native backends, a torch
tensor under the torch backend) and forwards every operation to `global_backend` by name, so the
same user code runs on either backend. `set_backend` rebinds `global_backend` in this module.
"""
import copyreg
import sys

import numpy as np

from pytavlo import _core
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.device import DEV_CPU, DEV_GPU_0
from pytavlo.native.autograd.kittering import enable_grad, no_grad, set_grad_enabled  # noqa: F401
from pytavlo.native.autograd import _math_ops, _shape_ops, _tensor_core_ops
from pytavlo.native.autograd._shape_ops import _check_scalar_fits
from pytavlo.native.utils import maybe_wrap_dim

CoreTensor = _core.Tensor
_wrap_tensor = _core.tavlo.autograd._wrap_tensor
# a new tensor's data written past QTensor.__setattr__ (there is no data to keep a leaf of yet), by the
# generic store: a write into `__dict__` would turn the object's compact attributes into a dict, slower
# to read, and a call of object.__setattr__ costs several times the store
_set_data = _core.tavlo.autograd._set_data


class QTensor:
    """A multi-dimensional array with automatic differentiation.

    `QTensor(data, requires_grad=False, nodes=None, device=DEV_CPU, dtype=None)` copies `data` (a
    NumPy array, a nested list, a number or another QTensor) to `device`. Its shape is the data's
    (`t.shape` is a list of ints, e.g. [batch, n_features]); its dtype is `dtype` when given, else
    the data's (int64, float64, complex128 for NumPy arrays; Python floats give the default dtype,
    see `set_default_dtype`). With `requires_grad=True` it is a leaf whose gradient `backward()`
    leaves in `.grad`, a tensor of its shape. `to_numpy()` gives the values as a NumPy array.

    Example:

    >>> import numpy as np
    >>> from pytavlo.tensor import QTensor
    >>> x = QTensor(np.array([[1.0, 2.0], [3.0, 4.0]]), requires_grad=True)
    >>> x.shape, x.dtype
    ([2, 2], <QTensorDtype.kfloat64: ...>)
    >>> (x * x).sum().backward()
    >>> x.grad
    QTensor([[2., 4.],
     [6., 8.]], dtype=QTensorDtype.kfloat64, device=0)
    """

    __array_priority__ = 1000  # numpy defers binary operators to us

    def __init__(self, data=None, requires_grad: bool = False, nodes=None, device=DEV_CPU, dtype=None):
        if isinstance(data, QTensor):
            data = data.data
            if type(data) is not CoreTensor and _is_torch_tensor(data):
                # the values of the given tensor, not the tensor itself (the torch backend's road hands
                # a torch tensor through as it is): the new tensor shares neither memory nor history
                # with it, as on the native backend
                data = data.detach().clone()
        _set_data(self, global_backend.create_tensor(data, device, dtype))
        if requires_grad:
            global_backend.requires_grad_setter(self, True)

    @classmethod
    def _to_tensor(cls, core_tensor):
        t = QTensor.__new__(QTensor)
        _set_data(t, core_tensor)
        return t

    def __setattr__(self, name, value):
        # A tensor whose data is a leaf that requires grad (a parameter) stays one when its `data` is
        # assigned, as training loops do for weight decay, averages and clipping
        # (`p.data = p.data * 0.99`, `p.data *= 0.99`, in any grad mode): it holds the assigned
        # values, detached from their history, keeps requiring grad and keeps its gradient while
        # the shape and type stay. A value that is itself such a leaf is taken as it is (a
        # parameter's own data put back after a swap). Any other assignment stores the value.
        if name == "data":
            old = getattr(self, "data", None)  # (the instance dict read would unpack the fields)
            if old is not None and value is not old:
                if type(old) is CoreTensor:
                    if (type(value) is CoreTensor and old.requires_grad and old.is_leaf
                            and not (value.requires_grad and value.is_leaf)):
                        value = _trained_leaf(old, value)
                elif _is_torch_tensor(old) and _is_torch_tensor(value) and old.requires_grad and old.is_leaf \
                        and not (value.requires_grad and value.is_leaf):
                    value = _trained_torch_leaf(old, value)
        object.__setattr__(self, name, value)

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

    def dim(self, axis=None):
        """The number of axes; with `axis`, the extent of that axis (a negative axis counts from the
        last): a [5, 2] tensor gives 2 and, with axis 0, 5."""
        if axis is None:
            return self.ndim
        shape = self.shape
        if not shape:
            raise IndexError(f"Dimension out of range (a 0-d tensor has no axis, got {axis})")
        return shape[maybe_wrap_dim(axis, len(shape))]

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

    def __bool__(self):
        # the truth of the one element, as NumPy and torch give it: without this Python took the
        # length, so that `if x > 5:` held for any x of one element
        size = self.size
        if size != 1:
            raise ValueError(f"the truth value of a tensor of {size} elements is ambiguous; reduce it first, "
                             "e.g. (t != 0).sum() > 0, or compare its item()")
        return bool(self.item())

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
        data = self.data
        if getattr(data, "grad_fn", None) is not None:
            # a torch tensor computed with gradients (a machine's state after a circuit): its values
            # alone, as a core tensor keeps them, since torch copies only leaves
            data = data.detach()
        return {"data": data, "requires_grad": bool(self.requires_grad)}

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
        # (ascontiguousarray gives an array of no axes one axis: the shape is put back)
        src = QTensor(np.ascontiguousarray(arr).reshape(shape), device=self.device, dtype=self.dtype)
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
        """A copy of the tensor on `device` (the tensor itself when it is already there), or, given a
        data type (`kfloat32`, ...), a copy converted to that type."""
        if isinstance(device, _core.QTensorDtype):
            return self.astype(device) if device != self.dtype else self.clone()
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


def _trained_leaf(old, value):
    """`value` (a core tensor) as the new data of a tensor whose data `old` is a leaf that requires
    grad: `value`'s values without their history, requiring grad, with `old`'s gradient when the
    shape and type agree (a gradient of another shape could not be added to in the next backward)."""
    leaf = value.detach()  # the same values, not a copy; `value` itself is left as it is
    leaf.requires_grad = True
    grad = old.grad
    if not grad.is_undefined() and list(grad.shape) == list(leaf.shape) and grad.dtype == leaf.dtype:
        leaf.set_grad(grad)
    return leaf


def _trained_torch_leaf(old, value):
    """The torch leaf `old` holding `value`'s values (torch's own data assignment of a leaf, which
    keeps the leaf and its gradient), the gradient dropped when the shape or type changes."""
    torch = sys.modules["torch"]  # `old` is a torch tensor, so torch is loaded

    grad = old.grad
    with torch.no_grad():
        old.data = value.detach()
    if grad is not None and (grad.shape != old.shape or grad.dtype != old.dtype):
        old.grad = None
    return old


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
        return _wrap_tensor(QTensor, x)  # None for the empty tensor
    if isinstance(x, QTensor):
        return x
    return QTensor(x, device=DEV_CPU if device is None else device, dtype=dtype)


class _GradientView(QTensor):
    """A tensor's gradient as `p.grad` reads it: a tensor like any other, except that assigning its
    `data` (a tensor or a backend tensor), as older training loops clip or replace a gradient,
    replaces the gradient of `p` itself, with the type and shape checks of `p.grad = ...`. A view
    read before `p` got another gradient only rebinds itself. Copies and pickles are plain tensors."""

    __slots__ = ()

    def __setattr__(self, name, value):
        fields = self.__dict__
        old = fields.get("data", _NO_DATA) if name == "data" else _NO_DATA
        owner = fields.get("_grad_owner")
        if old is _NO_DATA or owner is None:
            object.__setattr__(self, name, value)
            return
        current = owner.grad
        if current is None or current.data is not old:
            fields["data"] = value
            return
        if not isinstance(value, QTensor):
            if not _is_backend_tensor(value):
                raise TypeError("a gradient's data takes a tensor, got " + type(value).__name__
                                + "; to set a gradient from other values, assign p.grad = QTensor(...)")
            value = QTensor._to_tensor(value)
        owner.grad = value
        fields["data"] = value.data

    def __reduce_ex__(self, protocol):
        # made again as a plain tensor, in the form protocols 0 and 1 give a tensor
        return copyreg._reconstructor, (QTensor, object, None), self.__getstate__()


# The view is a tensor wherever a tensor's class is told by its printed name (the backend and
# communication checks compare `str(type(t))`), so it goes by the name of its base class
_GradientView.__name__ = _GradientView.__qualname__ = QTensor.__name__
_NO_DATA = object()


def _is_backend_tensor(x):
    if type(x) is CoreTensor:
        return True
    torch = sys.modules.get("torch")  # a torch tensor can only exist once torch is imported
    return torch is not None and isinstance(x, torch.Tensor)


def _gradient_view(data, owner):
    """The gradient `data` (a backend tensor) of the tensor `owner`, as `owner.grad` gives it."""
    g = _GradientView.__new__(_GradientView)
    fields = g.__dict__
    fields["data"] = data
    fields["_grad_owner"] = owner
    return g


def _native_result(x, device=None, dtype=None):
    """`to_tensor` as the native backend's operations call it on what they computed. A torch tensor
    there was computed by torch itself from a tensor of the torch backend (`t.data + 1`): it is
    refused, not copied into a core tensor."""
    if type(x) is CoreTensor:
        return _wrap_tensor(QTensor, x)
    if _is_torch_tensor(x):
        _refuse_torch_tensor()
    return to_tensor(x, device, dtype)


# Indexing and products with a number: the methods above are the general roads, through the backend.
# The class's methods of these names are the core's own: a key of ints and slices (with at most one
# list of ints) and a plain Python float, int or complex are answered by the same core call the
# native backend's road makes for them, in one C call; every other operand, and every call under
# another backend, goes to the general road.
_getitem_road = QTensor.__getitem__
_mul_road = QTensor.__mul__
_rmul_road = QTensor.__rmul__
QTensor.__getitem__, QTensor.__mul__, QTensor.__rmul__ = _core.tavlo.autograd._qtensor_entries(
    QTensor, _getitem_road, _mul_road, _rmul_road)

# the backend's family modules were loaded before this module was: give them the real `to_tensor`
from pytavlo.native.autograd._backend_common import _bind_to_tensor, _is_torch_tensor, _refuse_torch_tensor  # noqa: E402

_bind_to_tensor(_native_result)
_shape_ops._QTensor = QTensor
_math_ops._QTensor = QTensor
_tensor_core_ops._QTensor = QTensor
_tensor_core_ops._GradientView = _GradientView

# The module-level tensor functions live in modules by kind. Layers, gates and losses call them
# through this module (`from pytavlo.tensor import tensor`, then `tensor.cat(...)`), so they are
# bound here too (each kind module's `__all__`); they are imported last because they build on
# `to_tensor`.
from pytavlo.tensor.creation import *  # noqa: E402,F401,F403
from pytavlo.tensor.elementwise import *  # noqa: E402,F401,F403
from pytavlo.tensor.linalg import *  # noqa: E402,F401,F403
from pytavlo.tensor.logic import *  # noqa: E402,F401,F403
from pytavlo.tensor.reductions import *  # noqa: E402,F401,F403
from pytavlo.tensor.sequence import *  # noqa: E402,F401,F403
from pytavlo.tensor.shape import *  # noqa: E402,F401,F403
