"""The variational model for reinforcement learning `QRLModel` and its circuit."""
from pytavlo.qnn.qrl.QRL import QRLModel  # noqa: F401
