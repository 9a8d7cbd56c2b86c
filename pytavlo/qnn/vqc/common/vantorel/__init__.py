"""Measurements of variational circuits and quantum-information functions."""
from pytavlo.qnn.vqc.common.vantorel.vantorel import Measurements, Probability  # noqa: F401


def __getattr__(name):
    # the measurement function of the measurement module, loaded on first use (that module imports
    # the native machine, which imports this package)
    if name == "expval":
        from pytavlo.qnn.vqc.common.vantorel.orvalith import expval

        return expval
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
