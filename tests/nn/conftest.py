import numpy as np
import pytest

from pytavlo.nn.parameter import Parameter
from pytavlo.tensor import QTensor


def tensor(values, **kw):
    return QTensor(np.asarray(values, dtype=np.float32), **kw)


def param(values):
    p = Parameter(list(np.shape(values)))
    p.init_from_tensor(tensor(values))
    return p


@pytest.fixture
def make_param():
    return param


@pytest.fixture
def make_tensor():
    return tensor
