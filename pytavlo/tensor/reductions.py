"""Reductions over axes."""
from pytavlo.backends import global_backend  # rebound by set_backend

__all__ = ["mean", "sums", "sum", "var"]


def mean(t, axis=None, keepdims=False):
    """The mean over `axis` (every element when None), keeping reduced axes with `keepdims`.

    A [2, 3] tensor gives a 0-D tensor for `axis=None`, [2] for `axis=1` and [2, 1] for `axis=1,
    keepdims=True`.
    """
    return global_backend.mean(t, axis, keepdims)


def sums(t, dim=None, keepdim=False):
    """The sum over `dim` (every element when None), keeping reduced axes with `keepdim`.

    A [2, 3] tensor gives a 0-D tensor for `dim=None`, [3] for `dim=0` and [1, 3] for `dim=0,
    keepdim=True`.
    """
    return global_backend.sums(t, dim, keepdim)


sum = sums  # noqa: A001 - the tensor module's name for the sum over axes


def var(t, axis=None, keepdims=False, unbiased=True):
    """The variance over `axis` (every element when None): divided by the element count less one, or
    by the element count when `unbiased` is false."""
    return global_backend.var(t, axis, keepdims, unbiased)
