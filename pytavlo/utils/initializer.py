"""Parameter initializers and the process-wide random seed.

Tensor-creating initializers take a shape and an optional data type and return the current backend's
raw tensor (a core tensor on the native backends, always made on the core's CPU device); the caller
wraps it. In-place initializers refill the values of an existing tensor and keep its shape, data type
and device. The random seed is state of the current backend; this module only forwards to it.
"""
import math

import numpy as np

from pytavlo.dtype import get_default_dtype
from pytavlo._core import Tensor as CoreTensor
from pytavlo._core import tavlo as _tavlo
from pytavlo.backends import check_not_default_backend, get_backend, global_backend
from pytavlo.tensor import QTensor
from pytavlo._typecheck import call_boundary, typechecked

__all__ = ["set_random_seed", "get_random_seed", "empty", "normal", "quantum_uniform", "uniform", "zeros", "ones",
           "calculate_gain", "xavier_normal", "xavier_uniform", "he_normal", "he_uniform", "he_uniform_for_linear",
           "normal_", "constant_", "uniform_", "ones_", "zeros_", "xavier_uniform_", "xavier_normal_", "he_uniform_",
           "he_normal_"]

_SQRT5 = math.sqrt(5)


# ---- random seed ------------------------------------------------------------------------------
def set_random_seed(seed):
    """Sets the random seed of the current backend.

    The initializers and random tensor functions draw from it; the same seed gives the same draws,
    e.g. the same [out, in] weights of a new layer.
    """
    global_backend.set_random_seed(seed)


def get_random_seed():
    """Returns the random seed of the current backend."""
    return global_backend.get_random_seed()


# ---- plain tensor-creating initializers -------------------------------------------------------
def _create(shape, dtype, backend_op, factory, *values):
    """Resolves the data type, then asks a non-default backend's `backend_op` or the core's `factory`."""
    if dtype is None:
        dtype = get_default_dtype()
    if check_not_default_backend():
        return getattr(get_backend(), backend_op)(shape, dtype, *values)
    return getattr(CoreTensor, factory)(shape, *values, _tavlo.DEV_CPU, dtype)


def empty(shape, dtype=None):
    """A new uninitialised tensor of `shape`."""
    return _create(shape, dtype, "initializer_empty", "empty")


def normal(shape, dtype=None):
    """A new tensor of `shape` drawn from the standard normal distribution."""
    return _create(shape, dtype, "initializer_normal", "randn", 0, 1)


def quantum_uniform(shape, dtype=None):
    """A new tensor of `shape` uniform between 0 and 2*pi, the range of rotation angles."""
    return _create(shape, dtype, "initializer_uniform", "randu", 0, 2 * np.pi)


def uniform(shape, dtype=None):
    """A new tensor of `shape` uniform between 0 and 1."""
    return _create(shape, dtype, "initializer_uniform", "randu", 0, 1)


def zeros(shape, dtype=None):
    """A new tensor of `shape` filled with zeros."""
    return _create(shape, dtype, "initializer_zeros", "zeros")


def ones(shape, dtype=None):
    """A new tensor of `shape` filled with ones."""
    return _create(shape, dtype, "initializer_ones", "ones")


# argument-count errors of the seed functions and the plain initializers read as a compiled call
# boundary words them ("zeros() takes at most 2 positional arguments (3 given)")
set_random_seed = call_boundary(set_random_seed)
get_random_seed = call_boundary(get_random_seed)
empty = call_boundary(empty)
normal = call_boundary(normal)
quantum_uniform = call_boundary(quantum_uniform)
uniform = call_boundary(uniform)
zeros = call_boundary(zeros)
ones = call_boundary(ones)


# ---- fans and gains ---------------------------------------------------------------------------
def _calculate_fan_in_and_fan_out(shape):
    """(fan_in, fan_out) of a weight laid out as [outputs, inputs, kernel dimensions...]."""
    dimensions = len(shape)
    if dimensions < 2:
        raise ValueError("Fan in and fan out can not be computed for tensor with fewer than 2 dimensions")
    num_input_fmaps = shape[1]
    num_output_fmaps = shape[0]
    receptive_field_size = 1
    if dimensions > 2:
        for s in shape[2:]:
            receptive_field_size = receptive_field_size * s
    fan_in = num_input_fmaps * receptive_field_size
    fan_out = num_output_fmaps * receptive_field_size
    return fan_in, fan_out


def _calculate_correct_fan(shape, mode):
    """The fan that `mode` ("fan_in" or "fan_out", any letter case) names."""
    mode = mode.lower()
    valid_modes = ["fan_in", "fan_out"]
    if mode not in valid_modes:
        raise ValueError("Mode {} not supported, please use one of {}".format(mode, valid_modes))
    fan_in, fan_out = _calculate_fan_in_and_fan_out(shape)
    return fan_in if mode == "fan_in" else fan_out


