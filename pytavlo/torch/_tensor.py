"""Tensor functions of the torch backend.

Each function takes package tensors (`QTensor` holding a torch tensor), torch tensors and plain
values alike. A tensor result comes back as a package tensor when any tensor operand was one, and as
a bare torch tensor when all were torch tensors, so torch-side callers stay in torch and package code
keeps its `QTensor`. Creation functions return package tensors, the `initializer_*` functions the
torch tensors that parameters hold. The in-place functions change the torch tensor behind their
first operand and return None.
"""
import builtins
import numbers

import numpy as np

try:
    import torch
    import torch.nn.functional as _F
except ImportError:  # the package still loads without torch; nothing here runs then
    torch = None
    _F = None

from pytavlo import _core
from pytavlo.device import DEV_CPU, DEV_GPU_0
from pytavlo.dtype import kint8, kint16, kint32, kint64, kuint8
from pytavlo.native.autograd._shape_ops import _check_scalar_fits
from pytavlo.torch._native_answers import answer
from pytavlo.torch._optim import *  # noqa: F401,F403  (the optimizer steps are tensor functions too)
from pytavlo.torch.utils import (  # noqa: E402
    _CoreTensor, _qtensor_class, _refuse_native, _unary_operators_preprocess, device_map_torch, dtype_map_torch,
)

unary_operators_preprocess = _unary_operators_preprocess  # the same preparer under its public name

_Tensor = torch.Tensor if torch is not None else type(None)


class _NoTorch:
    """Stands in for torch where it is missing: the module loads, its functions fail when called."""

    def __getattr__(self, name):
        return self

    def __call__(self, *args, **kwargs):
        from pytavlo._extras import missing_module_error

        raise missing_module_error("torch", "PyTorch is not installed")


_HAVE_TORCH = torch is not None
if torch is None:
    torch = _F = _NoTorch()
_QT = None


def _pkg():
    global _QT
    if _QT is None:
        _QT = _qtensor_class()
    return _QT


def _wrap(r):
    """A torch result as a package tensor."""
    t = _pkg().__new__(_QT)
    _set_data(t, r)
    return t


def _wrap_any(r):
    if isinstance(r, _Tensor):
        return _wrap(r)
    if isinstance(r, (tuple, list)):
        return type(r)(_wrap_any(x) for x in r) if not hasattr(r, "_fields") else type(r)(*(_wrap_any(x) for x in r))
    return r


def _u(x):
    """(torch tensor or plain value, whether it was a package tensor)."""
    if isinstance(x, _Tensor):
        return x, False
    if isinstance(x, _QT or _pkg()):
        d = x.data
        if d.__class__ is _CoreTensor:
            _refuse_native(x)
        return d, True
    if x.__class__ is _CoreTensor:
        _refuse_native(x)
    return x, False


def _check_operands(*operands):
    """Raises the error of a native tensor among `operands` (called when a torch operation failed)."""
    for x in operands:
        if x.__class__ is _CoreTensor or getattr(x, "data", None).__class__ is _CoreTensor:
            _refuse_native(x)


def _t(x):
    """The torch tensor of an operand (plain values become tensors)."""
    if isinstance(x, _Tensor):
        return x
    return _unary_operators_preprocess(x)


# The two hot shapes below test for the package tensor inline (no helper call per operand): they
# serve most operations a model runs.
def _unary(fn, no_bool=None):
    # no_bool: the name of a math function that the native backend refuses for booleans, which torch
    # would compute in float32
    def op(t):
        if t.__class__ is _QT:
            d = t.data
            if no_bool is not None and d.dtype is _BOOL:
                answer(None, no_bool, (t,))
            out = _new(_QT)
            try:
                _set_data(out, fn(d))
            except (TypeError, RuntimeError):
                _check_operands(t)
                raise
            return out
        a, w = _u(t)
        if not isinstance(a, _Tensor):
            a = _t(a)
        if no_bool is not None and a.dtype is _BOOL:
            answer(None, no_bool, (a,))
        r = fn(a)
        return _wrap(r) if w else r

    return op


def _binary(fn):
    def op(t1, t2):
        if t1.__class__ is _QT:
            out = _new(_QT)
            try:
                _set_data(out, fn(t1.data, t2.data if t2.__class__ is _QT else _u(t2)[0]))
            except (TypeError, RuntimeError):
                _check_operands(t1, t2)
                raise
            return out
        a, wa = _u(t1)
        b, wb = _u(t2)
        r = fn(a, b)
        return _wrap(r) if (wa or wb) else r

    return op


_new = object.__new__
_set_data = _core.tavlo.autograd._set_data  # a new tensor's data, past the class's __setattr__


def _named(fn, name):
    fn.__name__ = fn.__qualname__ = name
    return fn


# ---- elementwise functions of one tensor ---------------------------------------------------------
def _real_dtype(a):
    """The dtype of the imaginary part of a real tensor: its own, float32 for integers and booleans
    (as on the native backend)."""
    return a.dtype if a.is_floating_point() else torch.float32


_UNARY = {
    "floor": torch.floor, "ceil": torch.ceil, "sign": torch.sign, "neg": torch.neg,
    "reciprocal": torch.reciprocal, "square": torch.square, "sqrt": torch.sqrt, "rsqrt": torch.rsqrt,
    "exp": torch.exp, "log": torch.log, "sin": torch.sin, "cos": torch.cos, "tan": torch.tan,
    "sinh": torch.sinh, "cosh": torch.cosh, "tanh": torch.tanh, "acos": torch.acos, "asin": torch.asin,
    "atan": torch.atan, "real": torch.real, "conj": torch.conj_physical, "resolve_conj": torch.resolve_conj,
    "view_as_real": torch.view_as_real, "view_as_complex": torch.view_as_complex,
    "eigvalsh": torch.linalg.eigvalsh, "logical_not": torch.logical_not, "isfinite": torch.isfinite,
    "isinf": torch.isinf, "isnan": torch.isnan, "isneginf": torch.isneginf, "isposinf": torch.isposinf,
    "clone": torch.clone, "detach": torch.Tensor.detach, "contiguous": torch.Tensor.contiguous,
    "abs": torch.abs, "round": torch.round, "relu": torch.relu, "sigmoid": torch.sigmoid, "silu": _F.silu,
    "adjoint": lambda a: a.mT.conj(),
    "imag": lambda a: torch.imag(a) if a.is_complex() else torch.zeros_like(a, dtype=_real_dtype(a)),
    "any": torch.any, "all": torch.all,
} if torch is not None else {}

_BOOL = torch.bool if _HAVE_TORCH else None
# the package codes of the integer dtypes (the range that a number must fit in)
_INT_CODES = {torch.uint8: kuint8, torch.int8: kint8, torch.int16: kint16, torch.int32: kint32,
              torch.int64: kint64} if _HAVE_TORCH else {}
_NO_BOOL = frozenset(_core.tavlo._unary_math_names())

