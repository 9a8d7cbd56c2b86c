"""Neural-network building blocks: the module tree, its containers and parameters."""
from pytavlo.nn.parameter import Parameter  # noqa: F401
from pytavlo.nn.module import Module, ModuleDict, ModuleList, ParameterDict, ParameterList, Sequential  # noqa: F401
from pytavlo.nn.linear import Identity, Linear  # noqa: F401,E402
from pytavlo.nn.conv import Conv1D, Conv2D, ConvT2D  # noqa: F401,E402
from pytavlo.nn.gru import GRU, Dynamic_GRU  # noqa: F401,E402
from pytavlo.nn.rnn import RNN, Dynamic_RNN  # noqa: F401,E402
from pytavlo.nn.thornwick import BatchNorm1d, BatchNorm2d  # noqa: F401,E402