def calculate_gain(nonlinearity, param=None):
    """The recommended gain of a nonlinearity; `param` is the negative slope of "leaky_relu".

    1 for the linear and convolution names and "sigmoid", 5/3 for "tanh", sqrt(2) for "relu",
    sqrt(2 / (1 + slope**2)) for "leaky_relu" (slope 0.01 by default); ValueError for another name
    or a slope that is not a number.
    """
    linear_fns = ["linear", "conv1d", "conv2d", "conv3d", "conv_transpose1d", "conv_transpose2d", "conv_transpose3d"]
    if nonlinearity in linear_fns or nonlinearity == "sigmoid":
        return 1
    if nonlinearity == "tanh":
        return 5.0 / 3
    if nonlinearity == "relu":
        return np.sqrt(2.0)
    if nonlinearity == "leaky_relu":
        if param is None:
            negative_slope = 0.01
        elif (not isinstance(param, bool) and isinstance(param, int)) or isinstance(param, float):
            negative_slope = param
        else:
            raise ValueError("negative_slope {} not a valid number".format(param))
        return np.sqrt(2.0 / (1 + negative_slope**2))
    raise ValueError("Unsupported nonlinearity {}".format(nonlinearity))


# ---- variance-scaling tensor-creating initializers --------------------------------------------
def _xavier_std(shape, gain):
    fan_in, fan_out = _calculate_fan_in_and_fan_out(shape)
    return gain * np.sqrt(2.0 / (fan_in + fan_out))


def _he_std(shape, a, mode, nonlinearity):
    # the fan comes first, so a bad mode is reported before a bad nonlinearity or slope
    fan = _calculate_correct_fan(shape, mode)
    gain = calculate_gain(nonlinearity, a)
    return gain / np.sqrt(fan)


def xavier_normal(shape, dtype=None, gain=1):
    """A new tensor of `shape`, normal with std = gain * sqrt(2 / (fan_in + fan_out))."""
    if dtype is None:
        dtype = get_default_dtype()
    if check_not_default_backend():
        return get_backend().initializer_xavier_normal(shape, dtype, gain)
    std = _xavier_std(shape, gain)
    return CoreTensor.randn(shape, 0, std, _tavlo.DEV_CPU, dtype)


def xavier_uniform(shape, dtype=None, gain=1):
    """A new tensor of `shape`, uniform on +-gain * sqrt(6 / (fan_in + fan_out))."""
    if dtype is None:
        dtype = get_default_dtype()
    if check_not_default_backend():
        return get_backend().initializer_xavier_uniform(shape, dtype, gain)
    std = _xavier_std(shape, gain)
    a = np.sqrt(3.0) * std
    return CoreTensor.randu(shape, -a, a, _tavlo.DEV_CPU, dtype)


def he_normal(shape, dtype=None, a=0, mode="fan_in", nonlinearity="leaky_relu"):
    """A new tensor of `shape`, normal with std = gain / sqrt(fan)."""
    if dtype is None:
        dtype = get_default_dtype()
    if check_not_default_backend():
        return get_backend().initializer_he_normal(shape, dtype, a, mode, nonlinearity)
    std = _he_std(shape, a, mode, nonlinearity)
    return CoreTensor.randn(shape, 0, std, _tavlo.DEV_CPU, dtype)


def he_uniform(shape, dtype=None, a=_SQRT5, mode="fan_in", nonlinearity="leaky_relu"):
    """A new tensor of `shape`, uniform on +-sqrt(3) * gain / sqrt(fan)."""
    if dtype is None:
        dtype = get_default_dtype()
    if check_not_default_backend():
        return get_backend().initializer_he_uniform(shape, dtype, a, mode, nonlinearity)
    std = _he_std(shape, a, mode, nonlinearity)
    bound = np.sqrt(3.0) * std
    return CoreTensor.randu(shape, -bound, bound, _tavlo.DEV_CPU, dtype)


def he_uniform_for_linear(shape, dtype=None, a=_SQRT5, mode="fan_in", nonlinearity="leaky_relu"):
    """He-uniform values for a linear weight stored as [inputs, outputs]."""
    if dtype is None:
        dtype = get_default_dtype()
    assert len(shape) == 2
    torch_shape = [shape[1], shape[0]]
    std = _he_std(torch_shape, a, mode, nonlinearity)
    bound = np.sqrt(3.0) * std
    if check_not_default_backend():
        return get_backend().initializer_uniform(shape, dtype, -bound, bound)
    return CoreTensor.randu(shape, -bound, bound, _tavlo.DEV_CPU, dtype)


# ---- in-place initializers --------------------------------------------------------------------
def _no_grad_uniform_(tensor, a, b, generator=None):
    if check_not_default_backend():
        return get_backend().uniform_(tensor.data, a, b)
    return tensor.fill_rand_uniform_with_bound_(a, b)


