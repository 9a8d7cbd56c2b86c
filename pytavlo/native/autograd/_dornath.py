"""The native autograd backend: every tensor operation of the package on the native core.

The class is a namespace of static operations, grouped below by family. Operations take user tensors
(`QTensor`), call the core on their `data` and wrap the core's result with `to_tensor`.
"""
import functools
import sys
from collections import OrderedDict
from functools import reduce
from typing import Callable, List, Tuple, Union

import numpy as np

from pytavlo.device import DEV_CPU, DEV_GPU_0
from pytavlo.dtype import (
    dtype_map,
    get_default_dtype,
    get_readable_dtype_str,
    kbfloat16,
    kcomplex64,
    kcomplex128,
    kfloat32,
    kfloat64,
    kint32,
    tavlo_complex_dtypes,
    tavlo_dtype_map,
    tavlo_float_dtypes,
    valid_param_dtype,
)

from ... import _core
from ..._typecheck import typechecked  # noqa: F401
from ...types import _axis_type, _device_type, _dtype_type, _scalar_type, _shape_type, _size_type  # noqa: F401
from .._cobbleth import Tavlo_Native_Impl_Backend
from ..utils import _parse_slice_string, maybe_wrap_dim

tavlo_core = _core.tavlo
tavlo_ad = tavlo_core.autograd
CoreTensor = _core.Tensor

long = int  # the interpreter has no separate long integer type
integer_types = (int, long, np.int32, np.int64)
py_max = max
py_slice = slice
numeric_types = (float, int, np.generic)
MIN_FLOAT = -sys.float_info.max
MAX_FLOAT = sys.float_info.max


@functools.lru_cache(maxsize=None)
def _get_tavlo_dtype_impl(dtype):
    from pytavlo.dtype import tavlo_dtype_map

    return tavlo_dtype_map[int(dtype)]


# numpy element types a core tensor can be made from, in the order they are tested
_NUMPY_ELEMENT_TYPES = (np.int8, np.bool_, np.uint8, np.int16, np.int32, np.int64,
                        np.float32, np.float64, np.complex128, np.complex64)


def _device_text(device):
    return device if isinstance(device, str) else str(device)


def _core_tensor_on(data, device, dtype):
    """A new core tensor with the numbers of `data` on `device`, of `dtype` (None: its own type).

    The caller's core tensor is copied, never moved: other holders of it keep it where it is.
    """
    target = data.dtype if dtype is None else dtype
    if data.device == device:
        return data.toDtype(target)
    if device == DEV_CPU:
        moved = data.cpu_raii(DEV_CPU)
        return moved if moved.dtype == target else moved.toDtype(target)
    if device >= DEV_GPU_0:
        try:
            moved = data.gpu_raii(device)
            return moved if moved.dtype == target else moved.toDtype(target)
        except Exception as e:
            raise ValueError("Failed to move Create Tensor on GPU " + _device_text(device) + "." + " " * 29
                             + "Support GPU device is DEV_GPU,DEV_GPU_1,DEV_GPU_2,DEV_GPU_3,...") from e
    raise ValueError("Failed to move Create Tensor on device " + _device_text(device) + "." + " " * 24
                     + "Support CPU device is 0, GPU device is DEV_GPU,DEV_GPU_1,DEV_GPU_2,DEV_GPU_3,...")


def _own_grad_flag(t, requires_grad):
    """Factories with a requires_grad argument: a tensor that takes the flag starts with a zero gradient."""
    t.requires_grad = requires_grad
    if t.requires_grad is True:
        t.zero_grad()
    return t


def _copied_grad_flag(result, source):
    """The *_like factories: the result requires gradients (with a zero gradient) when the source does."""
    if source.requires_grad is True:
        result.requires_grad = True
        result.zero_grad()
    return result


def _broadcast_counts(counts, shape):
    """The count tensor of `binomial` expanded to the probabilities' shape (not recorded)."""
    from pytavlo.tensor import no_grad, to_tensor

    with no_grad():
        return to_tensor(CoreTensor.zeros(shape, counts.device, counts.dtype) + counts.data)


def _weighted_draw_without_replacement(uniform, weights, num_samples, device):
    """Indices of `num_samples` draws without replacement along the last axis, by exponential keys.

    The entry of weight w > 0 and uniform number u gets the key log(1 - u) / w; ranking the keys from
    the largest orders the entries as successive weighted draws would. Zero weights are never drawn.
    """
    from pytavlo.tensor import to_tensor

    # a uniform number of a coarse type (bfloat16) can round up to 1: keep every key of a positive
    # weight finite, so it always ranks above the zero weights
    u = np.minimum(np.asarray(uniform.getdata(), dtype=np.float64), np.nextafter(1.0, 0.0))
    w = np.asarray(weights, dtype=np.float64)
    positive = w > 0
    keys = np.where(positive, np.log1p(-u) / np.where(positive, w, 1.0), -np.inf)
    order = np.argsort(-keys, axis=-1, kind="stable")[..., :num_samples]
    return to_tensor(CoreTensor(np.ascontiguousarray(order, dtype=np.int64), device, -1))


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
    from pytavlo.tensor import to_tensor

    return to_tensor(tavlo_ad.mm(t1.data, t2.data))


def _helper_function_bmm(t1, t2):
    from pytavlo.tensor import to_tensor

    return to_tensor(tavlo_ad.bmm(t1.data, t2.data))


def _helper_function_matmul4d(t1, t2):
    from pytavlo.tensor import to_tensor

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
        from pytavlo.tensor import to_tensor

        return to_tensor(getattr(tavlo_ad, name)(t.data))

    return _named(name, op)


def _binary_core_op(name):
    def op(t1, t2):
        from pytavlo.tensor import to_tensor

        t1, t2 = _broadcast_function_before_binary_op(t1, t2)
        return to_tensor(getattr(_core.Tensor, name)(t1.data, t2.data))

    return _named(name, op)


def _unary_core_op(name):
    def op(t):
        from pytavlo.tensor import to_tensor

        return to_tensor(getattr(_core.Tensor, name)(t.data))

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


