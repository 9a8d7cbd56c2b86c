"""The package's tensor module: `QTensor`, `to_tensor` and the gradient switches."""
from pytavlo.tensor.tensor import QTensor, to_tensor, no_grad, enable_grad, set_grad_enabled  # noqa: F401
from pytavlo.tensor.tensor import broadcast_to, full, reshape, select, squeeze  # noqa: F401
from pytavlo.tensor import hooks  # noqa: F401
from pytavlo.tensor.functions import PackedSequence, ones, pad2d, sqrt, zeros  # noqa: F401
from pytavlo.tensor.elementwise import arange, cos, kfloat32, mul, randu, sin, where  # noqa: F401
