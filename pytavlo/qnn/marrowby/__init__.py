"""The tensor-train layer `Marrowby`."""
from pytavlo.qnn.marrowby.Marrowby import Marrowby  # noqa: F401
