"""Conversions between the real and the complex type of one precision."""
from pytavlo.backends import global_backend  # rebound by set_backend


def FLOAT_2_COMPLEX(param):
    """A real tensor as the complex type of its precision (float32 and bfloat16 to complex64, float64
    to complex128); a complex tensor is returned unchanged. Differentiable."""
    return global_backend.FLOAT_2_COMPLEX(param)


def COMPLEX_2_FLOAT(param):
    """The real part of a complex tensor in the real type of its precision; a real tensor unchanged."""
    if param.is_complex():
        return global_backend.real(param)
    return param
