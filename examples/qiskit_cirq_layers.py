"""Trainable layers over Qiskit and Cirq circuits.

Both layers leave the circuit to the user: an object whose `run` evaluates the circuit for one input
row and returns a number or a 1-dimensional array (here the expectation <Z0 Z1>, computed exactly
from the state vector). The layer calls it once per row in the forward pass and differentiates the
weights by the parameter-shift rule (shift pi/2, divisor 2), which is exact for weights that each
drive one rotation once.

- `MarnockV2` (pytavlo.qnn.utils.marnock), Qiskit: `run(x=row, w=weights)` builds and evaluates the
  circuit. It also differentiates the input by the same rule; that gradient is exact only when each
  feature enters one rotation once (a feature re-uploaded into several gates gets a wrong input
  gradient).
- `Dunwhistle` (pytavlo.qnn.utils.dunwhistle), Cirq: the circuit's angles are sympy symbols, "x0",
  "x1", ... for the input features and any other names for the weights (bound in name order), and
  `run(resolver, x)` evaluates the circuit under the resolver the layer builds. The input gets no
  gradient (an input that requires one is refused).

The same two-qubit circuit is built in both, the two layers are checked to agree, and each is
trained a few steps with `Adam` to lower <Z0 Z1>.
"""
import cirq
import numpy as np
import sympy
from qiskit import QuantumCircuit
from qiskit.quantum_info import SparsePauliOp, Statevector

from pytavlo.dtype import kfloat64
from pytavlo.optim import Adam
from pytavlo.qnn.utils.dunwhistle import Dunwhistle
from pytavlo.qnn.utils.marnock import MarnockV2
from pytavlo.tensor import QTensor


class QiskitCircuit:
    def __init__(self):
        self.observable = SparsePauliOp("ZZ")

    def run(self, x, w):
        qc = QuantumCircuit(2)
        qc.ry(float(x[0]), 0)
        qc.ry(float(x[1]), 1)
        qc.cx(0, 1)
        qc.ry(float(w[0]), 0)
        qc.ry(float(w[1]), 1)
        return Statevector(qc).expectation_value(self.observable).real


class CirqCircuit:
    def __init__(self):
        q0, q1 = cirq.LineQubit.range(2)
        x0, x1, p1, p2 = sympy.symbols("x0 x1 p1 p2")
        self._circuit = cirq.Circuit(cirq.ry(x0)(q0), cirq.ry(x1)(q1), cirq.CNOT(q0, q1), cirq.ry(p1)(q0),
                                     cirq.ry(p2)(q1))
        self.qubits = [q0, q1]
        self.simulator = cirq.Simulator(dtype=np.complex128)
        self.observable = cirq.Z(q0) * cirq.Z(q1)

    def run(self, resolver, x):
        state = self.simulator.simulate(self._circuit, resolver).final_state_vector
        qubit_map = {q: i for i, q in enumerate(self.qubits)}
        return np.array([self.observable.expectation_from_state_vector(state, qubit_map).real])


def train(layer, x, steps=15, lr=0.2):
    optimizer = Adam(layer.parameters(), lr=lr)
    for _ in range(steps):
        optimizer.zero_grad()
        layer(x).sum().backward()
        optimizer.step()
    return layer(x).to_numpy()


def main():
    rows = np.array([[0.1, 0.4], [0.7, -0.2], [-0.5, 0.3]])
    qiskit_layer = MarnockV2(QiskitCircuit(), 2)
    cirq_layer = Dunwhistle(CirqCircuit(), 2)
    # both start from the same weights
    cirq_layer.m_para.copy_value_from(qiskit_layer.m_para)

    x = QTensor(rows, dtype=kfloat64, requires_grad=True)
    y = qiskit_layer(x)
    y.sum().backward()  # gradients reach the Qiskit layer's weights and its input
    agree = np.allclose(y.to_numpy().ravel(), cirq_layer(QTensor(rows, dtype=kfloat64)).to_numpy().ravel(),
                        atol=1e-6)
    print(f"Qiskit and Cirq layers agree: {agree}; input gradient of the Qiskit layer: shape {x.grad.shape}")
    after_qiskit = train(qiskit_layer, QTensor(rows, dtype=kfloat64))
    after_cirq = train(cirq_layer, QTensor(rows, dtype=kfloat64))
    print(f"<Z0 Z1> after training (Qiskit): {np.round(after_qiskit.ravel(), 4)}")
    print(f"<Z0 Z1> after training (Cirq):   {np.round(after_cirq.ravel(), 4)}")
    return agree, after_qiskit, after_cirq


if __name__ == "__main__":
    main()
