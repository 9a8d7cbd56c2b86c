"""Elementwise functions of the tensor package."""
import numpy as np

import pytavlo.tensor as T
from pytavlo.tensor import QTensor


def test_reciprocal_is_elementwise_one_over():
    np.testing.assert_allclose(T.reciprocal(QTensor([4.0, -0.5, 3.0])).to_numpy(), [0.25, -2.0, 1 / 3], rtol=1e-6)
