"""The package's tensor module: `QTensor`, `to_tensor` and the gradient switches."""
from pytavlo.tensor.tensor import QTensor, to_tensor, no_grad, enable_grad, set_grad_enabled  # noqa: F401
from pytavlo.tensor.tensor import broadcast_to, full, reshape, select, squeeze  # noqa: F401
from pytavlo.tensor import hooks  # noqa: F401
from pytavlo.tensor.functions import ones, pad2d, sqrt, zeros  # noqa: F401
# the packed-sequence record and the functions of the losses and recurrent layers
from pytavlo.tensor.tensor import PackedSequence  # noqa: F401,E402
from pytavlo.tensor.tensor import (  # noqa: F401,E402
    concatenate, flip, index_select, log_softmax, matmul, mean, pack_pad_sequence, pad_packed_sequence,
    pad_sequence, permute, relu, sigmoid, sums, tanh, unsqueeze)
from pytavlo.tensor.elementwise import arange, cos, kfloat32, mul, randu, sin, where  # noqa: F401
from pytavlo.tensor.tensor import acos, allclose, atan, imag, real, transpose  # noqa: F401,E402
