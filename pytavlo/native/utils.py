"""Axis and slice helpers of the native backend."""


def maybe_wrap_dim(dim, n):
    """Maps an axis (or a list/tuple of axes) into 0..n-1; a negative axis a stands for a + n."""
    if isinstance(dim, (list, tuple)):
        return type(dim)(maybe_wrap_dim(d, n) for d in dim)
    if isinstance(dim, bool) or not isinstance(dim, int):
        try:
            dim = int(dim.__index__())
        except AttributeError:
            raise TypeError(f"an axis must be an integer, got {type(dim).__name__}") from None
    lo, hi = -max(n, 1), max(n, 1) - 1
    if dim < lo or dim > hi:
        raise IndexError(f"Dimension out of range (expected to be in range of [{lo}, {hi}], but got {dim})")
    return dim + n if dim < 0 else dim
