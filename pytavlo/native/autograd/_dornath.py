"""The native autograd backend: every tensor operation of the package on the native core.

The class is a namespace of static operations, composed from one module per family (tensor core,
math, shape and indexing, quantum state operations, neural-network operations). Operations take
user tensors (`QTensor`), call the core on their `data` and wrap the core's result with `to_tensor`.
"""
from . import _circuit_layers, _math_ops, _nn_ops, _quantum_ops, _shape_ops, _tensor_core_ops
from ._backend_common import *  # noqa: F401,F403
from ._circuit_layers import CircuitLayerOps
from ._math_ops import *  # noqa: F401,F403
from ._math_ops import (  # noqa: F401
    _helper_function_bmm_dense_sparse, _helper_function_matmul2d_dense_sparse, _move_device_before_binary_op,
)
from ._math_ops import MathOps
from ._nn_ops import NNOps
from ._quantum_ops import QuantumOps, QuantumStateOps
from ._shape_ops import *  # noqa: F401,F403
from ._shape_ops import ShapeOps
from ._tensor_core_ops import TensorCoreOps

_FAMILIES = (_tensor_core_ops, _math_ops, _shape_ops, _quantum_ops, _nn_ops, _circuit_layers)


class Tavlo_Native_Autograd_Impl_Backend(TensorCoreOps, MathOps, ShapeOps, QuantumOps, QuantumStateOps, NNOps,
                                         CircuitLayerOps,
                                         Tavlo_Native_Impl_Backend):  # noqa: F405
    pass


for _family in _FAMILIES:
    _family.Tavlo_Native_Autograd_Impl_Backend = Tavlo_Native_Autograd_Impl_Backend


def __getattr__(name):
    # the module-level helpers of every family stay reachable as attributes of this module
    for family in _FAMILIES:
        if name in family.__dict__:
            return family.__dict__[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
