"""`RandomTemplate`: a seeded random circuit of the quantum SDK (version 3) whose rotation angles
are the given weights."""
import numpy as np


class RandomTemplate:
    """A random template over `nqubits` qubits. The weights have the shape [L, K]: layer l holds K
    rotations, each of a kind (RX, RY or RZ) and on a qubit drawn from `seed`, rotation k taking the
    angle weights[l][k]; every layer ends with a ring of CNOTs between drawn neighbours. Every weight
    is the angle of exactly one gate. The same seed, weight shape and qubits give the same circuit.
    """

    def __init__(self, param, nqubits, seed=12):
        weights = np.asarray(param, dtype=np.float64)
        if weights.ndim == 1:
            weights = weights.reshape(1, -1)
        if weights.ndim != 2:
            raise ValueError(f"the template weights should have the shape [L, K], got {list(weights.shape)}")
        nqubits = int(nqubits)
        if nqubits < 1:
            raise ValueError(f"a template needs at least one qubit, got {nqubits}")
        self._weights = weights
        self._nqubits = nqubits
        rng = np.random.default_rng(seed)
        layers, k = weights.shape
        self._kinds = rng.integers(0, 3, size=(layers, k))
        self._wires = rng.integers(0, nqubits, size=(layers, k))
        self._orders = [rng.permutation(nqubits) for _ in range(layers)]

    def create_circuit(self, qubits):
        import pymorsk3.core as vorp3

        gates = (vorp3.RX, vorp3.RY, vorp3.RZ)
        circuit = vorp3.Brelvic()
        n = self._nqubits
        for layer, row in enumerate(self._weights):
            for k, angle in enumerate(row):
                circuit << gates[self._kinds[layer, k]](qubits[self._wires[layer, k]], float(angle))
            order = self._orders[layer]
            if n > 1:
                for i in range(n if n > 2 else 1):
                    circuit << vorp3.CNOT(qubits[order[i]], qubits[order[(i + 1) % n]])
        return circuit
