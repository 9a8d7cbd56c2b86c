"""Shape and indexing: reshapes, axis moves, flips and rolls, joins and splits, padding, and the
selection of entries by index."""
import operator

from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.native.utils import maybe_wrap_dim
from pytavlo.tensor.tensor import to_tensor

__all__ = ["reshape", "squeeze", "unsqueeze", "permute", "transpose", "broadcast_to", "flip", "roll", "tile", "pad2d",
           "concatenate", "cat", "stack", "split", "select", "select_1dim", "index_select"]


def reshape(t, shape):
    """`t` with the new `shape` (a tuple or list of ints, one of them may be -1 to be inferred),
    its elements in row-major order; same dtype: a [2, 3] tensor reshaped to (3, -1) is [3, 2].
    Raises ValueError when the sizes do not match.
    """
    return global_backend.reshape(t, shape)


def squeeze(t, axis=None):
    """`t` without the size-1 dimensions `axis` (all of them when None).

    A [1, 3, 1] tensor gives [3] with `axis=None`.
    """
    return global_backend.squeeze(t, axis)


def unsqueeze(t, dim):
    """`t` with a new axis of length 1 at `dim`.

    A [3] tensor gives [1, 3] with `dim=0`.
    """
    return global_backend.unsqueeze(t, dim)


def permute(t, dim):
    """`t` with its axes in the order `dim`.

    A [2, 3, 4] tensor with `dim=[2, 0, 1]` gives [4, 2, 3].
    """
    return global_backend.transpose(t, list(dim))


def transpose(t):
    """`t` with its axes in reverse order: a matrix transposed, a vector or a scalar as it is.

    A [2, 3, 4] tensor gives [4, 3, 2].
    """
    if t.ndim < 2:
        return t
    return global_backend.transpose(t, list(range(t.ndim))[::-1])


def broadcast_to(t, shape):
    """`t` expanded to `shape` by the broadcasting rules (size-1 axes repeated, new axes added in
    front), same dtype. Raises ValueError when an axis of `t` is neither 1 nor the target size.
    """
    return global_backend.broadcast_to(t, shape)


def flip(t, flip_dims):
    """`t` reversed along each axis of `flip_dims`.

    The shape is kept.
    """
    return global_backend.flip(t, list(flip_dims))


def roll(t, shifts, dims):
    """`t` rolled by `shifts` positions along `dims`, with wrap-around.

    The shape is kept.
    """
    return global_backend.roll(t, shifts, dims)


def tile(t, reps):
    """`t` repeated `reps[i]` times along each axis i (missing leading axes count as 1), same dtype:
    shape [2] tiled by (2, 2) gives shape [2, 4].
    """
    return to_tensor(global_backend.tile(t, reps))  # the torch backend hands out a torch tensor


def pad2d(t, padding, value=0):
    """`t` padded in its last two dims by (left, right, top, bottom).

    A [..., H, W] tensor gives [..., H + top + bottom, W + left + right], the new entries `value`.
    """
    return global_backend.pad(t, list(padding), value)


def concatenate(args, axis=0):
    """The tensors of `args` joined along the existing axis `axis`, in order.

    The tensors agree in every other axis: [2, 3] and [4, 3] along axis 0 give [6, 3].
    """
    return global_backend.concatenate(list(args), axis)


def cat(tensors, dim=0):
    """`tensors` joined along the existing axis `dim`.

    The tensors agree in every other axis: [2, 3] and [2, 3] along dim 1 give [2, 6].
    """
    return global_backend.cat(list(tensors), dim)


def stack(tensors, dim=0):
    """`tensors` joined along a new axis placed at `dim` of the result.

    The tensors have one shape: two [2, 3] tensors stacked at dim 1 give [2, 2, 3].
    """
    return global_backend.stack(list(tensors), dim)


def split(t, sizes, dim=0):
    """Consecutive slices of `t` along `dim`: of the sizes in the list `sizes`, which add up to the
    extent of that axis, or, given one size, pieces of that size, the last one shorter when the size
    does not divide the axis (an empty axis gives one empty piece).

    A [5, 2] tensor split by sizes [2, 3] along dim 0 gives a list of a [2, 2] and a [3, 2] tensor;
    split by 2 it gives [2, 2], [2, 2] and [1, 2] tensors.
    """
    if t.ndim == 0:
        raise ValueError("split: a 0-d tensor has no axis to split")
    dim = maybe_wrap_dim(dim, t.ndim)
    extent = t.shape[dim]
    if hasattr(type(sizes), "__index__") and getattr(sizes, "ndim", 0) == 0:  # one size, not an array of them
        size = _piece_size(sizes)
        if size <= 0:
            raise ValueError(f"split: the piece size must be positive, got {size}")
        sizes = [min(size, extent - start) for start in range(0, extent, size)] or [0]
    else:
        try:
            sizes = list(sizes)
        except TypeError:
            raise TypeError("split: sizes must be an integer (the piece size) or a list of integers (the piece sizes), "
                            f"got {type(sizes).__name__}") from None
        sizes = [_piece_size(s) for s in sizes]
        for s in sizes:
            if s < 0:
                raise ValueError(f"split: a piece size must not be negative, got {s}")
        if sum(sizes) != extent:
            raise ValueError(f"split: the piece sizes {sizes} add up to {sum(sizes)} but axis {dim} has size {extent}")
    out, start = [], 0
    for s in sizes:
        key = tuple([slice(None)] * dim + [slice(start, start + s)])
        out.append(t[key])
        start += s
    return out


def _piece_size(s):
    if isinstance(s, bool):
        raise TypeError("split: the piece size must be an integer, got bool")
    try:
        return operator.index(s)
    except TypeError:
        raise TypeError(f"split: the piece size must be an integer, got {type(s).__name__}") from None


def select(t, index):
    """The elements of `t` that the slice-string list `index` names.

    A [3, 4] tensor with index ["0:2", ":"] gives [2, 4].
    """
    return global_backend.select(t, index)


def select_1dim(t, dim, index):
    """The sub-tensor of `t` at `index` along axis `dim` (negative counts from the last), that axis
    removed; `t` is not changed.

    A [3, 4] tensor at index 2 of axis 1 gives [3].
    """
    dim = dim % t.ndim
    return t[(slice(None),) * dim + (int(index),)]


def index_select(t, dim, indice):
    """Entry j along `dim` of the result is entry `indice[j]` of `t`."""
    return global_backend.index_select(t, dim, indice)