for _name, _fn in _UNARY.items():
    globals()[_name] = _named(_unary(_fn, _name if _name in _NO_BOOL else None), _name)

# ---- elementwise and linear-algebra functions of two tensors ---------------------------------------
_BINARY = {
    "add": torch.add, "sub": torch.sub, "mul": torch.mul, "divide": torch.true_divide,
    "rdivide": lambda a, b: torch.true_divide(b, a), "maximum": torch.maximum, "minimum": torch.minimum,
    "matmul": lambda a, b: torch.matmul(a, b) if a.ndim == 2 == b.ndim else _matmul_other(a, b),
    "bmm": torch.bmm, "mv": torch.mv,
    "outer": lambda a, b: torch.outer(a.flatten(), b.flatten()), "kron": torch.kron,
    "equal": torch.eq, "not_equal": torch.ne, "greater": torch.gt, "greater_equal": torch.ge, "less": torch.lt,
    "less_equal": torch.le, "logical_and": torch.logical_and, "logical_or": torch.logical_or,
    "logical_xor": torch.logical_xor, "bitwise_and": torch.bitwise_and, "pow": lambda a, b: _pow(a, b),
    "atan2": torch.atan2, "add_scalar": torch.add, "sub_scalar": torch.sub, "mul_scalar": torch.mul,
    "div_scalar": torch.true_divide, "rsub_scalar": lambda a, s: torch.sub(s, a),
    "pow_scalar": lambda a, e: _pow(a, e), "rpow_scalar": lambda a, base: _pow(base, a),
    "swiglu": lambda g, u: _F.silu(g) * u,
} if torch is not None else {}

# the elementwise ones (`_elementwise`), and among them the ones of a tensor and a number
_ELEMENTWISE = frozenset((
    "add", "sub", "mul", "divide", "rdivide", "maximum", "minimum", "equal", "not_equal", "greater", "greater_equal",
    "less", "less_equal", "logical_and", "logical_or", "logical_xor", "bitwise_and", "pow", "atan2", "add_scalar",
    "sub_scalar", "mul_scalar", "div_scalar", "rsub_scalar", "pow_scalar", "rpow_scalar"))
_OF_A_NUMBER = frozenset(("add_scalar", "sub_scalar", "mul_scalar", "rsub_scalar"))


def _common_pair(a, b):
    """Torch tensors `a`, `b` of different dtypes, in their common dtype when one of them has no axes
    and the other has (torch would compute them in the dtype of the one with axes when both are of
    one kind)."""
    if (a.ndim == 0) != (b.ndim == 0):
        kind = torch.promote_types(a.dtype, b.dtype)
        return a.to(kind), b.to(kind)
    return a, b


def _elementwise(fn, of_number):
    """`_binary(fn)` of an elementwise operation, its operands as on the native backend: a tensor with
    axes and a 0-D tensor of another dtype are computed in their common dtype (torch would compute a
    pair of one kind in the dtype of the one with axes: an int8 tensor and an int64 0-D tensor in
    int8, the 0-D value wrapped around; a float32 tensor and a float64 0-D tensor in float32), and
    with `of_number` an integer number that an integer tensor cannot hold is refused (torch would
    wrap it around: an int8 tensor plus 300 adds 44)."""
    def op(t1, t2):
        if t1.__class__ is _QT:
            a, wrapped = t1.data, True
            b = t2.data if t2.__class__ is _QT else _u(t2)[0]
        else:
            a, wa = _u(t1)
            b, wb = _u(t2)
            wrapped = wa or wb
        if of_number and b.__class__ is not float and (b.__class__ is int or isinstance(b, np.integer)):
            code = _INT_CODES.get(getattr(a, "dtype", None))
            if code is not None:
                _check_scalar_fits(b, code)
        elif isinstance(b, _Tensor) and a.dtype is not b.dtype and isinstance(a, _Tensor):
            a, b = _common_pair(a, b)
        try:
            r = fn(a, b)
        except (TypeError, RuntimeError):
            _check_operands(t1, t2)
            raise
        return _wrap(r) if wrapped else r

    return op


def _pow(a, b):
    """a ** b with the native backend's integer powers: booleans are raised as int64, and a negative
    integer exponent of an integer power is refused (torch would give 0 or 1 for it, and raise
    booleans to booleans)."""
    if a.__class__ is _Tensor and (a.is_floating_point() or a.is_complex()):
        return torch.pow(a, b)
    kind = torch.result_type(a, b)
    if kind.is_floating_point or kind.is_complex:
        return torch.pow(a, b)
    if kind == torch.bool:
        kind = torch.int64
        a = a.to(kind) if isinstance(a, _Tensor) else int(a)
        b = b.to(kind) if isinstance(b, _Tensor) else int(b)
    if kind != torch.uint8 and bool((torch.as_tensor(b) < 0).any()):
        raise ValueError("Integers to negative integer powers are not allowed.")
    return torch.pow(a, b)


# the rank pairs of the native backend's matmul, whose batches match; torch would also broadcast a
# matrix over a batch, or a batch of one over another
_MATMUL_RANKS = frozenset(((2, 2), (3, 3), (4, 4), (2, 1), (1, 2), (1, 1)))


def _matmul_other(a, b):
    """The product of operands that are not both matrices (those are tested inline)."""
    if (a.ndim, b.ndim) not in _MATMUL_RANKS or (a.ndim > 2 and a.shape[:-2] != b.shape[:-2]):
        answer(None, "matmul", (a, b))
    return torch.matmul(a, b)


for _name, _fn in _BINARY.items():
    _op = _elementwise(_fn, _name in _OF_A_NUMBER) if _name in _ELEMENTWISE else _binary(_fn)
    globals()[_name] = _named(_op, _name)


def broadcast(t1, t2):
    a, wa = _u(t1)
    b, wb = _u(t2)
    ra, rb = torch.broadcast_tensors(_t(a), _t(b))
    return (_wrap(ra), _wrap(rb)) if (wa or wb) else (ra, rb)


def where(condition, t1, t2):
    c, wc = _u(condition)
    a, wa = _u(t1)
    b, wb = _u(t2)
    c = _t(c)
    if isinstance(a, _Tensor) and isinstance(b, _Tensor) and a.dtype is not b.dtype:
        a, b = _common_pair(a, b)
    try:
        r = torch.where(c, a, b)
    except RuntimeError:
        if c.dtype == torch.bool:
            raise
        r = torch.where(c != 0, a, b)  # a condition of numbers: the non-zero ones hold, as on the native backend
    return _wrap(r) if (wc or wa or wb) else r


def tensordot(x, y, dim1, dim2):
    a, wa = _u(x)
    b, wb = _u(y)
    r = torch.tensordot(a, b, dims=(list(_seq(dim1)), list(_seq(dim2))))
    return _wrap(r) if (wa or wb) else r


def binomial(total_counts, probs):
    a, wa = _u(total_counts)
    b, wb = _u(probs)
    a = _t(a).to(_t(b).dtype)
    r = torch.distributions.Binomial(a, probs=_t(b)).sample()
    return _wrap(r) if (wa or wb) else r


