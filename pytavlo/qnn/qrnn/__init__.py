"""The quantum RNN layer and its cell circuit."""
from pytavlo.qnn.qrnn.qrnn import QRNN  # noqa: F401
