"""Math of the native backend: elementwise arithmetic, comparisons, reductions, sorting and linear
algebra.
"""
from ._backend_common import *  # noqa: F401,F403
from ._shape_ops import _broadcast_function_before_binary_op, _check_scalar_fits

_PLAIN_SCALARS = (int, float, complex, bool)
_mul_number = tavlo_ad._mul_number
# the QTensor class, which the products with a number are wrapped in (set by pytavlo.tensor.tensor)
_QTensor = None


def _scalar(val):
    """`val` as the scalar operand of a native operation; a torch tensor (made under the torch backend,
    or by torch itself) is refused with the way across instead of failing inside the core."""
    if type(val) in _PLAIN_SCALARS:
        return val
    if type(val).__module__.split(".")[0] == "torch":
        _refuse_torch_tensor("convert with QTensor(t.detach().numpy()) or save and load")
    return val


# The composed backend class; `_dornath` binds it here once it exists, so that operations of
# this family can call operations of the others through it.
Tavlo_Native_Autograd_Impl_Backend = None


# --------------------------------------------------------------------------------------------------
# math: module-level helpers of the binary operations and matrix products
# --------------------------------------------------------------------------------------------------
def _move_device_before_binary_op(t1, t2):
    """Puts a one-element host operand on the GPU of the other operand (a copy; the inputs stay)."""
    d1 = t1.device
    d2 = t2.device
    if t1.size == 1 and d1 == DEV_CPU and d2 >= DEV_GPU_0:
        t1 = t1.copy_to_device(d2)
    if t2.size == 1 and d2 == DEV_CPU and d1 >= DEV_GPU_0:
        t2 = t2.copy_to_device(d1)
    return t1, t2


def default_matmul2d(t1, t2):
    return to_tensor(tavlo_ad.mm(t1.data, t2.data))


def _helper_function_bmm(t1, t2):
    return to_tensor(tavlo_ad.bmm(t1.data, t2.data))


def _helper_function_matmul4d(t1, t2):
    return to_tensor(tavlo_ad.matmul(t1.data, t2.data))


def _helper_function_matmul2d_dense_sparse(t1, t2):
    raise NotImplementedError


def _helper_function_bmm_dense_sparse(t1, t2):
    raise NotImplementedError


def _matmul_front(t1, t2, dense_message):
    """Promotes a real operand to its complex partner's type, then checks types and density."""
    if t1.data.dtype != t2.data.dtype:  # equal types (the common case) need neither promotion nor the check
        if t1.is_float() and t2.is_complex():
            t1 = t1.astype(t2.dtype)
        if t2.is_float() and t1.is_complex():
            t2 = t2.astype(t1.dtype)
        assert t1.dtype == t2.dtype, (
            "matmul() does not support inputs of different data type." + str(t1.dtype) + " and " + str(t2.dtype)
        )
    if not (t1.is_dense and t2.is_dense):
        raise ValueError(dense_message)
    return t1, t2


def _named(name, fn):
    fn.__name__ = name
    fn.__qualname__ = "Tavlo_Native_Autograd_Impl_Backend." + name
    return staticmethod(fn)


def _unary_ad_op(name):
    def op(t):
        try:
            return to_tensor(getattr(tavlo_ad, name)(t.data))
        except TypeError:
            _refuse_torch_operands(t)
            raise

    return _named(name, op)


def _binary_core_op(name):
    def op(t1, t2):
        t1, t2 = _broadcast_function_before_binary_op(t1, t2)
        try:
            return to_tensor(getattr(_core.Tensor, name)(t1.data, t2.data))
        except TypeError:
            _refuse_torch_operands(t1, t2)
            raise

    return _named(name, op)


def _unary_core_op(name):
    def op(t):
        try:
            return to_tensor(getattr(_core.Tensor, name)(t.data))
        except TypeError:
            _refuse_torch_operands(t)
            raise

    return _named(name, op)



def _arg_extremum(core_fn, name, self_tensor, dim, keepdim):
    """Positions of the extrema along `dim` (None: in the flattened tensor), as argmin/argmax give."""
    from pytavlo.tensor import QTensor

    if dim is None:
        if keepdim:
            raise ValueError(f"Not valid parameters, use {name}() or {name}(dim,keepdim).")
        return QTensor._to_tensor(core_fn(self_tensor.data))
    if isinstance(dim, int):
        dim = [dim]
    return QTensor._to_tensor(core_fn(self_tensor.data, dim, keepdim))


