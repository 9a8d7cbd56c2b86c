"""Quantum convolution over 2x2 image windows on the native state-vector machine."""
from pytavlo.qnn.quan.quanvolution import Quanvolution  # noqa: F401