def functional_linear(x, weight, bias):
    a, wa = _u(x)
    w, _ = _u(weight)
    b, _ = _u(bias)
    r = _F.linear(a, w, b)
    return _wrap(r) if wa else r


def linear_forward(layer, x):
    """y = x W^T + b of a `Linear` layer (weight [out, in], bias [out] or none)."""
    a, wa = _u(x)
    bias = getattr(layer, "bias", None)
    r = _F.linear(a, layer.weights.data, None if bias is None else bias.data)
    return _wrap(r) if wa else r


def _seq(x):
    return [x] if isinstance(x, (int, np.integer)) else x


def _dims(dim):
    if dim is None:
        return None
    return tuple(int(d) for d in dim) if isinstance(dim, (list, tuple)) else int(dim)


# ---- in place --------------------------------------------------------------------------------------
def _inplace(name):
    def op(self_t, t):
        a, v = _t(self_t), _u(t)[0]
        if (v.__class__ is int or isinstance(v, np.integer)) and a.dtype in _INT_CODES:
            _check_scalar_fits(v, _INT_CODES[a.dtype])  # refused, not wrapped around, as on the native backend
        getattr(a, name)(v)

    return _named(op, name)


add_ = _inplace("add_")
sub_ = _inplace("sub_")
mul_ = _inplace("mul_")
div_ = _inplace("div_")


def fill_(t, v):
    with torch.no_grad():
        _t(t).fill_(_u(v)[0])


def clamp_(self, min, max):  # noqa: A002
    _t(self).clamp_(min, max)


def masked_fill_(t, mask, value):
    _t(t).masked_fill_(_t(mask), value)


def copy_data_from(dst, src):
    with torch.no_grad():
        _t(dst).copy_(_t(src))


def grad_setter(t, new_value):
    _t(t).grad = None if new_value is None else _t(new_value)


def init_from_other_tensor(self_tensor, other_tensor):
    """Makes `self_tensor` hold a copy of the values of `other_tensor` (its own gradient flag kept).
    Refuses, as the native backend does, a source that is neither float nor complex, and a complex
    source for a real tensor, whose imaginary part the copy would drop."""
    other = _t(other_tensor)
    data = _t(self_tensor)
    if not (other.is_floating_point() or other.is_complex()):
        raise ValueError("init_from_tensor() only accepts float or complex data type.")
    if other.is_complex() and not data.is_complex():
        raise ValueError("init_from_tensor(): a complex source for a real parameter would lose its imaginary "
                         "part; make the parameter complex first")
    with torch.no_grad():
        if data.shape == other.shape:
            data.copy_(other)
        else:
            new = other.detach().clone().to(data.dtype)
            if isinstance(data, torch.nn.Parameter):
                new = torch.nn.Parameter(new, requires_grad=data.requires_grad)
            else:
                new.requires_grad_(data.requires_grad)
            self_tensor.data = new


# ---- reductions, sorting, softmax ------------------------------------------------------------------
def _reduce(fn):
    def op(t, dim=None, keepdim=False):
        a, w = _u(t)
        r = fn(a) if dim is None else fn(a, dim=_dims(dim), keepdim=bool(keepdim))
        return _wrap(r) if w else r

    return op


def _as_float(fn):
    """`fn` over a floating operand: integers and booleans are averaged in float32, as on the native
    backend (torch refuses to infer the result type)."""
    def op(a, *args, **kwargs):
        if not (a.is_floating_point() or a.is_complex()):
            a = a.to(torch.float32)
        return fn(a, *args, **kwargs)

    return op


sums = _named(_reduce(torch.sum), "sums")
mean = _named(_reduce(_as_float(torch.mean)), "mean")


def _minmax(fn, arg):
    def op(t, dim=None, keepdim=None):
        a, w = _u(t)
        if dim is None:
            r = fn(a) if not keepdim else fn(a).reshape([1] * a.ndim)
        elif isinstance(dim, (list, tuple)):
            r = arg(a, dim=_dims(dim), keepdim=bool(keepdim))
        else:
            r = fn(a, dim=int(dim), keepdim=bool(keepdim)).values
        return _wrap(r) if w else r

    return op


max = _named(_minmax(torch.max, torch.amax), "max")  # noqa: A001
min = _named(_minmax(torch.min, torch.amin), "min")  # noqa: A001


def _argext(fn):
    def op(self_tensor, dim=None, keepdim=False):
        a, w = _u(self_tensor)
        dim = None if dim is None else int(dim)
        try:
            r = fn(a, dim=dim, keepdim=bool(keepdim))
        except RuntimeError:
            if a.dtype != torch.bool:
                raise
            r = fn(a.to(torch.uint8), dim=dim, keepdim=bool(keepdim))  # booleans as 0 and 1, as natively
        return _wrap(r) if w else r

    return op


argmax = _named(_argext(torch.argmax), "argmax")
argmin = _named(_argext(torch.argmin), "argmin")


def _spread(fn):
    def op(t, dim=None, keepdim=False, unbiased=True):
        a, w = _u(t)
        r = fn(a, dim=_dims(dim), unbiased=bool(unbiased), keepdim=bool(keepdim))
        return _wrap(r) if w else r

    return op


var = _named(_spread(_as_float(torch.var)), "var")
std = _named(_spread(_as_float(torch.std)), "std")


def frobenius_norm(t, dim=None, keepdim=False):
    a, w = _u(t)
    # the norm of all the elements is 0-D, keepdim or not, as the native backend's whole reductions are
    r = torch.linalg.vector_norm(a, ord=2, dim=dim, keepdim=dim is not None and bool(keepdim))
    return _wrap(r) if w else r


def median(t, dim=None, keepdim=False):
    a, w = _u(t)
    r = torch.median(a) if dim is None else torch.median(a, dim=int(dim), keepdim=bool(keepdim)).values
    return _wrap(r) if w else r


def cumsum(t, dim=-1):
    a, w = _u(t)
    r = torch.cumsum(a, dim)
    return _wrap(r) if w else r


def topk(t, k, dim=-1, if_descent=True):
    a, w = _u(t)
    r = torch.topk(a, k, dim=dim, largest=if_descent).values
    return _wrap(r) if w else r


def argtopk(t, k, dim=-1, if_descent=True):
    a, w = _u(t)
    r = torch.topk(a, k, dim=dim, largest=if_descent).indices
    return _wrap(r) if w else r


def sort(t, dim, descending=False, stable=True):
    a, w = _u(t)
    r = torch.sort(a, dim=dim, descending=descending, stable=bool(stable)).values
    return _wrap(r) if w else r


def argsort(t, dim, descending=False, stable=True):
    a, w = _u(t)
    r = torch.sort(a, dim=dim, descending=descending, stable=bool(stable)).indices
    return _wrap(r) if w else r


def softmax(t, dim=-1):
    a, w = _u(t)
    r = torch.softmax(a, dim)
    return _wrap(r) if w else r


