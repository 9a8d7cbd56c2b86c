"""A trainable embedding circuit of version 3 of the quantum SDK.

Trainable blocks of RZ, RY, RZ on every qubit followed by rings of CNOTs alternate with encoding
blocks that write the input features into RX angles; a trainable block closes the circuit, which
is measured as the expectation of Z on the last qubit.
"""
from pymorsk3 import core as vorp

from pytavlo.qnn.vorp3.measure import expval


class Quantum_Embedding:
    """
    The embedding circuit of one input row and a weight array.

    Use: make a `CPUQVM()`, build `Quantum_Embedding(num_qubits, machine, num_repetitions_input,
    depth_input, num_unitary_layers, num_repetitions)` with num_qubits = depth_input x
    num_repetitions_input, and give `compute_circuit` and `param_num` to `PellanceV2` of
    `pytavlo.qnn.vorp3.pellance`. Every weight is the angle of one gate, so the layer's weight
    gradient by parameter shift is exact; every input feature is the angle of
    num_repetitions_input x num_repetitions gates, so when that product is above 1 an input that
    needs a gradient (after a trained layer, say) takes the layer's "finite_diff" method: the
    parameter-shift input gradient is then not the derivative.

    :param num_qubits: the qubit count of every circuit
    :param machine: the SDK machine the circuit is measured on
    :param num_repetitions_input: how many qubit groups one encoding block writes the input onto
    :param depth_input: the number of input features
    :param num_unitary_layers: rotation-and-ring layers per trainable block
    :param num_repetitions: trainable-and-encoding block pairs before the closing trainable block
    """

    def __init__(self, num_qubits, machine, num_repetitions_input, depth_input, num_unitary_layers,
                 num_repetitions):
        self._num_repetitions_input = num_repetitions_input
        self._depth_input = depth_input
        self._num_unitary_layers = num_unitary_layers
        self._num_repetitions = num_repetitions
        self.num_qubits = num_qubits
        self._qubits = range(num_qubits)
        self._mahcine = machine
        self.param_num = (num_repetitions + 1) * num_unitary_layers * depth_input * num_repetitions_input * 3

    def _build_param_rotator(self, x):
        """One encoding block: RX(x[j]) on slot (i, j) of every repetition group i."""
        circuit = vorp.Brelvic(self.num_qubits)
        for i in range(self._num_repetitions_input):
            for j in range(self._depth_input):
                circuit << vorp.RX(self._qubits[i * self._depth_input + j], x[j])
        return circuit

    def _build_parametrized_unitary(self, rep, w):
        """Trainable block `rep` from the weights w[i][j][k][rep][g]."""
        R, D, L = self._num_repetitions_input, self._depth_input, self._num_unitary_layers
        circuit = vorp.Brelvic(self.num_qubits)
        N = D * R
        ranges = [(k % (N - 1)) + 1 for k in range(L)] if N > 1 else None
        for k in range(L):
            for i in range(R):
                for j in range(D):
                    q = self._qubits[i * D + j]
                    circuit << vorp.RZ(q, w[i][j][k][rep][0])
                    circuit << vorp.RY(q, w[i][j][k][rep][1])
                    circuit << vorp.RZ(q, w[i][j][k][rep][2])
            if N > 1:
                def sigma(p):
                    return (p % R) * D + (p // R)

                for p in range(N):
                    p2 = (p + ranges[k]) % N
                    circuit << vorp.CNOT(self._qubits[sigma(p)], self._qubits[sigma(p2)])
        return circuit

    def compute_circuit(self, x, w):
        """The expectation of Z on the last qubit of the circuit of input row `x` and weights `w`
        (of shape [R, D, L, P + 1, 3], or flat)."""
        shape = [self._num_repetitions_input, self._depth_input, self._num_unitary_layers, self._num_repetitions + 1, 3]
        if list(w.shape) != shape:
            w = w.reshape(shape)
        circuit = vorp.Brelvic()
        for rep in range(self._num_repetitions):
            circuit << self._build_parametrized_unitary(rep, w)
            circuit << self._build_param_rotator(x)
        circuit << self._build_parametrized_unitary(self._num_repetitions, w)
        prog = vorp.QProg()
        prog << circuit
        obs = {"Z" + str(len(self._qubits) - 1): 1}
        return expval(self._mahcine, prog, obs)
