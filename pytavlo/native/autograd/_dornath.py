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
from ..utils import maybe_wrap_dim

tavlo_core = _core.tavlo
tavlo_ad = tavlo_core.autograd
CoreTensor = _core.Tensor

long = int
integer_types = (int, long, np.int32, np.int64)
py_max = max
py_slice = slice
numeric_types = (float, int, np.generic)
MIN_FLOAT = -sys.float_info.max
MAX_FLOAT = sys.float_info.max


@functools.lru_cache(maxsize=None)
def _get_tavlo_dtype_impl(dtype):
    return tavlo_dtype_map[int(dtype)]


def _wrap(core_tensor):
    from pytavlo.tensor import to_tensor

    return to_tensor(core_tensor)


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
    def create_tensor(data, device, dtype):
        if type(data) is CoreTensor:
            if dtype is not None and data.dtype != dtype:
                data = data.toDtype(dtype)
            return data
        if data is None:
            data = []
        arr = np.asarray(data)
        if dtype is None and arr.dtype == np.float64 and not isinstance(data, np.ndarray):
            dtype = get_default_dtype()
        return CoreTensor(arr, device, -1 if dtype is None else dtype)

    @staticmethod
    def requires_grad_getter(t):
        return t.data.requires_grad

    @staticmethod
    def requires_grad_setter(t, new_value):
        t.data.requires_grad = new_value

    @staticmethod
    def grad(t):
        g = t.data.grad
        if g.is_undefined():
            return None
        return _wrap(g)

    @staticmethod
    def grad_setter(t, new_value):
        t.data.set_grad(CoreTensor() if new_value is None else new_value.data)

    @staticmethod
    def zero_grad(t):
        if not t.requires_grad:
            raise ValueError("Running zero_grad(), while Tensor's requires_grad is False ")
        t.data.zero_grad()

    @staticmethod
    def backward(t, grad=None, retain_graph=False):
        if grad is None:
            g = CoreTensor.ones(t.data.shape, t.data.device, t.data.dtype)
        else:
            g = grad.data
        tavlo_ad.backward([t.data], [g], retain_graph, False, [])

    @staticmethod
    def get_tavlo_device(device):
        return device

    @staticmethod
    def size(t):
        return t.data.size

    @staticmethod
    def stride(t):
        return t.data.stride

    @staticmethod
    def is_not_dense(t):
        return not t.data.is_dense()

    @staticmethod
    def is_csr(t):
        return t.data.is_csr()

    @staticmethod
    def astype(t, dtype):
        return _wrap(tavlo_ad.astype(t.data, dtype))

    @staticmethod
    def detach(t):
        return _wrap(t.data.detach())

    @staticmethod
    def clone(t, mem_formate=0):
        return _wrap(tavlo_ad.clone(t.data, mem_formate))

    @staticmethod
    def contiguous(t):
        return _wrap(tavlo_ad.contiguous(t.data))

    @staticmethod
    def item(self_tensor):
        return self_tensor.data.item()

    @staticmethod
    def CPU(self):
        return _wrap(self.data.CPU())

    @staticmethod
    def toCPU(self):
        return self

    to_cpu = toCPU

    @staticmethod
    def copy_data_from(t, other):
        tavlo_core.copyTensor(other.data, t.data)

    copy_ = copy_data_from

    @staticmethod
    def init_from_other_tensor(self_tensor, other_tensor):
        from pytavlo.tensor import no_grad

        if not valid_param_dtype(other_tensor.dtype):
            raise ValueError("init_from_tensor() only accepts float or complex data type.")
        requires_grad = self_tensor.requires_grad
        with no_grad():
            if self_tensor.dtype != other_tensor.dtype:
                self_tensor.data = self_tensor.data.toDtype(other_tensor.dtype)
            tavlo_core.copyTensor(other_tensor.data, self_tensor.data)
        self_tensor.requires_grad = requires_grad

    @staticmethod
    def zeros(shape, device=DEV_CPU, dtype=None):
        return _wrap(CoreTensor.zeros(shape, device, dtype))

    @staticmethod
    def ones(shape, device=DEV_CPU, dtype=None):
        return _wrap(CoreTensor.ones(shape, device, get_default_dtype() if dtype is None else dtype))

    @staticmethod
    def full(shape, value, device=DEV_CPU, dtype=None):
        return _wrap(CoreTensor.full(shape, value, device, dtype))

    @staticmethod
    def empty(shape, device=DEV_CPU, dtype=None):
        return _wrap(CoreTensor.empty(shape, device, dtype))

    @staticmethod
    def randn(shape, mean=0.0, std=1.0, device=DEV_CPU, dtype=None, requires_grad=False):
        t = _wrap(CoreTensor.randn(shape, mean, std, device, dtype))
        if requires_grad:
            t.requires_grad = True
            t.zero_grad()
        return t

    @staticmethod
    def randu(shape, min=0.0, max=1.0, device=DEV_CPU, dtype=None, requires_grad=False):
        t = _wrap(CoreTensor.randu(shape, min, max, device, dtype))
        if requires_grad:
            t.requires_grad = True
            t.zero_grad()
        return t

    @staticmethod
    def fill_(t, v):
        CoreTensor.fill_(t.data, v)

    @staticmethod
    def getdata(t):
        return t.to_numpy()

    @staticmethod
    def get_random_seed():
        return tavlo_core.get_random_seed()

    @staticmethod
    def set_random_seed(seed):
        tavlo_core.set_random_seed(seed)

    get_tavlo_dtype = staticmethod(_get_tavlo_dtype_impl)

    # ======================================================================================
    # math: elementwise, comparisons, reductions, sorting, linear algebra
    # ======================================================================================
    @staticmethod
    def add(t1, t2):
        return _wrap(t1.data + t2.data)

    @staticmethod
    def sub(t1, t2):
        return _wrap(t1.data - t2.data)

    @staticmethod
    def mul(t1, t2):
        return _wrap(t1.data * t2.data)

    @staticmethod
    def divide(t1, t2):
        return _wrap(t1.data / t2.data)

    div = divide

    @staticmethod
    def add_scalar(t, s):
        return _wrap(t.data + s)

    @staticmethod
    def sub_scalar(t, s):
        return _wrap(t.data - s)

    @staticmethod
    def rsub_scalar(t, s):
        return _wrap(s - t.data)

    @staticmethod
    def mul_scalar(t, s):
        return _wrap(t.data * s)

    @staticmethod
    def div_scalar(t, s):
        return _wrap(t.data / s)

    @staticmethod
    def rdivide(t, s):
        return _wrap(s / t.data)

    @staticmethod
    def neg(t):
        return _wrap(tavlo_ad.neg(t.data))

    @staticmethod
    def sums(t, dim=None, keepdim=False):
        if dim is None:
            return _wrap(tavlo_ad.sum(t.data))
        if isinstance(dim, int):
            dim = [dim]
        return _wrap(tavlo_ad.sum(t.data, list(dim), keepdim))

    sum = sums

    # ======================================================================================
    # shape operations and indexing
    # ======================================================================================
    @staticmethod
    def reshape(t, shape):
        return _wrap(tavlo_ad.reshape(t.data, list(shape)))

    # ======================================================================================
    # quantum state operations
    # ======================================================================================

    # ======================================================================================
    # neural-network operations, losses and optimizer steps
    # ======================================================================================
