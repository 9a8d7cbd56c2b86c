"""The layers over the SDK that bring their own gradients, on an input of integers: their outputs are
real numbers, in the weights' type (the default float type for a layer without weights), and not cut
to integers."""
import numpy as np
import pytest

from pytavlo.dtype import get_default_dtype
from pytavlo.qnn.ballendry.ballendry import Ballendry
from pytavlo.qnn.pqc import PQCLayer
from pytavlo.qnn.qcnn import Quanvolution
from pytavlo.qnn.qae import QAElayer
from pytavlo.qnn.qdrl import vmodel
from pytavlo.tensor import QTensor
from tests.qnn.sdk_layer_cases import set_weights

CASES = {  # layer, integer input
    "reuploading": (lambda: vmodel(None), [[1, 2, 0], [0, 1, 1]]),
    "autoencoder": (lambda: QAElayer(1, 3), [[0, 1, 2], [1, 1, 0]]),
    "pqc": (lambda: PQCLayer("cpu", 4, 1, "X0 Z3"), [[1, 0, 2, 0, 1, 1, 0]]),
    "quanvolution": (lambda: Quanvolution([2, 2], (2, 2)), [[[[1, 0, 2], [0, 1, 1], [2, 1, 0]]]]),
    "linear-no-weights": (lambda: Ballendry(3, 2), [[1, 0, 2], [0, 3, 1]]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_integer_input_gives_the_outputs_of_its_float_values(case):
    make, rows = CASES[case]
    np.random.seed(1)
    layer = make()
    weights = next(iter(layer.parameters()), None)
    if weights is not None:
        set_weights(weights, np.random.default_rng(2).uniform(-2, 2, weights.shape))
    dtype = get_default_dtype() if weights is None else weights.dtype
    machine = layer.m_machine if hasattr(layer, "m_machine") else layer.machine
    x = np.array(rows, dtype=np.int64)
    outputs = []
    for values in (QTensor(x), QTensor(x).astype(dtype)):
        machine.set_random_seed(3)  # the autoencoder's output is a shot estimate: the same shots for both
        outputs.append(layer(values))
    got, want = outputs
    assert got.dtype == dtype and np.abs(want.to_numpy()).max() > 0.05
    np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), atol=1e-6)
