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
from pytavlo.tensor.creation import *  # noqa: F401,F403
from pytavlo.tensor.elementwise import *  # noqa: F401,F403
from pytavlo.tensor.linalg import *  # noqa: F401,F403
from pytavlo.tensor.logic import *  # noqa: F401,F403
from pytavlo.tensor.reductions import *  # noqa: F401,F403
from pytavlo.tensor.sequence import *  # noqa: F401,F403
from pytavlo.tensor.shape import *  # noqa: F401,F403
