"""The quantum LSTM layer and its gate circuit."""
from pytavlo.qnn.qlstm.qlstm import QLSTM  # noqa: F401
