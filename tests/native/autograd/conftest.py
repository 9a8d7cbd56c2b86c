"""Stand-ins for tensor-core backend operations that the indexing code calls (`arange`,
`copy_to_device`), installed only while the backend does not provide them yet, and the spy on the
backend's calls into the core."""
import numpy as np
import pytest

from pytavlo import _core
from pytavlo.native.autograd import _dornath
from pytavlo.native.autograd._dornath import Tavlo_Native_Autograd_Impl_Backend as B
from tests.native.autograd.spy import CoreSpy, patch_backend_global


def _arange(start, end=None, step=1, device=0, dtype=None, requires_grad=False):
    from pytavlo.tensor import QTensor

    return QTensor(np.arange(start, end, step), device=device, dtype=dtype)


def _copy_to_device(self, device):
    from pytavlo.tensor import to_tensor

    return to_tensor(_core.tavlo.autograd.clone(self.data, 0))


@pytest.fixture(autouse=True, scope="session")
def _tensor_core_stand_ins():
    added = []
    for name, fn in (("arange", _arange), ("copy_to_device", _copy_to_device)):
        if not hasattr(B, name):
            setattr(B, name, staticmethod(fn))
            added.append(name)
    yield
    for name in added:
        delattr(B, name)


@pytest.fixture
def core_spy(monkeypatch):
    spy = CoreSpy(_dornath.tavlo_ad)
    patch_backend_global(monkeypatch, "tavlo_ad", spy)
    return spy
