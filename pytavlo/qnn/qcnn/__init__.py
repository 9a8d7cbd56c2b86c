"""Quantum convolution layers over the quantum SDK."""
from .ambrile import Ambrile, Quanvolution

__all__ = ["Ambrile", "Quanvolution"]
