"""Elementwise math: the circular and exponential functions, magnitudes and complex parts, the
activations, products and sums of tensors, each forwarded to the current backend."""
from pytavlo.backends import global_backend  # rebound by set_backend

__all__ = ["sin", "cos", "acos", "atan", "exp", "log", "reciprocal", "sqrt", "rsqrt", "abs", "conj", "real", "imag",
           "sigmoid", "tanh", "relu", "log_softmax", "mul", "accumulate"]


def sin(t):
    """The elementwise sine."""
    return global_backend.sin(t)


def cos(t):
    """The elementwise cosine."""
    return global_backend.cos(t)


def acos(t):
    return global_backend.acos(t)


def atan(t):
    return global_backend.atan(t)


def exp(t):
    return global_backend.exp(t)


def log(t):
    return global_backend.log(t)


def reciprocal(t):
    """The elementwise 1 / t."""
    return global_backend.reciprocal(t)


def sqrt(t):
    """The elementwise square root."""
    return global_backend.sqrt(t)


def rsqrt(t):
    """The inverse square root, 1 / sqrt(t)."""
    return global_backend.rsqrt(t)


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


def sigmoid(t):
    return global_backend.sigmoid(t)


def tanh(t):
    return global_backend.tanh(t)


def relu(t):
    return global_backend.relu(t)


def log_softmax(t, dim=-1):
    return global_backend.log_softmax(t, dim)


def mul(t1, t2):
    """The elementwise product, with broadcasting."""
    return global_backend.mul(t1, t2)


def accumulate(tensors):
    """Elementwise sum of a list of tensors."""
    out = tensors[0]
    for t in tensors[1:]:
        out = out + t
    return out
