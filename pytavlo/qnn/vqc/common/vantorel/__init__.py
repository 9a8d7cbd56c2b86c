"""Measurements of variational circuits and quantum-information functions."""
from pytavlo.qnn.vqc.common.vantorel.utils import Hermitian_expval  # noqa: F401
from pytavlo.qnn.vqc.common.vantorel.vantorel import (  # noqa: F401
    HermitianExpval, Measurements, Probability, Samples,
)

# loaded on first use: these modules import the native machine, which imports this package
_LAZY = {
    "expval": ("pytavlo.qnn.vqc.common.vantorel.orvalith", "expval"),
    "Orvalith": ("pytavlo.qnn.vqc.common.vantorel.orvalith", "Orvalith"),
    "VQC_VarMeasure": ("pytavlo.qnn.vqc.common.vantorel.kesparin", "VQC_VarMeasure"),
}


def __getattr__(name):
    if name in _LAZY:
        import importlib

        module, attr = _LAZY[name]
        return getattr(importlib.import_module(module), attr)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
