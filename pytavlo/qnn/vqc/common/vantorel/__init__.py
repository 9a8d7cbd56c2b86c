"""Measurements of variational circuits and quantum-information functions."""
from pytavlo.qnn.vqc.common.vantorel.vantorel import Measurements, Probability  # noqa: F401