def log_softmax(t, dim=-1):
    a, w = _u(t)
    r = torch.log_softmax(a, dim)
    return _wrap(r) if w else r


def scaled_softmax(input, scale):  # noqa: A002
    a, w = _u(input)
    r = torch.softmax(a * scale, -1)
    return _wrap(r) if w else r


def scaled_masked_softmax(input, mask, scale):  # noqa: A002
    a, w = _u(input)
    m = _t(mask).bool()
    if torch.broadcast_shapes(a.shape, m.shape) != a.shape:
        # the out-of-place fill would broadcast the input to the mask, and the result take its shape
        raise ValueError(f"scaled_masked_softmax: a mask of shape {list(m.shape)} does not broadcast to the "
                         f"input's shape {list(a.shape)}")
    r = torch.softmax((a * scale).masked_fill(m, -10000.0), -1)
    return _wrap(r) if w else r


def scaled_upper_triang_masked_softmax(input, scale):  # noqa: A002
    a, w = _u(input)
    n = a.shape[-1]
    mask = torch.ones(a.shape[-2], n, dtype=torch.bool, device=a.device).triu(1)
    r = torch.softmax((a * scale).masked_fill(mask, float("-inf")), -1)
    return _wrap(r) if w else r


def trace(t, k=0):
    a, w = _u(t)
    r = torch.diagonal(a, offset=k, dim1=-2, dim2=-1).sum(-1)
    return _wrap(r) if w else r


def diag(t, k=0):
    a, w = _u(t)
    r = torch.diag(a, k)
    return _wrap(r) if w else r


def diagonal(t, offset=0, dim1=0, dim2=1):
    a, w = _u(t)
    r = torch.diagonal(a, offset, dim1, dim2)
    return _wrap(r) if w else r


def triu(t, diagonal=0):
    a, w = _u(t)
    r = torch.triu(a, diagonal)
    return _wrap(r) if w else r


def tril(t, diagonal=0):
    a, w = _u(t)
    r = torch.tril(a, diagonal)
    return _wrap(r) if w else r


def eigh(t):
    a, w = _u(t)
    vals, vecs = torch.linalg.eigh(a)
    return (_wrap(vals), _wrap(vecs)) if w else (vals, vecs)


def nonzero(t):
    a, w = _u(t)
    r = torch.nonzero(a)
    return _wrap(r) if w else r


def is_nonzero(t):
    return bool(_t(t).item() != 0)


def einsum(equation, operands):
    pairs = [_u(x) for x in operands]
    r = torch.einsum(equation, *[p[0] for p in pairs])
    return _wrap(r) if builtins.any(p[1] for p in pairs) else r


# ---- activations of layers (the layer object second; its `_config` holds alpha) ---------------------
def _layer_activation(name, fn, config_key=None, integers=False):
    # integers: the native backend computes the activation of integers in float32 (and refuses
    # booleans); else it refuses every tensor that is not a floating one
    def op(t, self):
        a, w = _u(t)
        try:
            r = fn(a) if config_key is None else fn(a, self._config[config_key])
        except (RuntimeError, NotImplementedError):
            if a.is_floating_point() or a.is_complex():
                raise
            if not integers or a.dtype is _BOOL:
                answer(None, name, (t, self))  # refused at the native backend's dtype check
            a = a.to(torch.float32)
            r = fn(a) if config_key is None else fn(a, self._config[config_key])
        return _wrap(r) if w else r

    return _named(op, name)


act_relu = _layer_activation("act_relu", lambda a: torch.relu(a), integers=True)
gelu = _layer_activation("gelu", lambda a: _F.gelu(a), integers=True)
hard_sigmoid = _layer_activation("hard_sigmoid", lambda a: _F.hardsigmoid(a))
softsign = _layer_activation("softsign", lambda a: _F.softsign(a))
softplus = _layer_activation("softplus", lambda a: _F.softplus(a))
leakyrelu = _layer_activation("leakyrelu", lambda a, alpha: _F.leaky_relu(a, alpha), "alpha")
elu = _layer_activation("elu", lambda a, alpha: _F.elu(a, alpha), "alpha")


# ---- losses ------------------------------------------------------------------------------------------
def _loss(fn):
    def op(output, target):
        a, wa = _u(output)
        b, _ = _u(target)
        r = fn(a, b)
        return _wrap(r) if wa else r

    return op


mse_loss = _named(_loss(lambda a, b: _F.mse_loss(a, b)), "mse_loss")
binary_cross_entropy = _named(_loss(lambda a, b: _F.binary_cross_entropy(a, b)), "binary_cross_entropy")
nll_loss = _named(_loss(lambda a, b: _F.nll_loss(a, b.long())), "nll_loss")
cross_entropy = _named(_loss(lambda a, b: _F.cross_entropy(a, b.long() if not b.is_floating_point() else b)),
                       "cross_entropy")
softmax_cross_entropy = cross_entropy


def _loss_module(fn):
    """A loss of a loss module: called with the module, the target and the output."""
    def op(self, target, output):
        a, wa = _u(output)
        b, _ = _u(target)
        r = fn(a, b)
        return _wrap(r) if wa else r

    return op


# The inputs of the loss modules' losses are checked as the native core checks them, with its
# messages, so that one mistake gets one answer on both backends (torch itself would broadcast a
# target of another shape, or truncate class labels given as floats).
def _dtype_text(dtype):
    from pytavlo.torch.utils import get_tavlo_dtype

    try:
        return get_tavlo_dtype(dtype).name
    except ValueError:
        return str(dtype)


def _float_output(a, op):
    if not a.is_floating_point():
        raise TypeError(op + ": expected a floating-point tensor (float32, float64 or bfloat16), got "
                        + _dtype_text(a.dtype))


def _real_target(b, op):
    """Refuses a complex target, whose cast to the real output's type would drop its imaginary part
    (as the native backend refuses it)."""
    if b.is_complex():
        raise TypeError(op + ": the target must be real for a real output, got " + _dtype_text(b.dtype)
                        + " (its imaginary part would be dropped)")


def _paired(b, a, op):
    """The checks of a loss over matching elements: a floating output, a real target of its shape."""
    _float_output(a, op)
    if b.shape != a.shape:
        raise ValueError(op + ": target of shape " + str(list(b.shape)) + " does not match the output of shape "
                         + str(list(a.shape)))
    _real_target(b, op)
    return b.to(a.dtype)


def _class_dim(a, op):
    _float_output(a, op)
    if a.ndim < 1:
        raise ValueError(op + ": the output must have a class dimension")
    return 1 if a.ndim >= 2 else 0


def _class_indices(b, classes, op):
    """The class-index target `b` in int64, every index in 0 .. classes - 1."""
    if b.is_floating_point() or b.is_complex() or b.dtype == torch.bool:
        raise TypeError(op + ": class-index targets must be an integer tensor, got " + _dtype_text(b.dtype))
    outside = (b < 0) | (b >= classes)
    if outside.any():
        raise IndexError(op + ": target " + str(int(b[outside][0])) + " is out of bounds for " + str(classes)
                         + " classes")
    return b.long()


