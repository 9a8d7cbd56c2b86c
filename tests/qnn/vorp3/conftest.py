"""Helpers of the circuit-text tests: a native module run with its gradients, inputs, the flag that
sends a submission to the fake cloud, and a fixture that quiets the layers' user warnings."""
import warnings

import numpy as np
import pytest

from pytavlo.dtype import kfloat64
from pytavlo.tensor import QTensor

FAKE = {"test_cirro_fake": True}  # submit keyword: the SDK answers from its local simulator
WEIGHTS = np.array([1.0, 2.0, -0.5])


def as_input(rows, grad=True):
    """The rows as a float64 input, requiring gradients unless `grad` is false."""
    x = QTensor(np.array(rows, dtype=np.float64), dtype=kfloat64)
    if grad:
        x.requires_grad = True
    return x


def run_with_grads(fn, model, rows):
    """Values, the input gradient and the gradients of the model's parameters (in their order) of
    sum_i weight_i * y_i, where y = fn(input of `rows`)."""
    x = as_input(rows)
    params = list(model.parameters())
    for p in params:
        p.grad = None
    y = fn(x)
    n = len(rows)
    (y * QTensor(WEIGHTS[:n].reshape(n, 1), dtype=kfloat64)).sum().backward()
    return [y.to_numpy(), x.grad.to_numpy()] + [p.grad.to_numpy() for p in params]


@pytest.fixture
def quiet_user_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        yield
