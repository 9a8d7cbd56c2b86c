"""The layers over the SDK that bring their own gradients, on an input of integers: their outputs and
their weights' gradients are those of the same values given as floats, the outputs in the weights'
type (the default float type for a layer without weights), not cut to integers."""
import warnings

import numpy as np
import pymorsk3.core as vorp
import pytest

from pytavlo.dtype import get_default_dtype, kfloat64
from pytavlo.qnn.ballendry.ballendry import Ballendry
from pytavlo.qnn.pqc import PQCLayer
from pytavlo.qnn.qae import QAElayer
from pytavlo.qnn.qcnn import Quanvolution
from pytavlo.qnn.qdrl import vmodel
from pytavlo.qnn.vorp3.pellance import QuantumBatchAsyncCirroLayer
from pytavlo.tensor import QTensor
from tests.qnn.sdk_layer_cases import set_weights


def _measured(x, w):
    prog = vorp.QProg()
    prog << vorp.RY(0, float(x[0])) << vorp.RX(0, float(w[0])) << vorp.RY(1, float(x[1])) << vorp.CNOT(0, 1)
    return prog << vorp.RY(1, float(w[1])) << vorp.measure(1, 1)


CASES = {  # layer, integer input
    "reuploading": (lambda: vmodel(None), [[1, 2, 0], [0, 1, 1]]),
    "autoencoder": (lambda: QAElayer(1, 3), [[0, 1, 2], [1, 1, 0]]),
    "pqc": (lambda: PQCLayer("cpu", 4, 1, "X0 Z3"), [[1, 0, 2, 0, 1, 1, 0]]),
    "quanvolution": (lambda: Quanvolution([2, 2], (2, 2)), [[[[1, 0, 2], [0, 1, 1], [2, 1, 0]]]]),
    "linear-no-weights": (lambda: Ballendry(3, 2), [[1, 0, 2], [0, 3, 1]]),
    "batch-cpu": (lambda: QuantumBatchAsyncCirroLayer(_measured, "cpu", 2, 2, 2, dtype=kfloat64), [[1, 2], [0, 1]]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_integer_input_gives_the_results_of_its_float_values(case):
    make, rows = CASES[case]
    np.random.seed(1)
    layer = make()
    weights = next(iter(layer.parameters()), None)
    if weights is not None:
        set_weights(weights, np.random.default_rng(2).uniform(-2, 2, weights.shape))
    dtype = get_default_dtype() if weights is None else weights.dtype
    machine = layer.m_machine if hasattr(layer, "m_machine") else layer.machine
    x = np.array(rows, dtype=np.int64)
    outputs, grads = [], []
    for values in (QTensor(x), QTensor(x).astype(dtype)):
        machine.set_random_seed(3)  # the autoencoder's output is a shot estimate: the same shots for both
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the local batch run's note on exact probabilities
            out = layer(values)
            if weights is not None:
                weights.grad = None
                upstream = np.linspace(1.0, -0.5, int(np.prod(out.shape))).reshape(out.shape)
                out.backward(QTensor(upstream, dtype=out.dtype))
                grads.append(weights.grad.to_numpy())
        outputs.append(out)
    got, want = outputs
    assert got.dtype == dtype and np.abs(want.to_numpy()).max() > 0.05
    np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), atol=1e-6)
    if grads:
        assert np.abs(grads[1]).max() > 1e-3
        np.testing.assert_allclose(grads[0], grads[1], atol=1e-6)