class Tavlo_Native_Autograd_Impl_Backend(Tavlo_Native_Impl_Backend):
    # ======================================================================================
    # tensor core: creation, conversion, devices, data access, gradients, hooks, random, JAX
    # ======================================================================================
    @staticmethod
    def is_leaf(t):
        return t.data.is_leaf

    @staticmethod
    def create_new_qtensor(cls, t):
        return cls(data=t, requires_grad=False, nodes=None)

    @staticmethod
    def inplace_requires_grad(self):
        return self.requires_grad

    @staticmethod
    def toCPU(self):
        if self.device == DEV_CPU:
            return self
        self.data.toCPU(DEV_CPU)
        if self.requires_grad and self.grad is not None:
            self.grad.data.toCPU(DEV_CPU)
        return self

    to_cpu = toCPU

    @staticmethod
    def GPU(self, device=DEV_GPU_0):
        from pytavlo.tensor import to_tensor

        if device < DEV_GPU_0:
            raise ValueError("device should be DEV_GPU_0,DEV_GPU_1,... for GPU")
        result = to_tensor(self.data.gpu_raii(device))
        result.requires_grad = self.requires_grad
        if self.requires_grad and self.is_leaf and self.grad is not None:
            result.grad = to_tensor(self.grad.data.gpu_raii(device))
        return result

    @staticmethod
    def CPU(self):
        from pytavlo.tensor import to_tensor

        result = to_tensor(self.data.cpu_raii(DEV_CPU))
        result.requires_grad = self.requires_grad
        if self.requires_grad and self.is_leaf and self.grad is not None:
            result.grad = to_tensor(self.grad.data.cpu_raii(DEV_CPU))
        return result

    @staticmethod
    def convert_to_jax(tensor):
        import numpy
        import jax.numpy as jnp

        try:
            import jax

            if isinstance(tensor, jax.Array):
                return tensor
        except ImportError:
            pass
        if isinstance(tensor, numpy.ndarray):
            return jnp.array(tensor)
        from pytavlo import _core as core_module

        if isinstance(tensor, core_module.Tensor):
            dense = tavlo_ad.contiguous(tensor)
            import jax.dlpack

            return jax.dlpack.from_dlpack(dense)
        return tensor

    @staticmethod
    def jax_circuit_autograd(fun, jit=True, vmap=True, vmap_in_axes=None):
        from pytavlo.qnn.vqc.tn.native.zelkora import jax_circuit_tavlo_autograd

        return jax_circuit_tavlo_autograd(fun, jit=jit, vmap=vmap, vmap_in_axes=vmap_in_axes)

    @staticmethod
    def from_jax(x):
        from pytavlo.qnn.vqc.tn.native.zelkora import _to_core_tensor
        from pytavlo.tensor import to_tensor

        return to_tensor(_to_core_tensor(x))

    @staticmethod
    def copy_to_device(self, device):
        if device == DEV_CPU:
            return Tavlo_Native_Autograd_Impl_Backend.CPU(self)
        if device >= DEV_GPU_0:
            return Tavlo_Native_Autograd_Impl_Backend.GPU(self, device)
        raise NotImplementedError()

    @staticmethod
    def contiguous(t):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.contiguous(t.data))

    @staticmethod
    def item(self_tensor):
        if self_tensor.data.size != 1:
            raise RuntimeError("Cannot call item() on QTensor has more than one element!")
        return self_tensor.getdata().item()

    @staticmethod
    def getdata(self_tensor):
        data = self_tensor.data
        if data.device >= DEV_GPU_0:
            data = data.CPU(DEV_CPU)
        if data.size == 0:
            # an empty array of the tensor's own shape (numpy has no bfloat16: float32 stands in)
            np_type = np.float32 if data.dtype == kbfloat16 else dtype_map[str(int(data.dtype))]
            return np.array([], dtype=np_type).reshape(data.shape)
        if not self_tensor.is_dense:
            raise ValueError("getdata() does not support non-dense QTensor.")
        if data.dtype == kbfloat16:
            # numpy has no bfloat16: hand out the (exact) float32 values
            data = data.toDtype(kfloat32)
        elif data.is_conj():
            data = data.resolve_conj()
        return np.array(data, copy=False)

    @staticmethod
    def as_qtensor(x):
        return x

    @staticmethod
    def set_random_seed(seed):
        tavlo_core.set_random_seed(seed)

    @staticmethod
    def get_random_seed():
        return tavlo_core.get_random_seed()

    @staticmethod
    @typechecked
    def randn(shape, mean=0.0, std=1.0, device=0, dtype=None, requires_grad: bool = False):
        from pytavlo.tensor import to_tensor

        return _own_grad_flag(to_tensor(CoreTensor.randn(shape, mean, std, device, dtype)), requires_grad)

    @staticmethod
    @typechecked
    def randu(shape, min=0.0, max=1.0, device=DEV_CPU, dtype=None, requires_grad: bool = False):
        from pytavlo.tensor import to_tensor

        return _own_grad_flag(to_tensor(CoreTensor.randu(shape, min, max, device, dtype)), requires_grad)

    @staticmethod
    def default_if_grad_enabled():
        """get default pytavlo if_grad_enabled"""
        return tavlo_core.is_grad_enabled()

    get_grad_enabled = default_if_grad_enabled

    @staticmethod
    def set_default_if_grad_enabled(flag):
        """set default pytavlo value of if_grad_enabled"""
        tavlo_core.set_grad_enabled(flag)

    set_grad_enabled = set_default_if_grad_enabled

    @staticmethod
    def grad_setter(t, new_value):
        if new_value is None:
            t.data.set_grad(CoreTensor())
        else:
            t.data.set_grad(new_value.data)

    @staticmethod
    def fill_(t, v):
        CoreTensor.fill_(t.data, v)

    @staticmethod
    def csr_members(data):
        raise NotImplementedError()

    @staticmethod
    def full(shape, value, device=DEV_CPU, dtype=None):
        from pytavlo.tensor import to_tensor

        return to_tensor(CoreTensor.full(shape, value, device, dtype))

    @staticmethod
    def shallow_copy_raw_data(self, other):
        self.data.shallow_copy_raw_data(other.data)

    @staticmethod
    def zeros_like(t, device=None, dtype=None):
        from pytavlo.tensor import to_tensor

        if dtype is None:
            dtype = t.dtype
        if device is None:
            device = t.device
        return _copied_grad_flag(to_tensor(CoreTensor.zeros(t.shape, device, dtype)), t)

    @staticmethod
    def grad(t):
        from pytavlo.tensor import to_tensor

        return to_tensor(t.data.grad)

    @staticmethod
    def create_tensor(data, device, dtype):
        if isinstance(data, CoreTensor):
            return _core_tensor_on(data, device, dtype)
        assert data is not None, "Can not create QTensor from None."
        if isinstance(data, np.ndarray) and np.iscomplexobj(data) and dtype not in tavlo_complex_dtypes + (None,):
            raise ValueError("Can not convert complex to non-complex.")
        array = np.array(data, copy=True)
        if np.iscomplexobj(array) and dtype not in tavlo_complex_dtypes + (None,):
            # lists and scalars holding complex numbers are refused like complex arrays: a real
            # type would silently drop their imaginary parts
            raise ValueError("Can not convert complex to non-complex.")
        if dtype is None:
            if isinstance(data, np.ndarray):
                dtype = -1
            elif array.dtype == np.float64:
                dtype = get_default_dtype()
            elif array.dtype == np.complex128:
                dtype = kcomplex64 if get_default_dtype() == kfloat32 else kcomplex128
            else:
                dtype = -1
        if array.dtype not in _NUMPY_ELEMENT_TYPES:
            raise TypeError("source_array " + str(array) + " should be a NumPy array of numeric scalar type")
        return CoreTensor(array, device, dtype)

    @staticmethod
    @typechecked
    def backward(self_tensor, grad=None, retain_graph: bool = False):
        out_dtype = self_tensor.dtype
        requires_grad = self_tensor.requires_grad
        if out_dtype not in tavlo_complex_dtypes and out_dtype not in tavlo_float_dtypes:
            raise ValueError("Only Float or Complex tensor can calculate gradient,Got output's dtype = "
                             + str(get_readable_dtype_str(out_dtype)) + ".")
        if grad is not None:
            if out_dtype in tavlo_float_dtypes and grad.dtype in tavlo_complex_dtypes:
                raise ValueError("Only Float input gradient is accepted by Float output.")
            if out_dtype in tavlo_complex_dtypes and grad.dtype in tavlo_float_dtypes:
                raise ValueError("Complex tensor output's gradient should be explicit defined as Complex.")
        if not requires_grad:
            raise RuntimeError(
                "The output tensor does not require gradients (output.requires_grad == False). This may occur "
                "if you used a non-autograd function in the forward pass. To enable gradient computation, ensure "
                "that all operations are performed on tensors with requires_grad=True, or use autograd-compatible "
                "functions.")
        if grad is None:
            # the implicit gradient of a one-element output is 1; a larger output needs an explicit one
            core = self_tensor.data
            if core.size != 1:
                raise RuntimeError("grad can be implicitly created only for a one-element output, got an output of shape "
                                   + str(list(core.shape)) + "; pass grad explicitly")
            grad_core = CoreTensor.ones(core.shape, core.device, out_dtype)
        else:
            grad_core = grad.astype(out_dtype).data
        tavlo_ad.backward([self_tensor.data], [grad_core], retain_graph, False, [])

    @staticmethod
    def astype(self_tensor, dtype):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.astype(self_tensor.data, dtype))

    @staticmethod
    def full_like(t, value, device=None, dtype=None):
        from pytavlo.tensor import to_tensor

        return _copied_grad_flag(to_tensor(CoreTensor.full(t.shape, value, device, dtype)), t)

    @staticmethod
    def zero_grad(t):
        from pytavlo.tensor import QTensor

        if t.requires_grad is False:
            raise ValueError("Running zero_grad(), while Tensor's requires_grad is False ")
        current = t.grad
        if current is None:
            zeros = CoreTensor.zeros(t.data.shape, t.device, t.dtype)
            t.grad = QTensor(data=zeros, device=t.device, dtype=t.dtype)
        else:
            CoreTensor.fill_(current.data, 0)

    @staticmethod
    def init_from_other_tensor(self_tensor, other_tensor):
        if not valid_param_dtype(other_tensor.dtype):
            raise ValueError("init_from_tensor() only accepts float or complex data type.")
        from pytavlo.tensor import no_grad

        requires_grad = self_tensor.requires_grad
        with no_grad():
            if self_tensor.dtype != other_tensor.dtype:
                self_tensor.data = self_tensor.data.toDtype(other_tensor.dtype)
            tavlo_core.copyTensor(other_tensor.data, self_tensor.data)
        self_tensor.requires_grad = requires_grad

    @staticmethod
    def clone(t, mem_formate=0):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.clone(t.data, mem_formate))

    @staticmethod
    def uniform_(self, min_value, max_value):
        CoreTensor.fill_rand_uniform_withbound_(self.data, min_value, max_value)

    @staticmethod
    def fill_rand_uniform_(self, v=1):
        CoreTensor.fill_rand_uniform_(self.data, v)

    @staticmethod
    def fill_rand_signed_uniform_(self, v=1):
        CoreTensor.fill_rand_signed_uniform_(self.data, v)

    @staticmethod
    @typechecked
    def fill_rand_normal_(self, m=0, s=1, fast_math: bool = True):
        CoreTensor.fill_rand_normal_(self.data, m, s, bool(fast_math))

    @staticmethod
    def fill_rand_binary_(self, v=0.5):
        CoreTensor.fill_rand_binary_(self.data, v)

    @staticmethod
    def detach(t):
        from pytavlo.tensor import to_tensor

        return to_tensor(t.data.detach())

    @staticmethod
    def is_not_dense(self):
        return not self.data.is_dense()

    @staticmethod
    def zeros(shape, device=DEV_CPU, dtype=None):
        from pytavlo.tensor import to_tensor

        if isinstance(shape, int):
            shape = (shape,)
        return to_tensor(CoreTensor.zeros(shape, device, dtype))

    @staticmethod
    def is_csr(self):
        return self.data.is_csr()

    @staticmethod
    def move_to_device(self, device):
        if device == DEV_CPU:
            Tavlo_Native_Autograd_Impl_Backend.toCPU(self)
        elif device >= DEV_GPU_0:
            Tavlo_Native_Autograd_Impl_Backend.toGPU(self, device)
        else:
            # neither the host nor a GPU: report it instead of leaving the tensor where it is
            raise NotImplementedError()

    @staticmethod
    def toGPU(self, device=DEV_GPU_0):
        if device == self.device:
            return self
        if device < DEV_GPU_0:
            raise ValueError("device should be DEV_GPU,DEV_GPU_1,... for GPU")
        self.data.toGPU(device)
        if self.requires_grad and self.grad is not None:
            self.grad.data.toGPU(device)
        return self

    @staticmethod
    def requires_grad_getter(t):
        return t.data.requires_grad

    @staticmethod
    def requires_grad_setter(t, new_value):
        t.data.requires_grad = new_value

    @staticmethod
    @typechecked
    def multinomial(t, num_samples: int):
        shape = t.shape
        if len(shape) not in (1, 2):
            raise ValueError("input should be 1 dim or 2dim")
        if num_samples < 0:
            raise ValueError("num_samples should be non-negative")
        weights = np.asarray(t.getdata())
        if not np.all(np.isfinite(weights)):
            raise ValueError("multinomial weights should be finite")
        if np.any(weights < 0):
            raise ValueError("multinomial weights should be non-negative")
        rows = weights.reshape(-1, shape[-1])
        nonzero = np.count_nonzero(rows, axis=1)
        if len(shape) == 1:
            if nonzero[0] < num_samples:
                raise ValueError("num_samples should be lower than number of non-zero elements")
        else:
            for i in range(shape[0]):
                if nonzero[i] < num_samples:
                    raise ValueError("num_samples should be lower than number of non-zero elements in row " + str(i))
        uniform = Tavlo_Native_Autograd_Impl_Backend.randu(shape, 0, 1, t.device, t.dtype, False)
        return _weighted_draw_without_replacement(uniform, weights, num_samples, t.device)

    @staticmethod
    def FLOAT_2_COMPLEX(param):
        dtype = param.dtype
        if dtype == kfloat32 or dtype == kbfloat16:
            return param.astype(kcomplex64)
        if dtype == kfloat64:
            return param.astype(kcomplex128)
        if dtype in tavlo_complex_dtypes:
            return param
        raise ValueError("data type of complex or float is supported,got " + str(get_readable_dtype_str(dtype)))

    @staticmethod
    def size(data):
        return data.size

    @staticmethod
    def stride(data):
        return data.stride

    @staticmethod
    def get_tavlo_device(device):
        return device

    get_tavlo_dtype = staticmethod(_get_tavlo_dtype_impl)

    @staticmethod
    def copy_data_from(dst, src):
        tavlo_core.copyTensor(src.data, dst.data)

    copy_ = copy_data_from

    @staticmethod
    @typechecked
    def arange(start, end, step=1, device=DEV_CPU, dtype=None, requires_grad: bool = False):
        from pytavlo.tensor import to_tensor

        return _own_grad_flag(to_tensor(CoreTensor.arange(start, end, step, device, dtype)), requires_grad)

    @staticmethod
    def empty(shape, device=0, dtype=None):
        from pytavlo.tensor import to_tensor

        return to_tensor(CoreTensor.empty(shape, device, dtype))

    @staticmethod
    def empty_like(t, device=None, dtype=None):
        from pytavlo.tensor import to_tensor

        return _copied_grad_flag(to_tensor(CoreTensor.empty(t.shape, device, dtype)), t)

    @staticmethod
    def ones_like(input):
        return CoreTensor.ones(input.shape, input.device, input.dtype)

    @staticmethod
    def ones(shape, device=DEV_CPU, dtype=None):
        from pytavlo.tensor import to_tensor

        if device is None:
            device = DEV_CPU
        if dtype is None:
            dtype = get_default_dtype()
        return to_tensor(CoreTensor.ones(shape, device, dtype))

    @staticmethod
    @typechecked
    def linspace(start, end, nums: int, device=DEV_CPU, dtype=None, requires_grad: bool = False):
        from pytavlo.tensor import to_tensor

        return _own_grad_flag(to_tensor(CoreTensor.linspace(start, end, nums, device, dtype)), requires_grad)

    @staticmethod
    @typechecked
    def logspace(start, end, nums: int, base, device=DEV_CPU, dtype=None, requires_grad: bool = False):
        from pytavlo.tensor import to_tensor

        return _own_grad_flag(to_tensor(CoreTensor.logspace(start, end, nums, base, device, dtype)), requires_grad)

    @staticmethod
    @typechecked
    def eye(size: int, offset: int = 0, device=0, dtype=None, requires_grad: bool = False):
        from pytavlo.tensor import to_tensor

        return _own_grad_flag(to_tensor(CoreTensor.eye(size, offset, device, dtype)), requires_grad)

    @staticmethod
    def binomial(total_counts, probs):
        from pytavlo.tensor import to_tensor

        dtype = probs.dtype
        device = probs.device
        shape = probs.shape
        if isinstance(total_counts, int):
            counts = Tavlo_Native_Autograd_Impl_Backend.full(shape, total_counts, device=device, dtype=dtype)
        else:
            counts = total_counts.astype(dtype)
            if counts.shape != shape:
                counts = _broadcast_counts(counts, shape)
        return to_tensor(CoreTensor.binomial(counts.data, probs.data))

    @staticmethod
    def find_nodes_without_post(node):
        leaves = tavlo_ad.find_leaf_tensors(node.data, True)
        from pytavlo.tensor import to_tensor

        return [to_tensor(leaf) for leaf in leaves]

    @staticmethod
    def zero_graph_grad(node):
        for leaf in tavlo_ad.find_leaf_tensors(node.data, False):
            leaf.zero_grad()

    @staticmethod
    def _register_all_reduce_do_grad_hook(self):
        """after gradient calculated, use all reduce to accumlate gradients."""
        module = self

        def all_grad_hook(param, i):
            grad = module._module_parameters[i].grad
            module.Comm_OP.all_reduce(grad, "sum")

        for i, param in enumerate(self._module_parameters):
            if param.requires_grad:
                hooks = self._accum_grad_hooks
                handle = param._register_post_accumulate_grad_hook(functools.partial(all_grad_hook, i=i))
                hooks.append(handle)

    @staticmethod
    @typechecked
    def _register_bucket_all_reduce_cpp(self, comm, bucket_bytes_cap: int = 26214400,
                                        first_bucket_bytes_cap: int = 1048576,
                                        find_unused_parameters: bool = False,
                                        gradient_as_bucket_view: bool = False):
        find_unused_parameters = bool(find_unused_parameters)
        gradient_as_bucket_view = bool(gradient_as_bucket_view)
        from pytavlo.yomberlin import Reducer as _Reducer

        params = [p for p in self._module_parameters if p.requires_grad]
        expect_sparse = [False for _ in params]
        cpp_comm = comm.get_cpp_communicator() if hasattr(comm, "get_cpp_communicator") else comm
        bucket_size_limits = [first_bucket_bytes_cap] + [bucket_bytes_cap] * 1000
        bucket_indices, bucket_sizes = _Reducer.compute_bucket_assignment_by_size(
            [p.data for p in params], bucket_size_limits, expect_sparse)
        reducer = _Reducer([p.data for p in params], bucket_indices, cpp_comm, expect_sparse, bucket_bytes_cap,
                           find_unused_parameters, gradient_as_bucket_view, first_bucket_bytes_cap)
        self._reducer = reducer
        # hooks of an earlier registration (per parameter or bucketed) would reduce the gradients
        # a second time: remove them before installing the bucket hooks
        for handle in getattr(self, "_accum_grad_hooks", None) or ():
            handle.remove()
        self._accum_grad_hooks = []

        module = self

        def bucket_grad_hook(param, index):
            # the position in `params`, bound at registration: parameters that share storage
            # (and so a data pointer) keep their own variable index
            module._reducer.autograd_hook(index)

        for index, param in enumerate(params):
            handle = param._register_post_accumulate_grad_hook(functools.partial(bucket_grad_hook, index=index))
            self._accum_grad_hooks.append(handle)
        return self._reducer

    @staticmethod
    def _prepare_bucket_backward(self, outputs):
        if hasattr(self, "_reducer"):
            self._reducer.prepare_for_backward([o.data for o in outputs])

    @staticmethod
    def _finalize_bucket_backward(self):
        if hasattr(self, "_reducer"):
            self._reducer.finalize_backward()

    @staticmethod
    def _register_post_accumulate_grad_hook(self, hook: Callable):
        from pytavlo.tensor.hooks import RemovableHandle

        if not self.requires_grad:
            raise RuntimeError("cannot register a hook on a tensor that doesn't require gradient")
        post_accumulate_grad_hooks = OrderedDict()
        handle = RemovableHandle(post_accumulate_grad_hooks)
        post_accumulate_grad_hooks[handle.id] = hook
        self.data.set_post_accumulate_grad_hooks(post_accumulate_grad_hooks)
        return handle

    # ======================================================================================
    # math: elementwise, comparisons, reductions, sorting, linear algebra
    # ======================================================================================
    # ---- elementwise binary arithmetic ----
    @staticmethod
    def add(t1, t2):
        from pytavlo.tensor import to_tensor

        return to_tensor(t1.data + t2.data)

    @staticmethod
    def sub(t1, t2):
        from pytavlo.tensor import to_tensor

        return to_tensor(t1.data - t2.data)

    @staticmethod
    def mul(t1, t2):
        from pytavlo.tensor import to_tensor

        return to_tensor(t1.data * t2.data)

    @staticmethod
    def divide(t1, t2):
        from pytavlo.tensor import to_tensor

        return to_tensor(t1.data / t2.data)

    div = divide

    @staticmethod
    def maximum(t1, t2):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.maximum(t1.data, t2.data))

    @staticmethod
    def minimum(t1, t2):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.minimum(t1.data, t2.data))

    @staticmethod
    def atan2(y, x):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.atan2(y.data, x.data))

    @staticmethod
    def kron(t1, t2):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.kron(t1.data, t2.data))

    @staticmethod
    def power(t1, t2):
        if isinstance(t2, (int, float, complex)):
            return Tavlo_Native_Autograd_Impl_Backend.pow_scalar(t1, t2)
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.pow_tensor(t1.data, t2.data))

    pow = power

    @staticmethod
    def add_(self_t, t):
        self_t.data.add_(self_t._inplace_binary_helper(t))
        return self_t

    @staticmethod
    def sub_(self_t, t):
        self_t.data.sub_(self_t._inplace_binary_helper(t))
        return self_t

    @staticmethod
    def mul_(self, t):
        self.data.mul_(self._inplace_binary_helper(t))
        return self

    @staticmethod
    def div_(self, t):
        self.data.div_(self._inplace_binary_helper(t))
        return self

    @staticmethod
    def add_scalar(t1, val):
        from pytavlo.tensor import to_tensor

        return to_tensor(t1.data + val)

    @staticmethod
    def sub_scalar(t1, val):
        from pytavlo.tensor import to_tensor

        return to_tensor(t1.data - val)

    @staticmethod
    def rsub_scalar(t, scalar):
        from pytavlo.tensor import to_tensor

        return to_tensor(scalar - t.data)

    @staticmethod
    def mul_scalar(t1, val):
        from pytavlo.tensor import to_tensor

        return to_tensor(t1.data * val)

    @staticmethod
    def div_scalar(t1, val):
        from pytavlo.tensor import to_tensor

        return to_tensor(t1.data / val)

    @staticmethod
    def pow_scalar(t1, scalar_exp):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.pow_scalar(t1.data, scalar_exp))

    @staticmethod
    def rpow_scalar(t1, base):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.rpow_scalar(t1.data, base))

    @staticmethod
    def rdivide(t1, t2):
        return Tavlo_Native_Autograd_Impl_Backend.reciprocal(t1) * t2

    @staticmethod
    def _binary_helper(t1, t2):
        """t2 maybe scalar"""
        from pytavlo.tensor import to_tensor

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

    # ---- unary math ----
    sin = _unary_ad_op("sin")
    cos = _unary_ad_op("cos")
    tan = _unary_ad_op("tan")
    asin = _unary_ad_op("asin")
    acos = _unary_ad_op("acos")
    atan = _unary_ad_op("atan")
    sinh = _unary_ad_op("sinh")
    cosh = _unary_ad_op("cosh")
    tanh = _unary_ad_op("tanh")
    exp = _unary_ad_op("exp")
    log = _unary_ad_op("log")
    sqrt = _unary_ad_op("sqrt")
    square = _unary_ad_op("square")
    reciprocal = _unary_ad_op("reciprocal")
    neg = _unary_ad_op("neg")
    abs = _unary_ad_op("abs")
    sigmoid = _unary_ad_op("sigmoid")
    relu = _unary_ad_op("relu")
    silu = _unary_ad_op("silu")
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
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.real(t.data))

    @staticmethod
    def rsqrt(t):
        return 1 / Tavlo_Native_Autograd_Impl_Backend.sqrt(t)

    # ---- conditional selection and clamping ----
    @staticmethod
    def where(condition, t1, t2):
        if t1 is None or t2 is None:
            raise ValueError("t1 and t2 should not be None.")
        from pytavlo.tensor import to_tensor

        t1 = to_tensor(t1)
        t2 = to_tensor(t2)
        return to_tensor(tavlo_ad.where(condition.data, t1.data, t2.data))

    @staticmethod
    def masked_fill(t, mask, value):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.masked_fill_Scalar(t.data, mask.data, value))

    @staticmethod
    def clip(t, min_val=None, max_val=None):
        assert min_val is not None or max_val is not None, "one of min, max for clamp should not be None."
        from pytavlo.tensor import to_tensor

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
        from pytavlo.tensor import to_tensor

        if dim is None:
            return to_tensor(tavlo_ad.sum(t.data))
        if isinstance(dim, int):
            dim = [dim]
        return to_tensor(tavlo_ad.sum(t.data, dim, keepdim))

    sum = sums

    @staticmethod
    @typechecked
    def mean(t, dim=None, keepdim: bool = False):
        from pytavlo.tensor import to_tensor

        if dim is None:
            return to_tensor(tavlo_ad.mean(t.data))
        if isinstance(dim, int):
            dim = [dim]
        return to_tensor(tavlo_ad.mean(t.data, dim, keepdim))

    @staticmethod
    @typechecked
    def min(t, dim=None, keepdim: bool = False):
        from pytavlo.tensor import to_tensor

        dim = [] if dim is None else ([dim] if isinstance(dim, int) else dim)
        return to_tensor(tavlo_ad.min(t.data, dim, keepdim))

    @staticmethod
    @typechecked
    def max(t, dim=None, keepdim: bool = False):
        from pytavlo.tensor import to_tensor

        dim = [] if dim is None else ([dim] if isinstance(dim, int) else dim)
        return to_tensor(tavlo_ad.max(t.data, dim, keepdim))

    @staticmethod
    @typechecked
    def var(t, dim=None, keepdim: bool = False, unbiased: bool = True):
        from pytavlo.tensor import to_tensor

        dim = [] if dim is None else ([dim] if isinstance(dim, int) else dim)
        return to_tensor(tavlo_ad.var(t.data, dim, unbiased, keepdim))

    @staticmethod
    @typechecked
    def std(t, dim=None, keepdim: bool = False, unbiased: bool = True):
        from pytavlo.tensor import to_tensor

        dim = [] if dim is None else ([dim] if isinstance(dim, int) else dim)
        return to_tensor(tavlo_ad.std(t.data, dim, unbiased, keepdim))

    @staticmethod
    @typechecked
    def frobenius_norm(t, dim: int = None, keepdim: bool = False):
        from pytavlo.tensor import to_tensor

        if dim is None:
            return to_tensor(tavlo_ad.l2_norm(t.data))
        return to_tensor(tavlo_ad.l2_norm(t.data, dim, keepdim))

    @staticmethod
    @typechecked
    def median(t, dim=None, keepdim: bool = False):
        from pytavlo.tensor import to_tensor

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
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.cumsum(t.data, dim))

    @staticmethod
    def square_sum(a, b):
        from pytavlo.tensor import to_tensor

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
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.sort(t.data, dim, descending))

    @staticmethod
    @typechecked
    def argtopk(t, k: int, dim: int = -1, if_descent: bool = True):
        B = Tavlo_Native_Autograd_Impl_Backend
        return B.narrow(B.argsort(t, dim, if_descent, True), dim, 0, k)

    @staticmethod
    @typechecked
    def topk(t, k: int, dim: int = -1, if_descent: bool = True):
        B = Tavlo_Native_Autograd_Impl_Backend
        return B.narrow(B.sort(t, dim, if_descent, True), dim, 0, k)

    # ---- triangular, diagonal and outer products ----
    @staticmethod
    @typechecked
    def diag(t, k: int = 0):
        from pytavlo.tensor import to_tensor

        r = to_tensor(CoreTensor.diag(t.data, k))
        r.requires_grad = t.requires_grad
        return r

    @staticmethod
    @typechecked
    def trace(t, k: int = 0):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.trace(t.data, k))

    @staticmethod
    @typechecked
    def triu(t, diagonal: int = 0):
        if t.ndim < 2:
            raise ValueError("Only support a matrix (2-D tensor) or batch of matrices input")
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_core.autograd.triu(t.data, diagonal))

    @staticmethod
    @typechecked
    def tril(t, diagonal: int = 0):
        if t.ndim < 2:
            raise ValueError("Only support a matrix (2-D tensor) or batch of matrices input")
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_core.autograd.tril(t.data, diagonal))

    @staticmethod
    @typechecked
    def diagonal(t, offset: int = 0, dim1: int = 0, dim2: int = 1):
        assert t.ndim > 1, "input for diagonal should have at least 2 dimensions."
        from pytavlo.tensor import to_tensor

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
        raise RuntimeError("Matmul only supports 2d matrix product or 4d batch matrix product.")

    @staticmethod
    def bmm(t1, t2):
        t1, t2 = _matmul_front(t1, t2, "bmm() supports dense@dense or dense@sparse_csr.")
        if t1.ndim == 3 and t2.ndim == 3:
            return _helper_function_bmm(t1, t2)
        raise RuntimeError("bmm only supports 3d matrix product.")

    @staticmethod
    def mv(t1, t2):
        t1, t2 = _matmul_front(t1, t2, "mv() supports dense@dense")
        if t1.ndim == 2 and t2.ndim == 1:
            return default_matmul2d(t1, t2.unsqueeze(1)).squeeze(1)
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
                f"tensordot: dim1 and dim2 must list the same number of dimensions, got {len(axes_x)} and {len(axes_y)}."
            )
        if len(set(axes_x)) != len(axes_x) or len(set(axes_y)) != len(axes_y):
            raise ValueError("tensordot: a dimension is listed more than once in dim1 or dim2.")
        shape_x = list(x.shape)
        shape_y = list(y.shape)
        need_contracted_dim_x = np.zeros(x.ndim, dtype=bool)
        need_contracted_dim_y = np.zeros(y.ndim, dtype=bool)
        contraction_size = 1
        for dim_x, dim_y in zip(axes_x, axes_y):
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
        from pytavlo.tensor import to_tensor

        datas = [op.data for op in operands]
        return to_tensor(tavlo_ad.einsum(equation, datas, path))

    @staticmethod
    def eigh(t):
        from pytavlo.tensor import to_tensor

        first, second = tavlo_ad.eigh(t.data)
        first = to_tensor(first)
        second = to_tensor(second)
        return (second, first)

    @staticmethod
    def eigvalsh(t):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.eigvalsh(t.data))

    # ======================================================================================
    # shape operations and indexing
    # ======================================================================================
    # -- broadcasting
    @staticmethod
    def broadcast(t1, t2):
        from pytavlo.tensor import to_tensor

        a, b = tavlo_ad.broadcast(t1.data, t2.data)
        return to_tensor(a), to_tensor(b)

    @staticmethod
    def broadcast_to(t, ref: _size_type):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.expand(t.data, ref))

    # -- views, reshapes and element reordering
    @staticmethod
    def view(t, shape):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.view(t.data, shape))

    @staticmethod
    def reshape(t, shape: _size_type):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.reshape(t.data, shape))

    @staticmethod
    def reshape_(self_tensor, new_shape):
        if new_shape == self_tensor.shape:
            return None
        assert isinstance(new_shape, (list, tuple)), "second para should be list or tuple"
        size = 1
        for d in new_shape:
            assert d >= 0, "dim should > 0"
            size *= d
        assert size == self_tensor.size, "new size " + str(size) + " not equal to old size " + str(self_tensor.size)
        _core.Tensor.reshape_(self_tensor.data, new_shape)
        return None

    @staticmethod
    def squeeze(t, dim=None):
        from pytavlo.tensor import to_tensor

        if dim is None:
            dim = []
        if isinstance(dim, int):
            dim = [dim]
        return to_tensor(tavlo_ad.squeeze(t.data, dim))

    @staticmethod
    @typechecked
    def unsqueeze(t, dim: int):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.unsqueeze(t.data, dim))

    @staticmethod
    def flip(t, flip_dims):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.flip(t.data, flip_dims))

    @staticmethod
    def tile(t, reps):
        if t.ndim == 0 and t.size != 0:
            t = t.reshape((t.size,))
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.tile(t.data, reps))

    @staticmethod
    def roll(t, shifts, dims):
        from pytavlo.tensor import to_tensor

        if isinstance(shifts, int):
            shifts = [shifts]
        if isinstance(dims, int):
            dims = [dims]
        return to_tensor(tavlo_ad.roll(t.data, shifts, dims))

    @staticmethod
    def pad(t, pad, value=0):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.constant_pad_nd(t.data, pad, value))

    # -- axis permutation and unbinding
    @staticmethod
    def transpose(t, dim):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.permute(t.data, dim))

    permute = transpose

    @staticmethod
    @typechecked
    def swapaxis(t, dim1: int, dim2: int):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.swapaxis(t.data, dim1, dim2))

    @staticmethod
    def moveaxis(t, src, dst):
        if not isinstance(src, (list, tuple)):
            src = [src]
        if not isinstance(dst, (list, tuple)):
            dst = [dst]
        assert len(src) == len(dst), "Source and destination must have the same length"
        ndim = len(t.shape)
        normalized_src = maybe_wrap_dim(src, ndim)
        normalized_dst = maybe_wrap_dim(dst, ndim)
        if len(set(normalized_src)) < len(normalized_src):
            raise ValueError("movedim: repeated dim in `source` (" + str(src) + ")")
        if len(set(normalized_dst)) < len(normalized_dst):
            raise ValueError("movedim: repeated dim in `destination` (" + str(dst) + ")")
        if ndim == 0:
            return t
        order = [None] * ndim
        source_dims = list(range(ndim))
        destination_dims = list(range(ndim))
        for i in range(len(normalized_src)):
            s, d = normalized_src[i], normalized_dst[i]
            order[d] = s
            source_dims[s] = -1
            destination_dims[d] = -1
        source_dims = [x for x in source_dims if x != -1]
        destination_dims = [x for x in destination_dims if x != -1]
        rest_dim = ndim - len(normalized_src)
        assert len(source_dims) == rest_dim
        assert len(destination_dims) == rest_dim
        for i in range(rest_dim):
            order[destination_dims[i]] = source_dims[i]
        return t.transpose(order)

    @staticmethod
    def select_1dim(t, dim, index):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.select_1dim(t.data, dim, index))

    @staticmethod
    def unbind(t, dim=0):
        dim = maybe_wrap_dim(dim, t.ndim)
        return [Tavlo_Native_Autograd_Impl_Backend.select_1dim(t, dim, i) for i in range(t.shape[dim])]

    # -- gather, scatter and masked selection
    @staticmethod
    @typechecked
    def gather(t, dim: int, index):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.gather(t.data, index.data, dim))

    @staticmethod
    @typechecked
    def scatter(input, dim: int, indices, src):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.scatter(input.data, indices.data, src.data, dim))

    @staticmethod
    def set_select(t, index, set_tensor):
        from pytavlo.tensor import QTensor  # noqa: F401

        if t.dtype != set_tensor.dtype:
            raise ValueError(
                "set_select() requires the source  " + str(t.dtype) + " and destination dtypes " + str(set_tensor.dtype) + " match."
            )
        idx_string_for_select, not_basic_index = _index_texts(index, "set_select")
        tavlo_ad.set_select_ndim(t.data, idx_string_for_select, set_tensor.data, bool(not_basic_index))
        return None

    # -- basic indexing through slice strings
    @staticmethod
    def select(t, index):
        from pytavlo.tensor import to_tensor

        if type(index) is not list:
            raise TypeError("select(): argument 'index' must be a list, not " + type(index).__name__)
        idx_string_for_select, not_basic_index = _index_texts(index, "select")
        return to_tensor(tavlo_ad.select_ndim(t.data, idx_string_for_select, not_basic_index))

    @staticmethod
    @typechecked
    def narrow(input, dim: int, start: int, length: int):
        dim = maybe_wrap_dim(dim, input.dim())
        start = maybe_wrap_dim(start, input.shape[dim])
        assert length > 0
        assert start + length <= input.shape[dim]
        idx_str = []
        for i in range(input.ndim):
            if i == dim:
                idx_str.append(str(start) + ":" + str(start + length) + ":1")
            else:
                idx_str.append(":")
        return Tavlo_Native_Autograd_Impl_Backend.select(input, idx_str)

    # -- stacking, concatenation and flattening
    @staticmethod
    @typechecked
    def stack(tensors, dim: int = 0):
        from pytavlo.tensor import to_tensor

        if len(tensors) == 0:
            raise ValueError("input of stack() should not be empty.")
        if len(tensors) == 1:
            return tensors[0].clone().unsqueeze(dim)
        datas = [x.data for x in tensors]
        stack_rlt = tavlo_ad.stack(datas, dim)
        return to_tensor(stack_rlt)

    @staticmethod
    @typechecked
    def concatenate(operands, dim: int = 0):
        from pytavlo.tensor import to_tensor

        datas = [x.data for x in operands]
        return to_tensor(tavlo_ad.cat(datas, dim))

    cat = concatenate

    @staticmethod
    @typechecked
    def flatten(t, start: int = 0, end: int = -1):
        from pytavlo.tensor import to_tensor

        return to_tensor(tavlo_ad.flatten(t.data, start, end))

    # -- reading with tensor indices
    @staticmethod
    @typechecked
    def index_select(t, dim: int, index):
        dim = maybe_wrap_dim(dim, t.ndim)
        item_list = [index if i == dim else py_slice(None, None, None) for i in range(t.ndim)]
        return _getitem_with_qtensor_in_index(t, tuple(item_list))

    # -- indexing entry points
    @staticmethod
    def getitem(self_tensor, item):
        from pytavlo.tensor import QTensor

        if isinstance(item, int):
            return Tavlo_Native_Autograd_Impl_Backend.select(self_tensor, [str(item)])
        if type(item) is py_slice:
            item = _parse_slice_string(self_tensor, 0, item)
            return Tavlo_Native_Autograd_Impl_Backend.select(self_tensor, [item])
        if isinstance(item, QTensor):
            return _getitem_with_qtensor_as_index(self_tensor, item)
        if isinstance(item, list):
            as_tensor = _list_key_as_tensor(item, self_tensor.device)
            if as_tensor is not None:
                return _getitem_with_qtensor_as_index(self_tensor, as_tensor)
        return _getitem_with_qtensor_in_index(self_tensor, item)

    @staticmethod
    def setitem(self_tensor, key, value):
        from pytavlo.tensor import QTensor

        if not isinstance(value, QTensor):
            try:
                value = QTensor(data=[value], dtype=self_tensor.dtype, device=self_tensor.device)
            except Exception as e:
                raise ValueError("set value should be QTensor ") from e
        if self_tensor.dtype != value.dtype:
            value = value.astype(self_tensor.dtype)
        if isinstance(key, int):
            Tavlo_Native_Autograd_Impl_Backend.set_select(self_tensor, [str(key)], value)
        elif isinstance(key, QTensor):
            _setitem_with_qtensor_as_index(self_tensor, key, value)
        elif type(key) is py_slice:
            slice_str = _parse_slice_string(self_tensor, 0, key)
            Tavlo_Native_Autograd_Impl_Backend.set_select(self_tensor, [slice_str], value)
        else:
            if isinstance(key, list):
                as_tensor = _list_key_as_tensor(key, self_tensor.device)
                if as_tensor is not None:
                    _setitem_with_qtensor_as_index(self_tensor, as_tensor, value)
                    return None
            _setitem_with_qtensor_in_index(self_tensor, key, value)
        return None

    # ======================================================================================
    # quantum state operations
    # ======================================================================================

    # ======================================================================================
    # neural-network operations, losses and optimizer steps
    # ======================================================================================


