"""Reductions over axes."""
from pytavlo.backends import global_backend  # rebound by set_backend

__all__ = ["mean", "sums"]


def mean(t, axis=None, keepdims=False):
    """The mean over `axis` (every element when None), keeping reduced axes with `keepdims`."""
    return global_backend.mean(t, axis, keepdims)


def sums(t, dim=None, keepdim=False):
    """The sum over `dim` (every element when None), keeping reduced axes with `keepdim`."""
    return global_backend.sums(t, dim, keepdim)
