"""Host conversions of the SDK circuit layers' data."""
import numpy as np
import pytest

from pytavlo import _core
from pytavlo.dtype import kbfloat16
from pytavlo.qnn.utils.utils import _to_numpy_maybe_b16, _validate_tavlo_grad, _validate_tavlo_input, \
    _validate_tavlo_weights
from pytavlo.tensor import QTensor

CoreTensor = _core.Tensor


@pytest.mark.parametrize("make", [lambda a: a, lambda a: CoreTensor(a), lambda a: QTensor(a), lambda a: a.tolist()])
def test_conversions_copy_and_shape(make):
    a = np.array([[1.0, 2.0], [3.0, 4.0]])
    x = make(a)
    w = _validate_tavlo_weights(x)
    w[0] = 99.0
    assert w.shape == (4,) and float(np.asarray(_to_numpy_maybe_b16(x)).reshape(-1)[0]) == 1.0
    assert _validate_tavlo_input(x).shape == (2, 2)
    assert _validate_tavlo_grad(x).shape == (2, 2)


def test_one_row_and_low_dimensional_gradients():
    assert _validate_tavlo_input(np.array([[1.0, 2.0, 3.0]])).shape == (3,)
    assert _validate_tavlo_grad(np.array(2.0)).shape == (1, 1)
    assert _validate_tavlo_grad(np.array([1.0, 2.0])).shape == (1, 2)
    assert _validate_tavlo_grad(np.zeros((2, 3, 1))).shape == (2, 3, 1)  # left for the shape check to refuse


def test_bfloat16_becomes_float32():
    t = QTensor(np.array([1.5, -2.0], dtype=np.float32), dtype=kbfloat16)
    a = _validate_tavlo_weights(t)
    assert a.dtype == np.float32 and a.tolist() == [1.5, -2.0]