# ==========================================================================================
# shape operations and indexing: module-level helpers
# ==========================================================================================
_NO_AXES = type("_NoAxes", (), {"__repr__": lambda self: "<ellipsis of no axes>"})()
_INDEX_DTYPE_MSG = "arrays used as indices must be of integer (or boolean) type"
_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1


def _index_texts(index, op):
    """The slice-string list of `select`/`set_select` and its flag `not_basic_index`."""
    from pytavlo.tensor import QTensor

    texts = []
    not_basic_index = False
    for entry in index:
        if isinstance(entry, QTensor):
            arr = entry.to_numpy().reshape(-1)
            if arr.dtype.kind not in "biu":
                raise IndexError(op + "(): " + _INDEX_DTYPE_MSG + ", got " + str(arr.dtype))
            texts.append("".join(str(int(v)) + "," for v in arr))
            not_basic_index = True
        elif isinstance(entry, int):
            texts.append(str(entry))
        elif isinstance(entry, str):
            texts.append(entry)
            if "," in entry:
                not_basic_index = True
        else:
            raise TypeError(
                op + "(): index entries must be tensors, integers or index texts, got " + type(entry).__name__
            )
    return texts, not_basic_index


def _get_broadcast_shape(shape1, shape2):
    if shape1 == shape2:
        return shape1
    l1, l2 = len(shape1), len(shape2)
    result = list(shape1) if l1 > l2 else list(shape2)
    i = py_max(l1, l2) - 1
    for a, b in zip(reversed(shape1), reversed(shape2)):
        if a != 1 and b != 1 and a != b:
            raise ValueError("shape1=" + str(shape1) + " is not broadcastable to shape2=" + str(shape2))
        result[i] = b if a == 1 else a
        i -= 1
    return tuple(result)


