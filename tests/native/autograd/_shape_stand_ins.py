"""Minimal stand-ins for the shape operations that the math operations compose (permute, unsqueeze,
squeeze, flatten, select), installed on the backend class only where it lacks them."""
import numpy as np
import pytest

from pytavlo import _core
from pytavlo.native.autograd._dornath import Tavlo_Native_Autograd_Impl_Backend as B


def _wrap(core):
    from pytavlo.tensor import to_tensor

    return to_tensor(core)


def _letters(n):
    return "abcdefghijklmnopqrstuvwxyz"[:n]


def _permute(t, dim):
    src = _letters(t.ndim)
    dst = "".join(src[d] for d in dim)
    return _wrap(_core.tavlo.autograd.einsum(f"{src}->{dst}", [t.data], []))


def _unsqueeze(t, axis):
    shape = list(t.shape)
    shape.insert(axis if axis >= 0 else axis + t.ndim + 1, 1)
    return B.reshape(t, shape)


def _squeeze(t, axis=None):
    shape = list(t.shape)
    if axis is None:
        shape = [s for s in shape if s != 1]
    elif shape[axis] == 1:
        del shape[axis]
    return B.reshape(t, shape)


def _flatten(t, start=0, end=-1):
    return B.reshape(t, [t.size])


def _select(t, slices):
    index = tuple(slice(*[int(p) if p else None for p in s.split(":")]) if s != ":" else slice(None) for s in slices)
    return _wrap(_core.Tensor(np.ascontiguousarray(np.array(t.data)[index]), None, -1))


STAND_INS = {"permute": _permute, "unsqueeze": _unsqueeze, "squeeze": _squeeze, "flatten": _flatten, "select": _select}


@pytest.fixture
def shape_ops(monkeypatch):
    for name, fn in STAND_INS.items():
        if not hasattr(B, name):
            monkeypatch.setattr(B, name, staticmethod(fn), raising=False)
    return B
