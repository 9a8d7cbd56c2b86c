"""Root-mean-square normalisation: y = x / RMS(x) * gamma, RMS(x) = sqrt(epsilon + mean(x^2)) over
the n normalised trailing elements; input (N, *, hidden_size), output of the same shape. A single
integer `normalized_shape` stands for a one-element shape. An input of another floating-point dtype than
the layer's scale is normalised in its own dtype (the result in it too), on both backends."""
from typing import List, Tuple, Union

from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.device import DEV_CPU
from pytavlo.nn.module import Module
from pytavlo.nn.parameter import Parameter
from pytavlo.utils.initializer import ones

__all__ = ["RMSNorm"]


class RMSNorm(Module):
    """RMS normalisation with a learnable scale `gamma` (ones at construction)."""

    gamma: Parameter

    def __init__(self, normalized_shape: "Union[int, List[int], Tuple[int, ...]]", eps: "float" = 1e-5,
                 affine: "bool" = True, dtype=None):
        try:
            eps = float(eps)
        except ValueError as e:  # a text that is not a number is a wrong type here too
            raise TypeError(f"Argument 'eps' has incorrect type (expected float, got {type(eps).__name__})") from e
        affine = bool(affine)
        super().__init__()
        if isinstance(normalized_shape, int):
            normalized_shape = (normalized_shape,)
        self.backend = DEV_CPU
        self.epsilon = eps
        self.normalized_shape = normalized_shape
        if affine:
            self.gamma = Parameter(shape=normalized_shape, initializer=ones, device=DEV_CPU, dtype=dtype)
        else:
            self.register_parameter("gamma", None)
        self.affine = affine

    def forward(self, x) -> "QTensor":  # noqa: F821
        return global_backend.rms_norm_forward(self, x)

    def __repr__(self):
        return (type(self).__name__ + "(" + str(self.normalized_shape) + ", eps=" + str(self.epsilon) + ", affine="
                + str(self.affine) + ")")