def _broadcast_shapes(seq):
    shapes = [x.shape for x in seq]
    out = ()
    for s in shapes:
        out = _get_broadcast_shape(out, s)
    return out


def _broadcast_function_before_binary_op(t1, t2):
    if t1.shape != t2.shape:
        t1, t2 = Tavlo_Native_Autograd_Impl_Backend.broadcast(t1, t2)
    return t1, t2


def bool_mask_select(self, bool_mask):
    from pytavlo.tensor import to_tensor

    bool_mask = bool_mask.copy_to_device(self.device)
    return to_tensor(tavlo_ad.bool_mask_select(self.data, bool_mask.data))


def bool_mask_select_set(self, bool_mask, value):
    bool_mask = bool_mask.copy_to_device(self.device)
    tavlo_ad.set_bool_mask_select(self.data, bool_mask.data, value.data)
    return self


def _just_item(x_ndim, len_item):
    if len_item > x_ndim:
        raise ValueError("numbers of indexing item " + str(len_item) + " should not more than input dimension " + str(x_ndim))
    return None


def _is_advanced_index(idx):
    from pytavlo.tensor import QTensor

    if isinstance(idx, np.ndarray):
        return True
    if isinstance(idx, (int, list, tuple)):
        return True
    if isinstance(idx, QTensor):
        return True
    if isinstance(idx, py_slice) or idx is None:
        return False
    if type(idx) is range:
        return True
    raise RuntimeError("illegal index type {}".format(type(idx)))


