"""In-place initialisers of torch tensors, the targets of the torch backend's `he_*_` and `xavier_*_`."""
import math

try:
    import torch
except ImportError:
    torch = None

from pytavlo.torch.utils import _unary_operators_preprocess

__all__ = ["he_normal_", "he_uniform_", "xavier_normal_", "xavier_uniform_"]

_SQRT5 = math.sqrt(5)


def he_normal_(w, a=0, mode="fan_in", nonlinearity="leaky_relu"):
    torch.nn.init.kaiming_normal_(_unary_operators_preprocess(w), a, mode, nonlinearity)


def he_uniform_(w, a=_SQRT5, mode="fan_in", nonlinearity="leaky_relu"):
    torch.nn.init.kaiming_uniform_(_unary_operators_preprocess(w), a, mode, nonlinearity)


def xavier_normal_(w, gain=1):
    torch.nn.init.xavier_normal_(_unary_operators_preprocess(w), gain)


def xavier_uniform_(w, gain=1):
    torch.nn.init.xavier_uniform_(_unary_operators_preprocess(w), gain)
