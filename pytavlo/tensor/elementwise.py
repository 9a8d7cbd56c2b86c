"""Elementwise math: the circular and exponential functions, magnitudes and complex parts, the
activations, products and sums of tensors, each forwarded to the current backend."""
from pytavlo.backends import global_backend  # rebound by set_backend

__all__ = ["sin", "cos", "acos", "atan", "exp", "log", "reciprocal", "sqrt", "rsqrt", "abs", "conj", "real", "imag",
           "sigmoid", "tanh", "relu", "log_softmax", "mul", "accumulate"]


def sin(t):
    """The elementwise sine.

    `t` is a QTensor of any shape (e.g. [batch, n]); the result has that shape and dtype (an integer
    tensor gives the default floating dtype).
    """
    return global_backend.sin(t)


def cos(t):
    """The elementwise cosine.

    `t` is a QTensor of any shape (e.g. [batch, n]); the result has that shape and dtype (an integer
    tensor gives the default floating dtype).
    """
    return global_backend.cos(t)


def acos(t):
    """The elementwise arc cosine, in radians in [0, pi]; NaN outside [-1, 1].

    `t` is a QTensor of any shape (e.g. [batch, n]); the result has that shape (an integer tensor
    gives the default floating dtype).
    """
    return global_backend.acos(t)


def atan(t):
    """The elementwise arc tangent, in radians in (-pi/2, pi/2).

    `t` is a QTensor of any shape (e.g. [batch, n]); the result has that shape (an integer tensor
    gives the default floating dtype).
    """
    return global_backend.atan(t)


def exp(t):
    """The elementwise exponential e**t.

    `t` is a QTensor of any shape (e.g. [batch, n]); the result has that shape and dtype (an integer
    tensor gives the default floating dtype); complex tensors give the complex exponential.
    """
    return global_backend.exp(t)


def log(t):
    """The elementwise natural logarithm: -inf at 0, NaN below 0 for a real tensor.

    `t` is a QTensor of any shape (e.g. [batch, n]); the result has that shape (an integer tensor
    gives the default floating dtype).
    """
    return global_backend.log(t)


def reciprocal(t):
    """The elementwise 1 / t.

    `t` is a QTensor of any shape (e.g. [batch, n]); the result has that shape and dtype (an integer
    tensor gives the default floating dtype).
    """
    return global_backend.reciprocal(t)


def sqrt(t):
    """The elementwise square root.

    `t` is a QTensor of any shape (e.g. [batch, n]); the result has that shape and dtype (an integer
    tensor gives the default floating dtype). Negative real entries give NaN.
    """
    return global_backend.sqrt(t)


def rsqrt(t):
    """The inverse square root, 1 / sqrt(t).

    `t` is a QTensor of any shape (e.g. [batch, n]); the result has that shape and dtype (an integer
    tensor gives the default floating dtype). 0 gives inf, negative real entries NaN.
    """
    return global_backend.rsqrt(t)


def abs(t):  # noqa: A001 - the tensor module's name for the magnitude
    """The elementwise magnitude |t|.

    `t` is a QTensor of any shape (e.g. [batch, n]); the result has that shape; a complex tensor
    gives the real dtype of its precision (kcomplex128 -> kfloat64), a real one keeps its dtype.
    """
    return global_backend.abs(t)


def conj(t):
    """The elementwise complex conjugate.

    `t` is a QTensor of any shape (e.g. [batch, n]); the result has that shape and dtype; a real
    tensor comes back with the same values.
    """
    return global_backend.conj(t)


def real(t):
    """The real part (the tensor itself when it is real).

    `t` of any shape; the result has its shape and the real dtype of its precision.
    """
    return global_backend.real(t)


def imag(t):
    """The imaginary part.

    `t` of any shape; the result has its shape and the real dtype of its precision (zeros for a real
    `t`; an integer tensor gives the default floating dtype).
    """
    return global_backend.imag(t)


def sigmoid(t):
    """The elementwise logistic function 1 / (1 + exp(-t)).

    `t` is a QTensor of any shape (e.g. [batch, n]); the result has that shape and dtype (an integer
    tensor gives the default floating dtype).
    """
    return global_backend.sigmoid(t)


def tanh(t):
    """The elementwise hyperbolic tangent.

    `t` is a QTensor of any shape (e.g. [batch, n]); the result has that shape and dtype (an integer
    tensor gives the default floating dtype).
    """
    return global_backend.tanh(t)


def relu(t):
    """The elementwise rectifier max(t, 0).

    `t` is a QTensor of any shape (e.g. [batch, n]); the result has that shape and dtype.
    """
    return global_backend.relu(t)


def log_softmax(t, dim=-1):
    """The logarithm of the softmax along `dim`: t - log(sum(exp(t), dim)), computed stably.

    `t` is a real QTensor, e.g. logits of shape [batch, n_classes] with the default `dim=-1`; the
    result has t's shape and dtype, each slice along `dim` summing to 1 after exp.
    """
    return global_backend.log_softmax(t, dim)


def mul(t1, t2):
    """The elementwise product, with broadcasting.

    `t1` and `t2` broadcast to a common shape, e.g. [2, 3] * [3] -> [2, 3]; the result has that
    shape and the promoted dtype. Shapes that do not broadcast raise ValueError.
    """
    return global_backend.mul(t1, t2)


def accumulate(tensors):
    """Elementwise sum of a list of tensors.

    `tensors` is a non-empty list of tensors of one shape; the result has that shape.
    """
    out = tensors[0]
    for t in tensors[1:]:
        out = out + t
    return out
