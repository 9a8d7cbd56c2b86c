"""The package's tensor module: `QTensor`, `to_tensor`, the gradient switches and the module-level
tensor functions.

`tensor` holds `QTensor` and binds every tensor function; the functions themselves are grouped by
kind: `creation` (factories and conversions), `elementwise` (math and activations), `reductions`,
`logic` (comparison and selection), `shape` (reshapes, joins, indexing), `linalg` and `sequence`
(padding and packing for the recurrent layers). `hooks` holds the removable hook handles and
`utils` the real/complex conversions.
"""
from pytavlo.tensor.tensor import QTensor, to_tensor, no_grad, enable_grad, set_grad_enabled  # noqa: F401
from pytavlo.tensor import hooks  # noqa: F401
from pytavlo.dtype import kfloat32  # noqa: F401  (reachable as pytavlo.tensor.kfloat32)
from pytavlo.tensor.creation import (  # noqa: F401
    arange, astype, copy_to_device, empty, eye, full, full_like, ones, ones_like, randu, zeros, zeros_like)
from pytavlo.tensor.elementwise import (  # noqa: F401
    abs, accumulate, acos, atan, conj, cos, exp, imag, log, log_softmax, mul, real, relu, sigmoid, sin, sqrt,
    tanh)
from pytavlo.tensor.linalg import (  # noqa: F401
    adjoint, block_diag, diag, eigvalsh, matmul, mv, outer, tensordot, trace)
from pytavlo.tensor.logic import allclose, where  # noqa: F401
from pytavlo.tensor.reductions import mean, sums  # noqa: F401
from pytavlo.tensor.sequence import (  # noqa: F401
    PackedSequence, pack_pad_sequence, pad_packed_sequence, pad_sequence)
from pytavlo.tensor.shape import (  # noqa: F401
    broadcast_to, cat, concatenate, flip, index_select, pad2d, permute, reshape, roll, select, select_1dim,
    split, squeeze, stack, tile, transpose, unsqueeze)