def _print_rank_line(t1, t2):
    """The diagnostic line printed before a matrix product's rank error: the two shapes."""
    print("t1.ndim == " + str(t1.shape) + " and t2.ndim == " + str(t2.shape))


def _check_0d_topk(k, dim):
    if dim not in (-1, 0):
        raise IndexError("Dimension out of range (expected to be in range of [-1, 0], but got {})".format(dim))
    if k not in (0, 1):
        raise RuntimeError("selected index k out of range")


class MathOps:
    # ======================================================================================
    # math: elementwise, comparisons, reductions, sorting, linear algebra
    # ======================================================================================
    # ---- elementwise binary arithmetic ----
    @staticmethod
    def add(t1, t2):
        try:
            return to_tensor(t1.data + t2.data)
        except TypeError:
            _refuse_torch_operands(t1, t2)
            raise

    @staticmethod
    def sub(t1, t2):
        try:
            return to_tensor(t1.data - t2.data)
        except TypeError:
            _refuse_torch_operands(t1, t2)
            raise

    @staticmethod
    def mul(t1, t2):
        try:
            return to_tensor(t1.data * t2.data)
        except TypeError:
            _refuse_torch_operands(t1, t2)
            raise

    @staticmethod
    def divide(t1, t2):
        try:
            return to_tensor(t1.data / t2.data)
        except TypeError:
            _refuse_torch_operands(t1, t2)
            raise

    div = divide

    @staticmethod
    def maximum(t1, t2):
        return to_tensor(tavlo_ad.maximum(t1.data, t2.data))

    @staticmethod
    def minimum(t1, t2):
        return to_tensor(tavlo_ad.minimum(t1.data, t2.data))

    @staticmethod
    def atan2(y, x):
        return to_tensor(tavlo_ad.atan2(y.data, x.data))

    @staticmethod
    def kron(t1, t2):
        return to_tensor(tavlo_ad.kron(t1.data, t2.data))

    @staticmethod
    def power(t1, t2):
        if isinstance(t2, (int, float, complex)):
            return Tavlo_Native_Autograd_Impl_Backend.pow_scalar(t1, t2)
        try:
            return to_tensor(tavlo_ad.pow_tensor(t1.data, t2.data))
        except TypeError:
            _refuse_torch_operands(t1, t2)
            raise

    pow = power

    @staticmethod
    def add_(self_t, t):
        try:
            self_t.data.add_(self_t._inplace_binary_helper(t))
        except TypeError:
            _refuse_torch_operands(self_t, t)
            raise
        return self_t

    @staticmethod
    def sub_(self_t, t):
        try:
            self_t.data.sub_(self_t._inplace_binary_helper(t))
        except TypeError:
            _refuse_torch_operands(self_t, t)
            raise
        return self_t

    @staticmethod
    def mul_(self, t):
        try:
            self.data.mul_(self._inplace_binary_helper(t))
        except TypeError:
            _refuse_torch_operands(self, t)
            raise
        return self

    @staticmethod
    def div_(self, t):
        try:
            self.data.div_(self._inplace_binary_helper(t))
        except TypeError:
            _refuse_torch_operands(self, t)
            raise
        return self

    @staticmethod
    def add_scalar(t1, val):
        return to_tensor(t1.data + _scalar(val))

    @staticmethod
    def sub_scalar(t1, val):
        return to_tensor(t1.data - _scalar(val))

    @staticmethod
    def rsub_scalar(t, scalar):
        # the core tensor's own reflected subtraction: in `scalar - t.data` a NumPy number or array
        # would compute first, from the tensor's values, and give a result outside the graph
        out = t.data.__rsub__(_scalar(scalar))
        if out is NotImplemented:
            raise TypeError("unsupported operand type(s) for -: '" + type(scalar).__name__ + "' and 'QTensor'")
        return to_tensor(out)

    @staticmethod
    def mul_scalar(t1, val):
        # a core tensor times a Python float, int or complex: the same product in one core call
        out = _mul_number(t1.data, val, _QTensor)
        if out is not None:
            return out
        return to_tensor(t1.data * _scalar(val))

    @staticmethod
    def div_scalar(t1, val):
        return to_tensor(t1.data / _scalar(val))

    @staticmethod
    def pow_scalar(t1, scalar_exp):
        try:
            return to_tensor(tavlo_ad.pow_scalar(t1.data, scalar_exp))
        except TypeError:
            _refuse_torch_operands(t1)
            raise

    @staticmethod
    def rpow_scalar(t1, base):
        try:
            return to_tensor(tavlo_ad.rpow_scalar(t1.data, base))
        except TypeError:
            _refuse_torch_operands(t1)
            raise

    @staticmethod
    def rdivide(t1, t2):
        return Tavlo_Native_Autograd_Impl_Backend.reciprocal(t1) * t2

    @staticmethod
    def _binary_helper(t1, t2):
        """t2 maybe scalar"""
        t2 = to_tensor(t2)
        t1, t2 = _move_device_before_binary_op(t1, t2)
        return (t1, t2)

    # ---- comparisons and logic (the core broadcasts too) ----
    equal = _binary_core_op("equal")
    not_equal = _binary_core_op("not_equal")
    greater = _binary_core_op("greater")
    greater_equal = _binary_core_op("greater_equal")
    less = _binary_core_op("less")
    less_equal = _binary_core_op("less_equal")
    logical_and = _binary_core_op("logical_and")
    logical_or = _binary_core_op("logical_or")
    logical_xor = _binary_core_op("logical_xor")
    bitwise_and = _binary_core_op("bitwise_and")

    # ---- predicates, rounding and truth tests ----
    logical_not = _unary_core_op("logical_not")
    isnan = _unary_core_op("isnan")
    isinf = _unary_core_op("isinf")
    isposinf = _unary_core_op("isposinf")
    isneginf = _unary_core_op("isneginf")
    isfinite = _unary_core_op("isfinite")
    sign = _unary_core_op("sign")
    round = _unary_core_op("round")
    ceil = _unary_core_op("ceil")
    floor = _unary_core_op("floor")
    nonzero = _unary_core_op("nonzero")

    @staticmethod
    def any(t):
        return _core.tavlo.any(t.data)

    @staticmethod
    def all(t):
        return _core.tavlo.all(t.data)

    @staticmethod
    def is_nonzero(t):
        assert t.numel() == 1
        return _core.Tensor.is_nonzero(t.data)

    # ---- unary math (the differentiable functions of the core's list are added after the class) ----
    neg = _unary_ad_op("neg")
    imag = _unary_ad_op("imag")
    conj = _unary_ad_op("conj")
    resolve_conj = _unary_ad_op("resolve_conj")
    adjoint = _unary_ad_op("adjoint")
    view_as_real = _unary_ad_op("view_as_real")
    view_as_complex = _unary_ad_op("view_as_complex")

    @staticmethod
    def real(t):
        if not t.is_complex():
            return t
        return to_tensor(tavlo_ad.real(t.data))

    @staticmethod
    def rsqrt(t):
        return 1 / Tavlo_Native_Autograd_Impl_Backend.sqrt(t)

    # ---- conditional selection and clamping ----
    @staticmethod
    def where(condition, t1, t2):
        if t1 is None or t2 is None:
            raise ValueError("t1 and t2 should not be None.")
        from pytavlo.tensor import QTensor

        if isinstance(t1, QTensor):
            _check_scalar_fits(t2, t1.dtype)
        if isinstance(t2, QTensor):
            _check_scalar_fits(t1, t2.dtype)
        t1 = to_tensor(t1)
        t2 = to_tensor(t2)
        return to_tensor(tavlo_ad.where(condition.data, t1.data, t2.data))

    @staticmethod
    def masked_fill(t, mask, value):
        _check_scalar_fits(value, t.dtype)
        data = t.data
        if list(mask.shape) != list(t.shape):
            # out of place, the input is broadcast to the mask's shape (in place it must already fit)
            shape = list(np.broadcast_shapes(tuple(t.shape), tuple(mask.shape)))
            if shape != list(t.shape):
                data = tavlo_ad.expand(data, shape)
        return to_tensor(tavlo_ad.masked_fill_Scalar(data, mask.data, value))

    @staticmethod
    def clip(t, min_val=None, max_val=None):
        assert min_val is not None or max_val is not None, "one of min, max for clamp should not be None."
        # a missing bound leaves that side open (infinities stay infinite)
        return to_tensor(tavlo_ad.clamp(t.data, min_val, max_val))

    @staticmethod
    def clamp_(self, min, max):
        self.data.clamp_(min, max)
        return self

    # ---- reductions ----
    @staticmethod
    @typechecked
    def sums(t, dim=None, keepdim: bool = False):
        try:
            if dim is None:
                return to_tensor(tavlo_ad.sum(t.data))
            if isinstance(dim, int):
                dim = [dim]
            return to_tensor(tavlo_ad.sum(t.data, dim, keepdim))
        except TypeError:
            _refuse_torch_operands(t)
            raise

    sum = sums

    @staticmethod
    @typechecked
    def mean(t, dim=None, keepdim: bool = False):
        try:
            if dim is None:
                return to_tensor(tavlo_ad.mean(t.data))
            if isinstance(dim, int):
                dim = [dim]
            return to_tensor(tavlo_ad.mean(t.data, dim, keepdim))
        except TypeError:
            _refuse_torch_operands(t)
            raise

    @staticmethod
    @typechecked
    def min(t, dim=None, keepdim: bool = False):
        try:
            dim = [] if dim is None else ([dim] if isinstance(dim, int) else dim)
            return to_tensor(tavlo_ad.min(t.data, dim, keepdim))
        except TypeError:
            _refuse_torch_operands(t)
            raise

    @staticmethod
    @typechecked
    def max(t, dim=None, keepdim: bool = False):
        try:
            dim = [] if dim is None else ([dim] if isinstance(dim, int) else dim)
            return to_tensor(tavlo_ad.max(t.data, dim, keepdim))
        except TypeError:
            _refuse_torch_operands(t)
            raise

    @staticmethod
    @typechecked
    def var(t, dim=None, keepdim: bool = False, unbiased: bool = True):
        try:
            dim = [] if dim is None else ([dim] if isinstance(dim, int) else dim)
            return to_tensor(tavlo_ad.var(t.data, dim, unbiased, keepdim))
        except TypeError:
            _refuse_torch_operands(t)
            raise

    @staticmethod
    @typechecked
    def std(t, dim=None, keepdim: bool = False, unbiased: bool = True):
        try:
            dim = [] if dim is None else ([dim] if isinstance(dim, int) else dim)
            return to_tensor(tavlo_ad.std(t.data, dim, unbiased, keepdim))
        except TypeError:
            _refuse_torch_operands(t)
            raise

    @staticmethod
    @typechecked
    def frobenius_norm(t, dim: int = None, keepdim: bool = False):
        if dim is None:
            return to_tensor(tavlo_ad.l2_norm(t.data))
        return to_tensor(tavlo_ad.l2_norm(t.data, dim, keepdim))

    @staticmethod
    @typechecked
    def median(t, dim=None, keepdim: bool = False):
        if dim is None:
            return to_tensor(CoreTensor.median(t.data))
        return to_tensor(CoreTensor.median(t.data, [dim], keepdim))

    @staticmethod
    @typechecked
    def argmin(self_tensor, dim=None, keepdim: bool = False):
        return _arg_extremum(CoreTensor.argmin, "argmin", self_tensor, dim, keepdim)

    @staticmethod
    @typechecked
    def argmax(self_tensor, dim=None, keepdim: bool = False):
        return _arg_extremum(CoreTensor.argmax, "argmax", self_tensor, dim, keepdim)

    @staticmethod
    @typechecked
    def cumsum(t, dim: int = -1):
        return to_tensor(tavlo_ad.cumsum(t.data, dim))

    @staticmethod
    def square_sum(a, b):
        return to_tensor(tavlo_ad.square_sum(a.data, b.data))

    # ---- sorting and top-k ----
    @staticmethod
    @typechecked
    def argsort(t, dim: int, descending: bool = False, stable=True):
        from pytavlo.tensor import QTensor

        dim = maybe_wrap_dim(dim, len(t.shape))
        r = _core.Tensor.argsort(t.data, dim, descending, stable)
        return QTensor(data=r, device=r.device)

    @staticmethod
    @typechecked
    def sort(t, dim: int, descending: bool = False, stable: bool = True):
        return to_tensor(tavlo_ad.sort(t.data, dim, descending))

    @staticmethod
    @typechecked
    def argtopk(t, k: int, dim: int = -1, if_descent: bool = True):
        B = Tavlo_Native_Autograd_Impl_Backend
        if t.ndim == 0:
            from pytavlo.tensor import QTensor

            _check_0d_topk(k, dim)
            return QTensor(np.array(0, dtype=np.int64), device=t.device)
        return B.narrow(B.argsort(t, dim, if_descent, True), dim, 0, k)

    @staticmethod
    @typechecked
    def topk(t, k: int, dim: int = -1, if_descent: bool = True):
        B = Tavlo_Native_Autograd_Impl_Backend
        if t.ndim == 0:
            # a 0-d tensor is its own top element
            _check_0d_topk(k, dim)
            return B.sort(t, 0, if_descent, True)
        return B.narrow(B.sort(t, dim, if_descent, True), dim, 0, k)

    # ---- triangular, diagonal and outer products ----
    @staticmethod
    @typechecked
    def diag(t, k: int = 0):
        r = to_tensor(CoreTensor.diag(t.data, k))
        r.requires_grad = t.requires_grad
        return r

    @staticmethod
    @typechecked
    def trace(t, k: int = 0):
        return to_tensor(tavlo_ad.trace(t.data, k))

    @staticmethod
    @typechecked
    def triu(t, diagonal: int = 0):
        if t.ndim < 2:
            raise ValueError("Only support a matrix (2-D tensor) or batch of matrices input")
        return to_tensor(tavlo_core.autograd.triu(t.data, diagonal))

    @staticmethod
    @typechecked
    def tril(t, diagonal: int = 0):
        if t.ndim < 2:
            raise ValueError("Only support a matrix (2-D tensor) or batch of matrices input")
        return to_tensor(tavlo_core.autograd.tril(t.data, diagonal))

    @staticmethod
    @typechecked
    def diagonal(t, offset: int = 0, dim1: int = 0, dim2: int = 1):
        assert t.ndim > 1, "input for diagonal should have at least 2 dimensions."
        return to_tensor(tavlo_ad.diagonal(t.data, offset, dim1, dim2))

    @staticmethod
    def outer(t1, t2):
        B = Tavlo_Native_Autograd_Impl_Backend
        a = t1 if t1.ndim == 1 else t1.flatten()
        b = t2 if t2.ndim == 1 else t2.flatten()
        a = B.unsqueeze(a, a.ndim)
        b = B.unsqueeze(b, 0)
        return a * b

    # ---- matrix products ----
    @staticmethod
    def matmul(t1, t2):
        t1, t2 = _matmul_front(t1, t2, "matmul() supports dense@dense ")
        n1, n2 = t1.ndim, t2.ndim
        if n1 == 3 and n2 == 3:
            return _helper_function_bmm(t1, t2)
        if n1 == 4 and n2 == 4:
            return _helper_function_matmul4d(t1, t2)
        if n1 == 2 and n2 == 2:
            return default_matmul2d(t1, t2)
        if n1 == 2 and n2 == 1:
            return default_matmul2d(t1, t2.unsqueeze(1)).squeeze(1)
        if n1 == 1 and n2 == 2:
            return default_matmul2d(t1.unsqueeze(0), t2).squeeze(0)
        if n1 == 1 and n2 == 1:
            return default_matmul2d(t1.unsqueeze(0), t2.unsqueeze(1)).reshape([])
        _print_rank_line(t1, t2)
        raise RuntimeError("Matmul only supports 2d matrix product or 4d batch matrix product.")

    @staticmethod
    def bmm(t1, t2):
        t1, t2 = _matmul_front(t1, t2, "bmm() supports dense@dense or dense@sparse_csr.")
        if t1.ndim == 3 and t2.ndim == 3:
            return _helper_function_bmm(t1, t2)
        _print_rank_line(t1, t2)
        raise RuntimeError("bmm only supports 3d matrix product.")

    @staticmethod
    def mv(t1, t2):
        t1, t2 = _matmul_front(t1, t2, "mv() supports dense@dense")
        if t1.ndim == 2 and t2.ndim == 1:
            return default_matmul2d(t1, t2.unsqueeze(1)).squeeze(1)
        _print_rank_line(t1, t2)
        raise RuntimeError("mv only supports 2d @ 1d matrix product.")

    @staticmethod
    def default_matmul2d(t1, t2):
        return default_matmul2d(t1, t2)

    # ---- tensor contraction ----
    @staticmethod
    def tensordot(x, y, dim1: _size_type, dim2: _size_type):
        B = Tavlo_Native_Autograd_Impl_Backend
        axes_x = [maybe_wrap_dim(d, x.ndim) for d in dim1]
        axes_y = [maybe_wrap_dim(d, y.ndim) for d in dim2]
        # unequal lists or a repeated axis would contract the wrong dimensions
        if len(axes_x) != len(axes_y):
            raise ValueError(
                "tensordot: dim1 and dim2 must list the same number of dimensions, "
                f"got {len(axes_x)} and {len(axes_y)}."
            )
        if len(set(axes_x)) != len(axes_x) or len(set(axes_y)) != len(axes_y):
            raise ValueError("tensordot: a dimension is listed more than once in dim1 or dim2.")
        shape_x = list(x.shape)
        shape_y = list(y.shape)
        need_contracted_dim_x = np.zeros(x.ndim, dtype=bool)
        need_contracted_dim_y = np.zeros(y.ndim, dtype=bool)
        contraction_size = 1
        for dim_x, dim_y in zip(axes_x, axes_y, strict=False):
            sx = shape_x[dim_x]
            sy = shape_y[dim_y]
            if sx == 1:
                shape_y[dim_y] = 1
                y = B.sums(y, dim_y).reshape(shape_y)
            elif sy == 1:
                shape_x[dim_x] = 1
                x = B.sums(x, dim_x).reshape(shape_x)
            else:
                assert sx == sy, (
                    "The dimensional size for 'x' and 'y' in  should match each other, but 'x' has size "
                    f"{sx} in dim {dim_x} while 'y' has size {sy} in dim {dim_y}."
                )
            need_contracted_dim_x[dim_x] = True
            need_contracted_dim_y[dim_y] = True
            contraction_size *= shape_x[dim_x]
        perm_x, perm_y, shape_out = [], [], []
        not_contraction_size_x = 1
        not_contraction_size_y = 1
        for d in range(x.ndim):
            if not need_contracted_dim_x[d]:
                perm_x.append(d)
                shape_out.append(shape_x[d])
                not_contraction_size_x *= shape_x[d]
        perm_x.extend(axes_x)
        perm_y.extend(axes_y)
        for d in range(y.ndim):
            if not need_contracted_dim_y[d]:
                perm_y.append(d)
                shape_out.append(shape_y[d])
                not_contraction_size_y *= shape_y[d]
        x = B.permute(x, dim=perm_x).reshape([not_contraction_size_x, contraction_size])
        y = B.permute(y, dim=perm_y).reshape([contraction_size, not_contraction_size_y])
        return B.matmul(x, y).reshape(shape_out)

    # ---- einsum and Hermitian eigen-decomposition ----
    @staticmethod
    @typechecked
    def einsum(equation: str, operands):
        from pytavlo.config import _opt_einsum, is_opt_einsum_available

        assert len(operands) > 0, "einsum(): must provide at least one operand"
        path = []
        if is_opt_einsum_available() and len(operands) > 2:
            steps = _opt_einsum.contract_path(equation, *operands, optimize="auto")[0]
            path = [int(p) for step in steps for p in step]
        datas = [op.data for op in operands]
        return to_tensor(tavlo_ad.einsum(equation, datas, path))

    @staticmethod
    def eigh(t):
        first, second = tavlo_ad.eigh(t.data)
        first = to_tensor(first)
        second = to_tensor(second)
        return (second, first)

    @staticmethod
    def eigvalsh(t):
        return to_tensor(tavlo_ad.eigvalsh(t.data))


# The core's differentiable unary functions become operations of the backend by their core names;
# these are offered differently (`gelu` is a layer operation, `rsqrt` a formula of its own) or are
# used by the core's own kernels only.
_UNARY_NOT_FORWARDED = frozenset({"gelu", "rsqrt", "log1p", "expm1", "erf"})
for _name in tavlo_core._unary_math_names():
    if _name not in _UNARY_NOT_FORWARDED:
        setattr(MathOps, _name, _unary_ad_op(_name))