# -- basic indexing through slice strings
def _basic_texts(item, x, message_with_entry):
    _just_item(x.ndim, len(item))
    parsed_slice_list = []
    for i, entry in enumerate(item):
        if type(entry) is py_slice:
            parsed_slice_list.append(_parse_slice_string(x, i, entry))
        elif isinstance(entry, int):
            parsed_slice_list.append(str(entry))
        elif message_with_entry:
            raise ValueError("only support slice and integar index, got: " + str(entry))
        else:
            raise ValueError("only support slice and integar index")
    return parsed_slice_list


def _process_select_with_basic_indexings(item, x):
    from pytavlo.tensor import select

    return select(x, _basic_texts(item, x, False))


def _process_set_select_with_basic_indexings(key, x, value):
    parsed_slice_list = _basic_texts(key, x, True)
    Tavlo_Native_Autograd_Impl_Backend.set_select(x, parsed_slice_list, value)
    return None


def _drop_slice_none_at_end(key):
    key = list(key)
    while type(key[-1]) is py_slice and key[-1] == py_slice(None, None, None):
        key.pop()
    return tuple(key)


def _split_new_axes(key):
    """A basic key without its None items, and the result axes of those Nones."""
    rest, new_axes, pos = [], [], 0
    for entry in key:
        if entry is None:
            new_axes.append(pos)
            pos += 1
        else:
            rest.append(entry)
            if not isinstance(entry, int):
                pos += 1
    return tuple(rest), new_axes


