"""Neural-network building blocks: the module tree, its containers and parameters."""
from pytavlo.nn.parameter import Parameter  # noqa: F401
from pytavlo.nn.module import Module, ModuleDict, ModuleList, ParameterDict, ParameterList, Sequential  # noqa: F401
