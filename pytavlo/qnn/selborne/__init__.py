"""The one-qubit data re-uploading classifier `QDRL`."""
from pytavlo.qnn.selborne.selborne import QDRL  # noqa: F401
