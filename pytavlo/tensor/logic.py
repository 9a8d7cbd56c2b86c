"""Comparison and selection by condition."""
import numpy as np

from pytavlo.backends import global_backend  # rebound by set_backend

__all__ = ["where", "allclose"]


def where(condition, t1, t2):
    """The entries of `t1` where `condition` holds and of `t2` elsewhere.

    `condition` (a boolean tensor), `t1` and `t2` broadcast to one shape, which the result has.
    """
    return global_backend.where(condition, t1, t2)


def allclose(t1, t2, rtol=1e-5, atol=1e-8, equal_nan=False):
    """Whether |t1 - t2| <= atol + rtol * |t2| holds everywhere (with broadcasting); a plain bool."""
    return bool(np.allclose(np.asarray(t1.to_numpy()), np.asarray(t2.to_numpy()), rtol=rtol, atol=atol,
                            equal_nan=equal_nan))
