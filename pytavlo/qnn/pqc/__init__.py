"""The parameterized-circuit layer over the quantum SDK."""
from .pqc import PQCLayer

__all__ = ["PQCLayer"]