def _mse(a, b):
    return _F.mse_loss(a, _paired(b, a, "mse_loss"))


def _bce(a, b):
    b = _paired(b, a, "bce_loss")
    if not bool(((a >= 0) & (a <= 1)).all()):
        raise ValueError("bce_loss: all elements of the output should be between 0 and 1")
    if not bool(((b >= 0) & (b <= 1)).all()):
        raise ValueError("bce_loss: all elements of the target should be between 0 and 1")
    return _F.binary_cross_entropy(a, b)


def _nll(a, b):
    cdim = _class_dim(a, "nll_loss")
    want = a.shape[:cdim] + a.shape[cdim + 1:]
    if b.shape != want:
        raise ValueError("nll_loss: expected a target of shape " + str(list(want)) + " for an output of shape "
                         + str(list(a.shape)) + ", got " + str(list(b.shape)))
    return _F.nll_loss(a, _class_indices(b, a.shape[cdim], "nll_loss"))


nll_loss_forward = _named(_loss_module(_nll), "nll_loss_forward")
mse_forward = _named(_loss_module(_mse), "mse_forward")
bce_forward = _named(_loss_module(_bce), "bce_forward")


def sce_forward(self, target, output, smoothing=0.0):
    """Cross entropy of the logits `output` against class probabilities of its shape or class indices
    (the output's shape without the class axis, axis 1, or axis 0 of a 1-D output)."""
    a, wa = _u(output)
    b, _ = _u(target)
    smoothing = float(smoothing)
    cdim = _class_dim(a, "sce_loss")
    if not 0.0 <= smoothing <= 1.0:
        raise ValueError(f"sce_loss: smoothing must lie in [0, 1], got {smoothing:f}")
    if b.shape == a.shape:
        _real_target(b, "sce_loss")
        r = _F.cross_entropy(a, b.to(a.dtype), label_smoothing=smoothing)
    else:
        want = a.shape[:cdim] + a.shape[cdim + 1:]
        if b.shape != want:
            raise ValueError("sce_loss: target of shape " + str(list(b.shape)) + " is neither class indices of shape "
                             + str(list(want)) + " nor class probabilities of the output's shape "
                             + str(list(a.shape)))
        r = _F.cross_entropy(a, _class_indices(b, a.shape[cdim], "sce_loss"), label_smoothing=smoothing)
    return _wrap(r) if wa else r


def cce_forward(self, target, output):
    # the categorical cross entropy of the loss module takes logits, as the native backend's does
    return sce_forward(self, target, output, 0.0)


# ---- shapes and indexing --------------------------------------------------------------------------
def _shaped(fn):
    def op(t, *args):
        a, w = _u(t)
        r = fn(a, *args)
        return _wrap(r) if w else r

    return op


reshape = _named(_shaped(lambda a, shape: a.reshape(tuple(_seq(shape)))), "reshape")
view = _named(_shaped(lambda a, shape: a.view(tuple(_seq(shape)))), "view")

flatten = _named(_shaped(lambda a, start=0, end=-1: torch.flatten(a, start, end)), "flatten")
squeeze = _named(_shaped(lambda a, dim=None: a.squeeze() if dim is None else a.squeeze(_dims(dim))), "squeeze")
unsqueeze = _named(_shaped(lambda a, dim: a.unsqueeze(dim)), "unsqueeze")
permute = _named(_shaped(lambda a, dim: a.permute(*dim)), "permute")
swapaxis = _named(_shaped(lambda a, ax1, ax2: torch.swapaxes(a, ax1, ax2)), "swapaxis")
moveaxis = _named(_shaped(lambda a, src, dst: torch.moveaxis(a, src, dst)), "moveaxis")
flip = _named(_shaped(lambda a, dims: torch.flip(a, tuple(_seq(dims)))), "flip")
roll = _named(_shaped(lambda a, shifts, dims: torch.roll(a, shifts, dims)), "roll")
broadcast_to = _named(_shaped(lambda a, ref: a.broadcast_to(tuple(_seq(ref)))), "broadcast_to")
narrow = _named(_shaped(lambda a, dim, start, length: torch.narrow(a, dim, start, length)), "narrow")
select_1dim = _named(_shaped(lambda a, dim, index: torch.select(a, dim, index)), "select_1dim")
masked_fill = _named(_shaped(lambda a, mask, value: a.masked_fill(_t(mask).bool(), value)), "masked_fill")
pad = _named(_shaped(lambda a, pad_list, value=0: _F.pad(a, list(pad_list), value=value)), "pad")
tile = _named(_shaped(lambda a, reps: torch.tile(a, tuple(_seq(reps)))), "tile")
transpose = permute


def unbind(t, dim=0):
    a, w = _u(t)
    r = torch.unbind(a, dim)
    return [_wrap(x) for x in r] if w else list(r)


def _joined(fn, name):
    def op(tensors, dim=0):
        pairs = [_u(x) for x in tensors]
        parts = [p[0] for p in pairs]
        if len(parts) > 1:
            first = getattr(parts[0], "dtype", None)
            for x in parts[1:]:
                if getattr(x, "dtype", None) != first:
                    answer(None, name, (tensors, dim))  # tensors of several dtypes, which torch would promote
                    break
        r = fn(parts, dim)
        return _wrap(r) if builtins.any(p[1] for p in pairs) else r

    return _named(op, name)


cat = _joined(torch.cat, "cat")
concatenate = cat
stack = _joined(torch.stack, "stack")


_PLAIN_KEYS = (int, slice, type(None), type(Ellipsis))


def _index_key(key):
    if isinstance(key, tuple):
        if builtins.all(type(k) in _PLAIN_KEYS for k in key):
            return key
        return tuple(_index_key(k) for k in key)
    if isinstance(key, list) and builtins.any(not isinstance(k, (int, bool, np.integer)) for k in key):
        return [_index_key(k) for k in key]
    k, _ = _u(key)
    return k


def getitem(data, key):
    """`data[key]` as a new tensor: basic slices are copies here as on the native backend, so writing
    into the result never changes `data` (torch would hand out a view)."""
    a, w = _u(data)
    r = a[_index_key(key)]
    if r._is_view():
        r = r.clone()
    return _wrap(r) if w else r


def _advanced(key):
    """Whether an index key holds a sequence or tensor of positions."""
    if isinstance(key, tuple):
        return builtins.any(_advanced(k) for k in key)
    return type(key) not in _PLAIN_KEYS


def _positions_fit(a, k):
    """Whether `k` is one tensor or flat list of integer positions along the first axis of `a`, all
    within it."""
    if a.dim() == 0 or not len(k):
        return False
    n = a.shape[0]
    if k.__class__ is list:
        if not builtins.all(p.__class__ is int for p in k):
            return False
        lo, hi = builtins.min(k), builtins.max(k)
    elif k.__class__ is _Tensor and k.dtype in _POSITION_DTYPES and k.dim() > 0:
        lo, hi = torch.aminmax(k)
        lo, hi = lo.item(), hi.item()
    else:
        return False
    return -n <= lo and hi < n


