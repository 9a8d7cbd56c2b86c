"""Reductions and the functions a batch-statistics layer takes from the tensor module, against NumPy."""
import numpy as np
import pytest

import pytavlo.tensor as T
from pytavlo.dtype import kcomplex64, kfloat32, kfloat64
from pytavlo.tensor import QTensor
from pytavlo.tensor import tensor as tmod

X = np.random.default_rng(3).normal(size=(4, 3, 5))


@pytest.mark.parametrize("module", [T, tmod], ids=["package", "tensor"])
@pytest.mark.parametrize("axes", [None, [0, 2], 1])
def test_var_and_sum_over_given_axes(module, axes):
    x = QTensor(X)
    ax = None if axes is None else tuple(axes) if isinstance(axes, list) else axes
    np.testing.assert_allclose(module.var(x, axes, unbiased=False).to_numpy(), np.var(X, axis=ax), atol=1e-12)
    np.testing.assert_allclose(module.var(x, axes).to_numpy(), np.var(X, axis=ax, ddof=1), atol=1e-12)
    np.testing.assert_allclose(module.sum(x, axes).to_numpy(), np.sum(X, axis=ax), atol=1e-12)
    kept = module.var(x, axes, True, False).to_numpy()
    np.testing.assert_allclose(kept, np.var(X, axis=ax, keepdims=True), atol=1e-12)
    assert module.sum is module.sums


@pytest.mark.parametrize("module", [T, tmod], ids=["package", "tensor"])
def test_rsqrt_and_empty_like(module):
    v = np.abs(X) + 0.1
    np.testing.assert_allclose(module.rsqrt(QTensor(v)).to_numpy(), 1 / np.sqrt(v), rtol=1e-12)
    x = QTensor(X.astype(np.float32), requires_grad=True)
    e = module.empty_like(x)
    assert (e.shape, e.dtype, e.device, e.requires_grad) == (x.shape, kfloat32, x.device, False)
    assert e.data.is_contiguous() and e.data is not x.data
    other = module.empty_like(x, dtype=kcomplex64)
    assert (other.shape, other.dtype) == (x.shape, kcomplex64)
    assert module.empty_like(QTensor(np.zeros((0, 3)))).shape == [0, 3]
    np.testing.assert_array_equal(x.to_numpy(), X.astype(np.float32))  # the argument is not changed
    assert module.empty_like(QTensor(X), dtype=kfloat64).dtype == kfloat64
