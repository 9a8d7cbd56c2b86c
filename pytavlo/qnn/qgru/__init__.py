"""The quantum GRU layer and its gate circuit."""
from pytavlo.qnn.qgru.qgru import QGRU  # noqa: F401