def setitem(self_tensor, key, value):
    """`self_tensor[key] = value`. A write refused for its positions leaves the tensor as it was, as
    on the native backend: torch writes the positions before an index out of range and then raises,
    so a key with index sequences is tested first. One tensor of positions (or a flat list of
    them) is tested for its range; any other key is read first, which refuses it before anything is
    written."""
    a = _t(self_tensor)
    v, _ = _u(value)
    if isinstance(v, _Tensor) and v.is_complex() and not a.is_complex():
        # refused as on the native backend: torch's cast would drop the imaginary part
        raise ValueError("Can not convert complex to non-complex.")
    k = _index_key(key)
    if _advanced(k) and not _positions_fit(a, k):
        a.detach()[k]
    a[k] = v


def _odd_index(name, args, i):
    """The positions an index tensor `i` of a dtype other than an integer one stands for: floating and
    complex indices are refused as on the native backend (torch would truncate them), a boolean one
    that the native backend takes is the mask of the positions it holds."""
    answer(None, name, args)
    if i.dtype == torch.bool:
        return i.nonzero().flatten()
    return i


_INDEX_DTYPES = frozenset((torch.int64, torch.int32, torch.int16, torch.int8, torch.uint8)) if _HAVE_TORCH else ()
# the dtypes of an index tensor that torch takes as positions in a key (uint8 and bool are masks)
_POSITION_DTYPES = frozenset((torch.int64, torch.int32, torch.int16, torch.int8)) if _HAVE_TORCH else ()


def gather(t, dim, index):
    a, w = _u(t)
    i = _t(index)
    if i.dtype not in _INDEX_DTYPES:
        i = _odd_index("gather", (t, dim, index), i)
    r = torch.gather(a, dim, i.long())
    return _wrap(r) if w else r


def index_select(t, dim, indice):
    a, w = _u(t)
    i = _t(indice)
    if i.dtype not in _INDEX_DTYPES:
        if i.dtype == torch.bool and i.dim() == 1 and -a.dim() <= dim < a.dim() and len(i) == a.shape[dim]:
            i = i.nonzero().flatten()  # a mask of the axis, which the native backend takes as well
        else:
            i = _odd_index("index_select", (t, dim, indice), i)
    r = torch.index_select(a, dim, i.long())
    return _wrap(r) if w else r


def scatter(t, dim, index, src):
    a, w = _u(t)
    s, _ = _u(src)
    i = _t(index)
    if i.dtype not in _INDEX_DTYPES:
        i = _odd_index("scatter", (t, dim, index, src), i)
    r = torch.scatter(a, dim, i.long(), s)
    return _wrap(r) if w else r


# ---- data access and conversion ----------------------------------------------------------------------
def item(self_tensor):
    a = _t(self_tensor)
    if a.numel() != 1:
        raise RuntimeError("Cannot call item() on QTensor has more than one element!")
    return a.item()


def size(data):
    return _t(data).numel()


def stride(data):
    return list(_t(data).stride())


def to_numpy(t, copy=True):
    d = getattr(t, "data", t)
    if d.__class__ is _CoreTensor:
        # the values of a native tensor: the way across set_backend
        d = d.resolve_conj() if d.is_conj() else d
        return np.array(d if d.device == DEV_CPU else d.CPU(), copy=copy)
    a = _t(t).detach()
    if a.is_conj():
        a = a.resolve_conj()
    if a.dtype == torch.bfloat16:
        a = a.float()
    arr = a.cpu().numpy()
    return arr.copy() if copy else arr


def getdata(self_tensor):
    return to_numpy(self_tensor, True)


def grad(t):
    g = _t(t).grad
    if g is None:
        return None
    from pytavlo.tensor.tensor import _gradient_view

    return _gradient_view(g, t)  # assigning the view's data replaces t's gradient


def zero_grad(t):
    a = _t(t)
    if not a.requires_grad:
        raise ValueError("Running zero_grad(), while Tensor's requires_grad is False ")
    if a.grad is None:
        a.grad = torch.zeros_like(a)
    else:
        a.grad.zero_()


def inplace_requires_grad(self):
    return _t(self).requires_grad


def is_leaf(t):
    return _t(t).is_leaf


def as_qtensor(x):
    if isinstance(x, _Tensor):
        return _wrap(x)
    return x if isinstance(x, _pkg()) else _wrap(_t(x))


def FLOAT_2_COMPLEX(param):
    a, w = _u(param)
    if a.is_complex():
        return param
    r = a.to(torch.complex128 if a.dtype == torch.float64 else torch.complex64)
    return _wrap(r) if w else r


def is_csr(self):
    return _t(self).layout == torch.sparse_csr


def is_not_dense(self):
    return _t(self).layout != torch.strided


def csr_to_dense(x):
    a, w = _u(x)
    r = a.to_dense()
    return _wrap(r) if w else r


def dense_to_csr(x):
    a, w = _u(x)
    r = a.to_sparse_csr()
    return _wrap(r) if w else r


def csr_members(data):
    a = _t(data)
    return a.crow_indices(), a.col_indices(), a.values()


def astype(self_tensor, dtype):
    a, w = _u(self_tensor)
    r = a.to(dtype_map_torch(dtype))
    return _wrap(r) if w else r


def _move(t, device):
    a, w = _u(t)
    r = a.to(device_map_torch(device))
    return _wrap(r) if w else r


def CPU(t):
    return _move(t, DEV_CPU)


def GPU(self, device=DEV_GPU_0):
    return _move(self, device)


def _move_in_place(self, device):
    """Moves the tensor itself (a package tensor keeps its identity and takes the moved data;
    a leaf keeps its gradient flag and a gradient moves along); a torch tensor comes back moved."""
    a, w = _u(self)
    target = device_map_torch(device)
    if a.device == target:
        return self
    with torch.no_grad():
        moved = a.detach().to(target)
    if isinstance(a, torch.nn.Parameter):
        moved = torch.nn.Parameter(moved, requires_grad=a.requires_grad)
    elif a.requires_grad and a.is_leaf:
        moved.requires_grad_(True)
    if a.grad is not None and moved.is_leaf:
        moved.grad = a.grad.to(target)
    if not w:
        return moved
    self.data = moved
    return self


def toCPU(self):
    return _move_in_place(self, DEV_CPU)


def toGPU(self, device=DEV_GPU_0):
    if device is None or device < DEV_GPU_0:
        raise ValueError("device should be DEV_GPU,DEV_GPU_1,... for GPU")
    return _move_in_place(self, device)


def move_to_device(self, device):
    if device == DEV_CPU:
        _move_in_place(self, DEV_CPU)
    elif device >= DEV_GPU_0:
        _move_in_place(self, device)
    else:
        raise NotImplementedError()


