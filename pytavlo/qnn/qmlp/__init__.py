"""The pooling, circuit and dense model `QMLPModel`."""
from pytavlo.qnn.qmlp.qmlp import QMLPModel  # noqa: F401
