"""The layers over the SDK that bring their own gradients, on an input of integers: their outputs are
real numbers, in the weights' type, and not cut to integers."""
import numpy as np
import pytest

from pytavlo.qnn.pqc import PQCLayer
from pytavlo.qnn.qae import QAElayer
from pytavlo.qnn.qdrl import vmodel
from pytavlo.tensor import QTensor
from tests.qnn.sdk_layer_cases import set_weights

CASES = {  # layer, integer input
    "reuploading": (lambda: vmodel(None), [[1, 2, 0], [0, 1, 1]]),
    "autoencoder": (lambda: QAElayer(1, 3), [[0, 1, 2], [1, 1, 0]]),
    "pqc": (lambda: PQCLayer("cpu", 4, 1, "X0 Z3"), [[1, 0, 2, 0, 1, 1, 0]]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_integer_input_gives_the_outputs_of_its_float_values(case):
    make, rows = CASES[case]
    np.random.seed(1)
    layer = make()
    weights = next(iter(layer.parameters()))
    set_weights(weights, np.random.default_rng(2).uniform(-2, 2, weights.shape))
    x = np.array(rows, dtype=np.int64)
    got = layer(QTensor(x))
    assert got.dtype == weights.dtype
    outputs = []
    for values in (x, x.astype(weights.to_numpy().dtype)):
        layer.machine.set_random_seed(3)  # the autoencoder's output is a shot estimate: the same shots for both
        outputs.append(layer(QTensor(values)).to_numpy())
    got, want = outputs
    assert np.abs(want).max() > 0.05
    np.testing.assert_allclose(got, want, atol=1e-6)