def copy_to_device(self, device):
    a, w = _u(self)
    r = a.to(device_map_torch(device), copy=True)
    return _wrap(r) if w else r


def convert_to_device_dtype(t, device, dtype):
    a, w = _u(t)
    r = a.to(device=device_map_torch(device), dtype=dtype_map_torch(dtype))
    return _wrap(r) if w else r


def create_tensor(data, device, dtype):
    """The torch tensor for `data` (array, list, number, torch tensor or core tensor) on `device` in
    `dtype`, of the data's shape (a number gives a 0-D tensor); a number or list of floats takes the
    package's default data type. Data that the native backend refuses is refused with its error."""
    from pytavlo.dtype import get_default_dtype, kcomplex64, kcomplex128, kfloat32
    from pytavlo.native.autograd._tensor_core_ops import check_tensor_data

    tdev = device_map_torch(device)
    tdt = dtype_map_torch(dtype)
    if isinstance(data, _Tensor):
        if (tdt is None or data.dtype == tdt) and data.device == tdev:
            return data
        if tdt is not None and data.is_complex() and not tdt.is_complex:
            # refused as for an array: a real type would drop the imaginary parts
            raise ValueError("Can not convert complex to non-complex.")
        return data.to(device=tdev, dtype=tdt)
    if data is None:
        raise AssertionError("Can not create QTensor from None.")
    if hasattr(data, "to_numpy") and not isinstance(data, np.ndarray):
        data = data.to_numpy()
    array = np.array(data, copy=True)
    if np.iscomplexobj(array) and tdt is not None and not tdt.is_complex:
        raise ValueError("Can not convert complex to non-complex.")
    if tdt is None and not isinstance(data, np.ndarray):
        if array.dtype == np.float64:
            tdt = dtype_map_torch(get_default_dtype())
        elif array.dtype == np.complex128:
            tdt = dtype_map_torch(kcomplex64 if get_default_dtype() == kfloat32 else kcomplex128)
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    check_tensor_data(data, array, dtype)
    if not array.flags.c_contiguous:
        array = np.ascontiguousarray(array)  # (never for a 0-D array, which NumPy would make [1])
    return torch.from_numpy(array).to(device=tdev, dtype=tdt)


# ---- creation -----------------------------------------------------------------------------------------
def _shape(shape):
    return (int(shape),) if isinstance(shape, (int, np.integer)) else tuple(int(s) for s in shape)


def _new(r, requires_grad=False):
    if requires_grad:
        r.requires_grad_(True)
    return _wrap(r)


def _dt(dtype):
    from pytavlo.dtype import get_default_dtype

    return dtype_map_torch(get_default_dtype() if dtype is None else dtype)


def zeros(shape, device=DEV_CPU, dtype=None):
    return _new(torch.zeros(_shape(shape), device=device_map_torch(device), dtype=_dt(dtype)))


def ones(shape, device=None, dtype=None):
    return _new(torch.ones(_shape(shape), device=device_map_torch(device), dtype=_dt(dtype)))


def full(shape, value, device=DEV_CPU, dtype=None):
    v, _ = _u(value)
    return _new(torch.full(_shape(shape), v, device=device_map_torch(device), dtype=_fill_dtype(v, dtype)))


def _fill_dtype(value, dtype):
    """The dtype of a tensor filled with `value`: `dtype` when given, else as on the native backend
    bool for a boolean, int64 for an integer, the default data type for a float (its complex
    partner for a complex number)."""
    if dtype is not None:
        return dtype_map_torch(dtype)
    if isinstance(value, (bool, np.bool_)):
        return torch.bool
    if isinstance(value, numbers.Integral):
        return torch.int64
    from pytavlo.dtype import default_dtype_of_number

    return _dt(default_dtype_of_number(value))


def empty(shape, device=0, dtype=None):
    return _new(torch.empty(_shape(shape), device=device_map_torch(device), dtype=_dt(dtype)))


def _like(fn):
    def op(t, device=None, dtype=None):
        a, _ = _u(t)
        return _new(fn(a, device=a.device if device is None else device_map_torch(device),
                       dtype=a.dtype if dtype is None else dtype_map_torch(dtype)))

    return op


zeros_like = _named(_like(torch.zeros_like), "zeros_like")
empty_like = _named(_like(torch.empty_like), "empty_like")
ones_like = _named(_like(torch.ones_like), "ones_like")


def full_like(data, value, device=None, dtype=None):
    a, _ = _u(data)
    return _new(torch.full_like(a, value, device=a.device if device is None else device_map_torch(device),
                                dtype=a.dtype if dtype is None else dtype_map_torch(dtype)))


def arange(start, end, step=1, device=DEV_CPU, dtype=None, requires_grad=False):
    tdt = dtype_map_torch(dtype)
    try:
        r = torch.arange(start, end, step, device=device_map_torch(device), dtype=tdt)
    except RuntimeError:
        if not step or (end - start) * step >= 0:
            raise
        # an end on the other side of the start gives no values, as on the native backend
        r = torch.arange(start, start, step, device=device_map_torch(device), dtype=tdt)
    if tdt is None and r.is_floating_point():
        r = r.to(_dt(None))
    return _new(r, requires_grad)


def linspace(start, end, nums, device=DEV_CPU, dtype=None, requires_grad=False):
    return _new(torch.linspace(start, end, nums, device=device_map_torch(device), dtype=_dt(dtype)), requires_grad)


def logspace(start, end, nums, base, device=0, dtype=None, requires_grad=False):
    r = torch.logspace(start, end, nums, base=base, device=device_map_torch(device), dtype=_dt(dtype))
    return _new(r, requires_grad)


def eye(size, offset=0, device=0, dtype=None, requires_grad=False):
    r = torch.eye(size, device=device_map_torch(device), dtype=_dt(dtype))
    if offset:
        # a diagonal past the corner holds nothing: the matrix is all zeros, as on the native backend
        r = (torch.zeros_like(r) if builtins.abs(offset) >= size
             else torch.diag(torch.ones(size - builtins.abs(offset), device=r.device, dtype=r.dtype), offset))
    return _new(r, requires_grad)


def randn(shape, m=0.0, s=1.0, device=0, dtype=None, requires_grad=False):
    r = torch.randn(_shape(shape), device=device_map_torch(device), dtype=_dt(dtype)) * s + m
    return _new(r, requires_grad)


def randu(shape, min=0.0, max=1.0, device=DEV_CPU, dtype=None, requires_grad=False):  # noqa: A002
    r = torch.rand(_shape(shape), device=device_map_torch(device), dtype=_dt(dtype))
    parts = torch.view_as_real(r) if r.is_complex() else r  # both parts of a complex value on [min, max)
    parts.mul_(max - min).add_(min)
    _redraw_at_max(r, min, max)
    return _new(r, requires_grad)


