"""Axis and slice helpers of the native backend."""


def maybe_wrap_dim(dim, n):
    """Maps an axis (or a list/tuple of axes) into 0..n-1; a negative axis a stands for a + n."""
    if isinstance(dim, (list, tuple)):
        return type(dim)(maybe_wrap_dim(d, n) for d in dim)
    if isinstance(dim, bool):  # an int to Python, but never meant as an axis
        raise TypeError("an axis must be an integer, got bool")
    if not isinstance(dim, int):
        try:
            dim = int(dim.__index__())
        except AttributeError:
            raise TypeError(f"an axis must be an integer, got {type(dim).__name__}") from None
    lo, hi = -max(n, 1), max(n, 1) - 1
    if dim < lo or dim > hi:
        raise IndexError(f"Dimension out of range (expected to be in range of [{lo}, {hi}], but got {dim})")
    return dim + n if dim < 0 else dim


def _parse_slice_string(t, dim, s):
    """The range text "start:stop:step" of the slice `s` on dimension `dim` of `t`.

    The fields are resolved against the dimension's size as Python resolves a slice; a stop before
    position 0 (a reversed range that runs to the front) is written as an empty field, and an empty
    range as "0:0:1", so that the text reads back as the same positions.
    """
    size = t.shape[dim]
    start, stop, step = s.indices(size)
    if len(range(start, stop, step)) == 0:
        return "0:0:1"
    return str(start) + ":" + ("" if stop < 0 else str(stop)) + ":" + str(step)
