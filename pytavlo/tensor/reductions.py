"""Reductions over axes."""
from pytavlo.backends import global_backend  # rebound by set_backend

__all__ = ["mean", "sums", "sum", "var"]


def mean(t, axis=None, keepdims=False):
    """The mean over `axis` (every element when None), keeping reduced axes with `keepdims`."""
    return global_backend.mean(t, axis, keepdims)


def sums(t, dim=None, keepdim=False):
    """The sum over `dim` (every element when None), keeping reduced axes with `keepdim`."""
    return global_backend.sums(t, dim, keepdim)


sum = sums  # noqa: A001 - the tensor module's name for the sum over axes


def var(t, axis=None, keepdims=False, unbiased=True):
    """The variance over `axis` (every element when None): divided by the element count less one, or
    by the element count when `unbiased` is false."""
    return global_backend.var(t, axis, keepdims, unbiased)
