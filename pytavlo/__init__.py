"""pytavlo: quantum machine learning over a native tensor core with automatic differentiation."""

__version__ = "0.1.0"