# -- advanced-index planning
def _advanced_index_to_array_tavlo(idx, ax_len, data_device):
    from pytavlo.tensor import QTensor

    if isinstance(idx, QTensor):
        _checked_index_array(idx.to_numpy())
        return idx.astype(kint32)
    if isinstance(idx, np.ndarray):
        return QTensor(_checked_index_array(idx), dtype=kint32, device=data_device)
    if isinstance(idx, (list, tuple)):
        return QTensor(_checked_index_array(np.array(idx)), dtype=kint32, device=data_device)
    if isinstance(idx, int):
        # zero-dimensional, as NumPy broadcasts an integer among array indices
        if not _INT32_MIN <= idx <= _INT32_MAX:
            raise IndexError("index {} is out of bounds for the 32-bit index type".format(int(idx)))
        return QTensor(np.array(int(idx)), dtype=kint32, device=data_device)
    if isinstance(idx, py_slice):
        start, stop, step = idx.indices(ax_len)
        return Tavlo_Native_Autograd_Impl_Backend.arange(start, stop, step, dtype=kint32, device=data_device)
    if type(idx) is range:
        return Tavlo_Native_Autograd_Impl_Backend.arange(idx.start, idx.stop, idx.step, dtype=kint32, device=data_device)
    raise RuntimeError("illegal index type {}".format(type(idx)))


