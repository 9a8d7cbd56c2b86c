"""pytavlo: quantum machine learning over a native tensor core with automatic differentiation."""

from pytavlo import _openmp

__version__ = "0.1.0"

# the OpenMP runtime's spin default, set while the core loads it (see pytavlo/_openmp.py)
_openmp.install()
