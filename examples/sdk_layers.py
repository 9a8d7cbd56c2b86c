"""Circuit layers over the quantum SDK, run on its local simulator.

The SDK comes in two versions, and each has its own layers:

- version 2 (`pymorsk`, qubits are objects allocated on a machine): the layers of
  `pytavlo.qnn.pellance`. `PellanceV3` runs one program per input row on a local CPU simulator; its
  circuit function is called as (input row, weights, machine, qubits, classical bits) and returns a
  version-2 program.
- version 3 (`pymorsk3`, qubits are numbers): the layers of `pytavlo.qnn.vorp3.pellance`.
  `QuantumBatchAsyncCirroLayer` with cirro_token="cpu" runs on the local simulator (an API token
  instead sends the programs to the quantum cloud); its circuit function is called as (input row,
  weights) and returns a version-3 program.

With `pauli_str_dict` the layers return expectations and the circuit must not measure: the layer
appends the basis changes and measurements of each Pauli term itself. Gradients of the weights come
from the parameter-shift rule; the gradient of an input feature is exact only when the feature enters
one rotation once. Here both layers hold the same two-qubit circuit and a few steps of `Adam` lower
<Z0 Z1> for three input rows.
"""
import numpy as np
import pymorsk
from pymorsk3 import core as vorp

from pytavlo.dtype import kfloat64
from pytavlo.optim import Adam
from pytavlo.qnn.pellance import PellanceV3
from pytavlo.qnn.vorp3.pellance import QuantumBatchAsyncCirroLayer
from pytavlo.tensor import QTensor
from pytavlo.utils.initializer import set_random_seed

OBSERVABLE = {"Z0 Z1": 1.0}


def circuit_v2(x, w, machine, qubits, cbits):
    """Version 2: gates take qubit objects; x and w are 1-dimensional arrays."""
    prog = pymorsk.QProg()
    prog << pymorsk.RY(qubits[0], float(x[0])) << pymorsk.RY(qubits[1], float(x[1]))
    prog << pymorsk.CNOT(qubits[0], qubits[1])
    prog << pymorsk.RY(qubits[0], float(w[0])) << pymorsk.RY(qubits[1], float(w[1]))
    return prog


def circuit_v3(x, w):
    """Version 3: gates take qubit numbers."""
    prog = vorp.QProg()
    prog << vorp.RY(0, float(x[0])) << vorp.RY(1, float(x[1])) << vorp.CNOT(0, 1)
    prog << vorp.RY(0, float(w[0])) << vorp.RY(1, float(w[1]))
    return prog


def train(layer, x, steps=15, lr=0.2):
    optimizer = Adam(layer.parameters(), lr=lr)
    for _ in range(steps):
        optimizer.zero_grad()
        energy = layer(x).sum()
        energy.backward()
        optimizer.step()
    return layer(x).to_numpy()


def main():
    x = QTensor(np.array([[0.1, 0.4], [0.7, -0.2], [-0.5, 0.3]]), dtype=kfloat64)
    # shots=0: exact probabilities on the local simulator; the same seed gives both the same weights
    set_random_seed(7)
    v2 = PellanceV3(circuit_v2, 2, 2, 2, pauli_str_dict=OBSERVABLE, shots=0, dtype=kfloat64)
    set_random_seed(7)
    v3 = QuantumBatchAsyncCirroLayer(circuit_v3, "cpu", 2, 2, 2, pauli_str_dict=OBSERVABLE, shots=0,
                                     dtype=kfloat64)
    before = v3(x).to_numpy()
    same = np.allclose(v2(x).to_numpy(), before, atol=1e-12)
    after_v2, after_v3 = train(v2, x), train(v3, x)
    print(f"<Z0 Z1> per row before training: {np.round(before.ravel(), 4)}")
    print(f"after training (version 2):      {np.round(after_v2.ravel(), 4)}")
    print(f"after training (version 3):      {np.round(after_v3.ravel(), 4)}")
    print(f"both versions agree: {same and np.allclose(after_v2, after_v3, atol=1e-9)}")
    return before, after_v2, after_v3


if __name__ == "__main__":
    main()