def _check_int32_range(arr):
    if arr.size and (arr.min() < _INT32_MIN or arr.max() > _INT32_MAX):
        bad = arr.min() if arr.min() < _INT32_MIN else arr.max()
        raise IndexError("index {} is out of bounds for the 32-bit index type".format(int(bad)))


def _check_positions(idx, axis, size):
    """Every position of an index tensor lies in [-size, size), even where the selection is empty
    (the core checks the positions it visits)."""
    vals = idx.to_numpy()
    if vals.size:
        bad = vals[(vals < -size) | (vals >= size)]
        if bad.size:
            raise IndexError("index {} is out of bounds for axis {} with size {}".format(int(bad.flat[0]), axis, size))


def _checked_index_array(arr):
    if arr.size == 0:
        return arr.astype(np.int64)
    if arr.dtype.kind not in "iu":
        raise IndexError(_INDEX_DTYPE_MSG + ", got " + str(arr.dtype))
    _check_int32_range(arr)
    return arr


def _broadcast_advanced_indices_tavlo(arrays, block_axes):
    block_shape = _broadcast_shapes([arrays[i] for i in block_axes])
    ndim_blk = len(block_shape)
    ndim_blk_delta = ndim_blk - len(block_axes)
    ndim_lead = block_axes[0]
    ndim_trail = len(arrays) - (block_axes[-1] + 1)
    bcast_shape = (
        tuple(arrays[i].shape[0] for i in range(ndim_lead))
        + tuple(block_shape)
        + tuple(arrays[i].shape[0] for i in range(block_axes[-1] + 1, len(arrays)))
    )
    block_set = set(block_axes)
    out = [None] * len(arrays)
    for i, arr in enumerate(arrays):
        if i in block_set:
            a = Tavlo_Native_Autograd_Impl_Backend.broadcast_to(arr, list(block_shape))
            a = a.reshape([1] * ndim_lead + list(block_shape) + [1] * ndim_trail)
            out[i] = Tavlo_Native_Autograd_Impl_Backend.broadcast_to(a, list(bcast_shape))
        else:
            shape = [1] * len(bcast_shape)
            pos = i if i < ndim_lead else i + ndim_blk_delta
            shape[pos] = arr.shape[0]
            out[i] = Tavlo_Native_Autograd_Impl_Backend.broadcast_to(arr.reshape(shape), list(bcast_shape))
    return tuple(out)


def _fun_new_axes_after_advanced_indexing(key, adv_axs, bcast_adv_ndim, adv_are_adjacent):
    new_axes = [i for i, k in enumerate(key) if k is None]
    adv_axs_set = set(adv_axs)
    steps = [0 if adv_are_adjacent else bcast_adv_ndim]
    first_adv = min(adv_axs) if adv_axs else None
    for j in range(len(key)):
        if j not in adv_axs_set:
            steps.append(0 if key[j] is _NO_AXES else 1)
        elif adv_are_adjacent and j == first_adv:
            steps.append(bcast_adv_ndim)
        else:
            steps.append(0)
    cum_steps = list(np.cumsum(steps))
    return tuple(int(cum_steps[i]) for i in new_axes)


def _get_bdshape_for_slice(key, data_shape, data_device):
    key = tuple(key)
    key_nd = [k for k in key if k is not None and k is not _NO_AXES]
    if len(key_nd) < len(data_shape):
        raise RuntimeError(
            "too few indices after normalization: expected `ndim` ({}) but got {}. This is a bug, please report it!".format(
                len(data_shape), len(key_nd)
            )
        )
    if len(key_nd) > len(data_shape):
        raise IndexError("too many indices ({}) for array with {} dimensions".format(len(key_nd), len(data_shape)))
    ndim = len(key_nd)
    adv_axs = [i for i, k in enumerate(key) if k is not _NO_AXES and _is_advanced_index(k)]
    adv_axs_nd = [i for i, k in enumerate(key_nd) if _is_advanced_index(k)]
    adv_idcs_are_adjacent = all(b - a == 1 for a, b in zip(adv_axs[:-1], adv_axs[1:]))
    nonadv_axs_nd = [i for i in range(ndim) if i not in adv_axs_nd]
    adv_idcs_nd = [key_nd[i] for i in adv_axs_nd]
    idcs_short = _drop_slice_none_at_end(key_nd)
    dropped_axs = list(range(len(idcs_short), ndim))
    if adv_idcs_are_adjacent:
        axs_nd_permut = list(range(ndim))
        axs_nd_permut_inv = list(range(ndim))
        idcs_permut_short = idcs_short
        block_axs_nd = adv_axs_nd
    else:
        idcs_permut_short = tuple(adv_idcs_nd) + tuple(
            key_nd[i] for i in nonadv_axs_nd if i not in dropped_axs
        )
        block_axs_nd = list(range(len(adv_idcs_nd)))
        axs_nd_permut = adv_axs_nd + nonadv_axs_nd
        axs_nd_permut_inv = [axs_nd_permut.index(a) for a in range(ndim)]
    shape_nd_permut = [data_shape[a] for a in axs_nd_permut]
    converted_idcs_short = [
        _advanced_index_to_array_tavlo(idx, ax_len, data_device) for idx, ax_len in zip(idcs_permut_short, shape_nd_permut)
    ]
    bcast_idcs_permut_short = _broadcast_advanced_indices_tavlo(converted_idcs_short, block_axes=block_axs_nd)
    converted_advanced_idcs = [
        _advanced_index_to_array_tavlo(key_nd[a], data_shape[a], data_device) for a in adv_axs_nd
    ]
    bcast_advanced_shape = _broadcast_shapes(converted_advanced_idcs)
    # as NumPy: integers are always checked, arrays when the broadcast selects anything
    selects = int(np.prod(bcast_advanced_shape)) > 0
    for a, idx in zip(adv_axs_nd, converted_advanced_idcs):
        if selects or isinstance(key_nd[a], int):
            _check_positions(idx, a, data_shape[a])
    bcast_idcs_short = [
        bcast_idcs_permut_short[i] for i in axs_nd_permut_inv if axs_nd_permut[i] not in dropped_axs
    ]
    new_axes_positions = _fun_new_axes_after_advanced_indexing(
        key, adv_axs, len(bcast_advanced_shape), bool(adv_idcs_are_adjacent)
    )
    return bcast_idcs_short, new_axes_positions


# -- reading with tensor indices
def _list_key_as_tensor(item, device):
    """A list key as a kint32 index tensor, or None when the list is no index array."""
    from pytavlo.tensor import QTensor

    try:
        arr = np.array(item)
    except Exception:
        return None
    if arr.dtype.kind == "f" and arr.size:
        raise IndexError(_INDEX_DTYPE_MSG + ", got " + str(arr.dtype))
    if arr.dtype.kind not in "biuf":  # mixed entries (slices, None, ...): read entry by entry
        return None
    is_mask = arr.dtype.kind == "b"
    if not is_mask:
        arr = _checked_index_array(arr)
    try:
        return QTensor(arr, dtype=_core.QTensorDtype.kbool if is_mask else kint32, device=device)
    except Exception:
        return None


def _mask_coordinates(mask_core):
    nz = CoreTensor.nonzero(mask_core)
    arr = np.array(nz, copy=True)
    return [arr[:, a] for a in range(arr.shape[1])]


