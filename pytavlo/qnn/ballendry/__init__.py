"""The quantum linear layer over the quantum SDK."""
from .ballendry import Ballendry

__all__ = ["Ballendry"]