def _no_grad_normal_(tensor, mean, std):
    if check_not_default_backend():
        return get_backend().normal_(tensor.data, mean, std)
    return tensor.fill_rand_normal_(mean, std)


def _no_grad_fill_(tensor, val):
    if check_not_default_backend():
        return get_backend().fill_(tensor.data, val)
    return tensor.fill_(val)


@typechecked
def normal_(tensor, mean: float = 0.0, std: float = 1.0) -> QTensor:
    """Refills `tensor` with normal values of mean `mean` and standard deviation `std`.

    The tensor (any shape, e.g. a [out, in] weight) keeps its shape, dtype and device.
    """
    return _no_grad_normal_(tensor, float(mean), float(std))


@typechecked
def constant_(tensor, val: float) -> QTensor:
    """Sets every element of `tensor` to `val`.

    The tensor (any shape, e.g. a [out, in] weight) keeps its shape, dtype and device.
    """
    return _no_grad_fill_(tensor, float(val))


def uniform_(t):
    """Refills `t` with values uniform between 0 and 1.

    The tensor (any shape, e.g. a [out, in] weight) keeps its shape, dtype and device.
    """
    if check_not_default_backend():
        return get_backend().uniform_(t.data)
    t.fill_rand_uniform_with_bound_(0, 1)
    return None


def ones_(input):
    """Sets every element of `input` to 1.

    The tensor (any shape, e.g. a [out, in] weight) keeps its shape, dtype and device.
    """
    if check_not_default_backend():
        return get_backend().ones_(input.data)
    input.fill_(1)
    return None


def zeros_(input):
    """Sets every element of `input` to 0.

    The tensor (any shape, e.g. a [out, in] weight) keeps its shape, dtype and device.
    """
    if check_not_default_backend():
        get_backend().zeros_(input.data)
    input.fill_(0)
    return None


@typechecked
def xavier_uniform_(tensor, gain: float = 1.0) -> QTensor:
    """Refills `tensor` uniformly on +-gain * sqrt(6 / (fan_in + fan_out)).

    The tensor (any shape, e.g. a [out, in] weight) keeps its shape, dtype and device. The fans come
    from the shape [out, in, kernel...]: fan_in = in * prod(kernel), fan_out = out * prod(kernel); a
    tensor of fewer than 2 axes raises ValueError.
    """
    gain = float(gain)
    fan_in, fan_out = _calculate_fan_in_and_fan_out(tensor.shape)
    s = float(fan_in + fan_out)
    if s == 0:
        raise ZeroDivisionError("float division")
    std = gain * np.sqrt(2.0 / s)
    a = np.sqrt(3.0) * std
    return _no_grad_uniform_(tensor, -a, a)


def xavier_normal_(t, gain=1):
    """Refills `t` with normal values of std = gain * sqrt(2 / (fan_in + fan_out)).

    The tensor (any shape, e.g. a [out, in] weight) keeps its shape, dtype and device. The fans come
    from the shape [out, in, kernel...]: fan_in = in * prod(kernel), fan_out = out * prod(kernel); a
    tensor of fewer than 2 axes raises ValueError.
    """
    std = _xavier_std(t.shape, gain)
    if check_not_default_backend():
        return get_backend().normal_(t.data, 0, std)
    t.fill_rand_normal_(0, std)
    return None


def he_uniform_(input, a=_SQRT5, mode="fan_in", nonlinearity="leaky_relu"):
    """Refills `input` uniformly on +-sqrt(3) * gain / sqrt(fan).

    The tensor (any shape, e.g. a [out, in] weight) keeps its shape, dtype and device. The fans come
    from the shape [out, in, kernel...]: fan_in = in * prod(kernel), fan_out = out * prod(kernel); a
    tensor of fewer than 2 axes raises ValueError. `mode` "fan_in" or "fan_out" picks the fan
    (ValueError for another).
    """
    if check_not_default_backend():
        get_backend().he_uniform_(input.data, a, mode, nonlinearity)
        return None
    std = _he_std(input.shape, a, mode, nonlinearity)
    bound = np.sqrt(3.0) * std
    input.fill_rand_uniform_with_bound_(-bound, bound)
    return None


def he_normal_(t, a=0, mode="fan_in", nonlinearity="leaky_relu"):
    """Refills `t` with normal values of std = gain / sqrt(fan).

    The tensor (any shape, e.g. a [out, in] weight) keeps its shape, dtype and device. The fans come
    from the shape [out, in, kernel...]: fan_in = in * prod(kernel), fan_out = out * prod(kernel); a
    tensor of fewer than 2 axes raises ValueError. `mode` "fan_in" or "fan_out" picks the fan
    (ValueError for another).
    """
    std = _he_std(t.shape, a, mode, nonlinearity)
    t.fill_rand_normal_(0, std)
    return None