def _just_if_advance_index(item, shape, device):
    from pytavlo.tensor import QTensor

    if isinstance(item, np.ndarray) or item is None or item is Ellipsis or type(item) is range:
        item = (item,)  # one entry, as NumPy reads a key that is not a tuple
    index_list = []
    ell_idx = None
    num_none = 0
    use_advance = False
    masks = []  # (position in index_list, mask shape)
    for i, entry in enumerate(item):
        if isinstance(entry, QTensor) and entry.is_bool is True:
            if entry.ndim == 0:
                raise IndexError("zero-dimensional boolean masks are not supported as indices")
            masks.append((len(index_list), tuple(entry.shape)))
            index_list.extend(_mask_coordinates(entry.data))
            use_advance = True
        elif isinstance(entry, QTensor):
            arr = entry.CPU().to_numpy()
            if arr.dtype.kind not in "iu":
                raise IndexError(_INDEX_DTYPE_MSG + ", got " + str(entry.dtype))
            index_list.append(arr.astype(int))
            use_advance = True
        elif isinstance(entry, (list, tuple, np.ndarray)) or type(entry) is range:
            arr = np.array(entry)
            if arr.dtype.kind == "b":
                if arr.ndim == 0:
                    raise IndexError("zero-dimensional boolean masks are not supported as indices")
                masks.append((len(index_list), tuple(arr.shape)))
                index_list.extend(list(np.nonzero(arr)))
            else:
                index_list.append(_checked_index_array(arr))
            use_advance = True
        elif entry is Ellipsis:
            if ell_idx is not None:
                raise IndexError("Cannot use more than one ellipsis (`...`) for indexing")
            ell_idx = len(index_list)
        elif entry is None:
            index_list.append(None)
            num_none += 1
        else:
            index_list.append(entry)
    had_ellipsis = ell_idx is not None
    if ell_idx is None:
        ell_idx = len(index_list)
    n_fill = len(shape) + num_none - len(index_list)
    fill = (py_slice(None, None, None),) * py_max(n_fill, 0)
    if not fill and had_ellipsis and use_advance:
        # an Ellipsis that stands for no axis still separates advanced items, as in NumPy
        fill = (_NO_AXES,)
    widened = tuple(index_list[:ell_idx]) + fill + tuple(index_list[ell_idx:])
    if masks:
        _check_masks(index_list, widened, masks, ell_idx, len(fill), shape)
    return widened, use_advance


def _check_masks(index_list, widened, masks, ell_idx, n_fill, shape):
    for pos, mshape in masks:
        wpos = pos if pos < ell_idx else pos + n_fill
        axis = sum(1 for e in widened[:wpos] if e is not None and e is not _NO_AXES)
        for j, size in enumerate(mshape):
            if axis + j < len(shape) and shape[axis + j] != size:
                raise IndexError(
                    "boolean index did not match indexed array along axis {}; size of axis is {} but size of "
                    "corresponding boolean axis is {}".format(axis + j, shape[axis + j], size)
                )


def _get_indices_for_adv_indexing(ishape, dshape, m):
    k = 1
    for i in range(m, len(dshape)):
        k = k * dshape[i]
    strides = [0] * m
    mshape = [dshape[i] for i in range(m)]
    current_stride = k
    for i in range(m - 1, -1, -1):
        strides[i] = current_stride
        current_stride = current_stride * dshape[i]
    broadcasted_index_shape = list(ishape[1:])
    unindexed_data_shape = list(dshape[m:])
    oshape = broadcasted_index_shape + unindexed_data_shape
    return oshape, mshape, strides, k


def _fun_get_oshape_of_gather_nd_op(dshape, ishape):
    assert len(dshape) > 0 and len(ishape) > 0
    oshape = list(ishape[1:])
    if ishape[0] < len(dshape):
        oshape.extend(dshape[ishape[0]:])
    return tuple(oshape)


def _gather_read(self, key):
    from pytavlo.tensor import to_tensor

    bcast_idcs_short, new_axes_positions = _get_bdshape_for_slice(key, self.shape, self.device)
    indice = Tavlo_Native_Autograd_Impl_Backend.stack(bcast_idcs_short)
    c_indice = indice.data
    m = indice.shape[0]
    n = int(indice.size / m)
    oshape, mshape, strides, k = _get_indices_for_adv_indexing(indice.shape, self.shape, m)
    result = to_tensor(tavlo_ad.adv_indexing_helper(self.data, n, m, k, mshape, strides, c_indice, oshape))
    for axis in new_axes_positions:
        result = Tavlo_Native_Autograd_Impl_Backend.unsqueeze(result, axis)
    return result


def _getitem_with_qtensor_as_index(self, item):
    from pytavlo.tensor import QTensor, to_tensor  # noqa: F401

    item = to_tensor(item)
    if item.is_bool is True and item.shape == self.shape and self.ndim > 1:
        return bool_mask_select(self, item)
    key, use_advance = _just_if_advance_index([item], self.shape, self.device)
    return _gather_read(self, tuple(key))


def _getitem_with_qtensor_in_index(self, item):
    key, use_advance = _just_if_advance_index(item, self.shape, self.device)
    if use_advance is True:
        return _gather_read(self, tuple(key))
    rest, new_axes = _split_new_axes(key)
    result = _process_select_with_basic_indexings(rest, self)
    for axis in new_axes:
        result = Tavlo_Native_Autograd_Impl_Backend.unsqueeze(result, axis)
    return result


# -- writing with tensor indices
def _advanced_write(self, parsed_slice_list, value):
    item_for_np = tuple(parsed_slice_list)
    input_shape = self.shape
    bcast_idcs_short, newaxis = _get_bdshape_for_slice(item_for_np, input_shape, self.device)
    indice = Tavlo_Native_Autograd_Impl_Backend.stack(bcast_idcs_short)
    vshape = _fun_get_oshape_of_gather_nd_op(self.shape, indice.shape)
    value_nd = _fun_prepare_value_nd(self, value, bcast_shape=vshape, squeeze_axes=newaxis)
    dshape = input_shape
    ishape = indice.shape
    m = ishape[0]
    n = int(indice.size / m)
    _, mshape, strides, k = _get_indices_for_adv_indexing(ishape, dshape, m)
    c_indice = indice.data
    tavlo_ad.set_adv_indexing_helper(self.data, n, m, k, mshape, strides, c_indice, value_nd.data)


def _setitem_with_qtensor_as_index(self, key, value):
    from pytavlo.tensor import QTensor, to_tensor  # noqa: F401

    key = to_tensor(key)
    if key.is_bool is True and key.shape == self.shape and self.ndim > 1:
        nz = CoreTensor.nonzero(key.data)
        value = _fun_prepare_value_nd(self, value, bcast_shape=(nz.shape[0],))
        return bool_mask_select_set(self, key, value)
    parsed_slice_list, _ = _just_if_advance_index([key], self.shape, self.device)
    _advanced_write(self, parsed_slice_list, value)
    return None


def _setitem_with_qtensor_in_index(self, key, value):
    parsed_slice_list, use_advance = _just_if_advance_index(key, self.shape, self.device)
    if use_advance is True:
        _advanced_write(self, parsed_slice_list, value)
        return None
    rest, new_axes = _split_new_axes(parsed_slice_list)
    if new_axes:
        value = _drop_new_axes_of_value(value, rest, new_axes, self.ndim)
    _process_set_select_with_basic_indexings(rest, self, value)
    return None


def _drop_new_axes_of_value(value, rest, new_axes, ndim):
    """Removes from a value shaped like the read x[key] the size-1 axes of the key's Nones."""
    from pytavlo.tensor import squeeze

    region_ndim = sum(1 for e in rest if not isinstance(e, int)) + ndim - len(rest)
    full_ndim = region_ndim + len(new_axes)
    if value.ndim < full_ndim:
        return value
    lead = value.ndim - full_ndim
    axes = [lead + a for a in new_axes if value.shape[lead + a] == 1]
    return squeeze(value, axes) if axes else value


def _fun_prepare_value_nd(self, value, bcast_shape, squeeze_axes=None):
    from pytavlo.tensor import QTensor, broadcast_to, full, reshape, squeeze

    if isinstance(value, numeric_types):
        value = full(bcast_shape, value, device=self.device, dtype=self.dtype)
    elif isinstance(value, QTensor):
        if value.dtype != self.dtype:
            value = value.astype(self.dtype)
    else:
        raise TypeError(
            "{} does not support assignment with non-array-like object {} of type {}".format(type(value), value, type(value))
        )
    if squeeze_axes and value.ndim > len(bcast_shape):
        axes = tuple(a for a in squeeze_axes if a < value.ndim)
        value = squeeze(value, axis=axes)
    if value.ndim > len(bcast_shape):
        s = value.ndim - len(bcast_shape)
        lead = [i for i in range(s) if value.shape[i] == 1]
        if lead:
            value = squeeze(value, lead)
    if tuple(value.shape) != tuple(bcast_shape):
        if value.size == 0:
            value = reshape(value, bcast_shape)
        else:
            value = broadcast_to(value, bcast_shape)
    return value
