"""Shape and indexing: reshapes, axis moves, flips and rolls, joins and splits, padding, and the
selection of entries by index."""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.tensor.tensor import to_tensor

__all__ = ["reshape", "squeeze", "unsqueeze", "permute", "transpose", "broadcast_to", "flip", "roll", "tile", "pad2d",
           "concatenate", "cat", "stack", "split", "select", "select_1dim", "index_select"]


def reshape(t, shape):
    """`t` with the new `shape` (a tuple or list of ints, one of them may be -1 to be inferred),
    its elements in row-major order; same dtype. Raises ValueError when the sizes do not match.
    """
    return global_backend.reshape(t, shape)


def squeeze(t, axis=None):
    """`t` without the size-1 dimensions `axis` (all of them when None)."""
    return global_backend.squeeze(t, axis)


def unsqueeze(t, dim):
    """`t` with a new axis of length 1 at `dim`."""
    return global_backend.unsqueeze(t, dim)


def permute(t, dim):
    """`t` with its axes in the order `dim`."""
    return global_backend.transpose(t, list(dim))


def transpose(t):
    """`t` with its axes in reverse order: a matrix transposed, a vector or a scalar as it is."""
    if t.ndim < 2:
        return t
    return global_backend.transpose(t, list(range(t.ndim))[::-1])


def broadcast_to(t, shape):
    """`t` expanded to `shape` by the broadcasting rules (size-1 axes repeated, new axes added in
    front), same dtype. Raises ValueError when an axis of `t` is neither 1 nor the target size.
    """
    return global_backend.broadcast_to(t, shape)


def flip(t, flip_dims):
    """`t` reversed along each axis of `flip_dims`."""
    return global_backend.flip(t, list(flip_dims))


def roll(t, shifts, dims):
    """`t` rolled by `shifts` positions along `dims`, with wrap-around."""
    return global_backend.roll(t, shifts, dims)


def tile(t, reps):
    """`t` repeated `reps[i]` times along each axis i (missing leading axes count as 1), same dtype:
    shape [2] tiled by (2, 2) gives shape [2, 4].
    """
    return to_tensor(global_backend.tile(t, reps))  # the torch backend hands out a torch tensor


def pad2d(t, padding, value=0):
    """`t` padded in its last two dims by (left, right, top, bottom)."""
    return global_backend.pad(t, list(padding), value)


def concatenate(args, axis=0):
    """The tensors of `args` joined along the existing axis `axis`, in order."""
    return global_backend.concatenate(list(args), axis)


def cat(tensors, dim=0):
    """`tensors` joined along the existing axis `dim`."""
    return global_backend.cat(list(tensors), dim)


def stack(tensors, dim=0):
    """`tensors` joined along a new axis placed at `dim` of the result."""
    return global_backend.stack(list(tensors), dim)


def split(t, sizes, dim=0):
    """Consecutive slices of `t` along `dim` of the given sizes."""
    out, start = [], 0
    nd = t.ndim
    dim = dim % nd
    for s in sizes:
        key = tuple([slice(None)] * dim + [slice(start, start + s)])
        out.append(t[key])
        start += s
    return out


def select(t, index):
    """The elements of `t` that the slice-string list `index` names."""
    return global_backend.select(t, index)


def select_1dim(t, dim, index):
    """The sub-tensor of `t` at `index` along axis `dim` (negative counts from the last), that axis
    removed; `t` is not changed."""
    dim = dim % t.ndim
    return t[(slice(None),) * dim + (int(index),)]


def index_select(t, dim, indice):
    """Entry j along `dim` of the result is entry `indice[j]` of `t`."""
    return global_backend.index_select(t, dim, indice)