def _redraw_at_max(r, low, high):
    """Draws again, in place, the values of the uniform draw `r` on [low, high) that rounding to its
    dtype put on `high` itself (one in 32 of float32 on [1e6, 1e6 + 1)), as the native backend does;
    an interval that holds no value of the dtype below `high` keeps them."""
    parts = torch.view_as_real(r) if r.is_complex() else r
    top = torch.tensor(high, dtype=parts.dtype).item()
    if not torch.tensor(low, dtype=parts.dtype).item() < top:
        return
    for _ in range(64):
        over = parts >= top
        count = int(over.sum())
        if count == 0:
            return
        parts[over] = torch.rand(count, device=parts.device, dtype=parts.dtype) * (high - low) + low
    parts[parts >= top] = torch.tensor(low, dtype=parts.dtype)  # an interval about one spacing wide


def multinomial(t, num_samples):
    a, w = _u(t)
    if num_samples == 0:  # no draws: an empty result per row, as on the native backend (torch refuses)
        r = torch.empty(tuple(a.shape[:-1]) + (0,), dtype=torch.int64, device=a.device)
        return _wrap(r) if w else r
    # distinct indices of non-zero weight, as the native backend draws them (a gradient-pruning step
    # keeps that many); torch would go on to indices of weight 0 once the others are drawn
    if a.ndim in (1, 2):
        short = (torch.count_nonzero(a.reshape(-1, a.shape[-1]), dim=-1) < num_samples).nonzero().reshape(-1)
        if short.numel():
            row = "" if a.ndim == 1 else " in row " + str(int(short[0]))
            raise ValueError("num_samples should be lower than number of non-zero elements" + row)
    r = torch.multinomial(a, num_samples, replacement=False)
    return _wrap(r) if w else r


def clip(t, min_val=None, max_val=None):
    a, w = _u(t)
    r = torch.clamp(a, min_val, max_val)
    return _wrap(r) if w else r


# ---- random fills and initializers ----------------------------------------------------------------------
def uniform_(w, a=0, b=1):
    with torch.no_grad():
        _t(w).uniform_(a, b)


def fill_rand_uniform_(self, v=1):
    with torch.no_grad():
        _t(self).uniform_(0, v)


def fill_rand_signed_uniform_(self, v=1):
    with torch.no_grad():
        _t(self).uniform_(-v, v)


def fill_rand_binary_(self, v=0.5):
    with torch.no_grad():
        a = _t(self)
        a.copy_((torch.rand_like(a, dtype=torch.float32) < v).to(a.dtype))


def fill_rand_normal_(self, m=0, s=1, fast_math=True):
    with torch.no_grad():
        _t(self).normal_(m, s)


def _init_dt(dtype):
    return _dt(dtype)


def initializer_empty(shape, dtype):
    return torch.empty(_shape(shape), dtype=_init_dt(dtype))


def initializer_ones(shape, tavlo_dtype):
    return torch.ones(_shape(shape), dtype=_init_dt(tavlo_dtype))


def initializer_zeros(shape, tavlo_dtype):
    return torch.zeros(_shape(shape), dtype=_init_dt(tavlo_dtype))


def initializer_normal(shape, dtype=None, m=0, s=1):
    return torch.empty(_shape(shape), dtype=_init_dt(dtype)).normal_(m, s)


def initializer_uniform(shape, tavlo_dtype, a=0, b=1):
    return torch.empty(_shape(shape), dtype=_init_dt(tavlo_dtype)).uniform_(a, b)


def initializer_xavier_normal(shape, dtype=None, gain=1):
    w = torch.empty(_shape(shape), dtype=_init_dt(dtype))
    torch.nn.init.xavier_normal_(w, gain)
    return w


def initializer_xavier_uniform(shape, tavlo_dtype, gain=1):
    w = torch.empty(_shape(shape), dtype=_init_dt(tavlo_dtype))
    torch.nn.init.xavier_uniform_(w, gain)
    return w


def initializer_he_normal(shape, dtype, a, mode, nonlinearity):
    w = torch.empty(_shape(shape), dtype=_init_dt(dtype))
    torch.nn.init.kaiming_normal_(w, a, mode, nonlinearity)
    return w


def initializer_he_uniform(shape, dtype, a, mode, nonlinearity):
    w = torch.empty(_shape(shape), dtype=_init_dt(dtype))
    torch.nn.init.kaiming_uniform_(w, a, mode, nonlinearity)
    return w


# ---- autograd --------------------------------------------------------------------------------------------
def backward(self_tensor, grad=None, retain_graph=False):
    a = _t(self_tensor)
    g = None if grad is None else _t(grad)
    a.backward(g, retain_graph=retain_graph)


# ---- network and sequence operations ------------------------------------------------------------------------
def functional_conv2d(x, weight, bias, stride, padding, dilation, groups):
    a, wa = _u(x)
    if a.dim() != 4:  # a batch [N, C, H, W] alone, as on the native backend (torch also takes one sample)
        answer(None, "functional_conv2d", (x, weight, bias, stride, padding, dilation, groups))
    r = _F.conv2d(a, _t(weight), None if bias is None else _t(bias), stride, padding, dilation, groups)
    return _wrap(r) if wa else r


def pack_padded_sequence(input, lengths, batch_first=False, enforce_sorted=True):  # noqa: A002
    a, w = _u(input)
    if lengths and (builtins.min(lengths) < 1 or builtins.max(lengths) > a.shape[1 if batch_first else 0]):
        # torch would pack past the end of the time axis
        answer(None, "pack_padded_sequence", (input, lengths, batch_first, enforce_sorted))
    p = torch.nn.utils.rnn.pack_padded_sequence(a, lengths, batch_first, enforce_sorted)
    parts = (p.data, p.batch_sizes, p.sorted_indices, p.unsorted_indices)
    return tuple(x if x is None else (_wrap(x) if w else x) for x in parts)


def pad_packed_sequence(data, batch_sizes, sort_indice, unsorted_indices, batch_first, padding_value, total_length):
    a, w = _u(data)
    seq = torch.nn.utils.rnn.PackedSequence(a, _t(batch_sizes), None if sort_indice is None else _t(sort_indice),
                                            None if unsorted_indices is None else _t(unsorted_indices))
    out, lengths = torch.nn.utils.rnn.pad_packed_sequence(seq, batch_first, padding_value, total_length)
    return (_wrap(out), _wrap(lengths)) if w else (out, lengths)


def pad_sequence(qtensor_list, batch_first=False, padding_value=0):
    pairs = [_u(x) for x in qtensor_list]
    r = torch.nn.utils.rnn.pad_sequence([p[0] for p in pairs], batch_first, padding_value)
    return _wrap(r) if builtins.any(p[1] for p in pairs) else r


def dropout(x, p=0.5, training=True):
    a, w = _u(x)
    r = _F.dropout(a, p, training)
    return _wrap(r) if w else r


__all__ = sorted(n for n in globals() if not n.startswith("_") and n not in (
    "math", "np", "torch", "DEV_CPU", "DEV_GPU_0", "device_map_torch", "dtype_map_torch"))
