"""Linear algebra: matrix and tensor products, diagonals and traces, conjugate transposes, block
matrices and Hermitian eigenvalues."""
from pytavlo import _core
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.tensor.creation import zeros
from pytavlo.tensor.shape import cat

__all__ = ["matmul", "mv", "tensordot", "outer", "adjoint", "diag", "trace", "eigvalsh", "block_diag"]


def matmul(t1, t2):
    """The matrix product. Two dense core matrices of one data type (every step of a recurrent
    cell) need none of the promotion and density checks of the general product and go straight to
    the two-dimensional one.

    Shapes: [n, k] @ [k, m] -> [n, m]; [k] vectors on either side are promoted and the added axis
    dropped ([n, k] @ [k] -> [n]); batches [b, n, k] @ [b, k, m] -> [b, n, m] and [b1, b2, n, k] @
    [b1, b2, k, m] -> [b1, b2, n, m]. Other ranks raise RuntimeError, after a line with both shapes on
    standard output.
    """
    a, b = t1.data, t2.data
    if (type(a) is _core.Tensor and type(b) is _core.Tensor and a.ndim == 2 and b.ndim == 2 and a.dtype == b.dtype
            and a.is_dense() and b.is_dense()):
        return global_backend.default_matmul2d(t1, t2)
    return global_backend.matmul(t1, t2)


def mv(a, v):
    """Matrix times vector.

    `a` is [n, k] and `v` is [k]; the result is [n].
    """
    return global_backend.mv(a, v)


def tensordot(x, y, dim1, dim2):
    """Axis dim1[i] of x contracted with axis dim2[i] of y; free axes of x, then of y."""
    return global_backend.tensordot(x, y, dim1, dim2)


def outer(a, b):
    """The outer product of `a` and `b`, both flattened in row-major order: [a.numel, b.numel]."""
    return global_backend.outer(a, b)


def adjoint(t):
    """The conjugate transpose of the last two axes.

    `t` is [..., n, m]; the result is [..., m, n].
    """
    return global_backend.adjoint(t)


def diag(t, k=0):
    """A diagonal: from a 1-D `t` of length n, the [n + |k|, n + |k|] matrix with `t` on diagonal `k`
    (0 the main one, positive above it); from a 2-D `t`, its diagonal `k` as a 1-D tensor.

    Keeps t's dtype. Raises ValueError for a tensor of any other rank.
    """
    return global_backend.diag(t, k)


def trace(t, k=0):
    """The sum of diagonal `k` of the 2-D matrix `t` (0 the main diagonal, positive above it), as a 0-D
    tensor of t's dtype. Raises ValueError when `t` is not 2-D.
    """
    return global_backend.trace(t, k)


def eigvalsh(t):
    """The eigenvalues of the Hermitian (or real symmetric) matrices `t`, in ascending order.

    `t` has shape [..., n, n] (real or complex); the result has shape [..., n] and the real dtype of
    t's precision. Only the lower triangle is read. Raises ValueError when the last two axes are
    not square.
    """
    return global_backend.eigvalsh(t)


def block_diag(tensors):
    """The block-diagonal matrix of the square matrices `tensors`, first one top left. Blocks may
    carry the same leading batch axes; they must share one dtype and device. Differentiable.

    Blocks [n_i, n_i] give [sum n_i, sum n_i]; blocks [..., n_i, n_i] give [..., sum n_i, sum n_i].
    """
    tensors = list(tensors)
    if not tensors:
        raise ValueError("block_diag needs at least one matrix")
    sizes = [int(m.shape[-1]) for m in tensors]
    for m, s in zip(tensors, sizes, strict=True):
        if m.ndim < 2 or int(m.shape[-2]) != s:
            raise ValueError(f"block_diag takes square matrices, got shape {list(m.shape)}")
    if len(tensors) == 1:
        return tensors[0]
    total = sum(sizes)
    lead = list(tensors[0].shape[:-2])
    rows = []
    offset = 0
    for m, s in zip(tensors, sizes, strict=True):
        parts = []
        if offset:
            parts.append(zeros(lead + [s, offset], device=m.device, dtype=m.dtype))
        parts.append(m)
        if total - offset - s:
            parts.append(zeros(lead + [s, total - offset - s], device=m.device, dtype=m.dtype))
        rows.append(cat(parts, dim=-1) if len(parts) > 1 else m)
        offset += s
    return cat(rows, dim=-2)
