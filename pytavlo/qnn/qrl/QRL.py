"""`QRLModel`: a variational quantum model for deep reinforcement learning."""
import numpy as np

from pytavlo.tensor import tensor
from pytavlo.nn import Module, Parameter
from pytavlo.qnn.vqc import Corvane, Orvalith, rx, rz

from .circuit import encoder, layer_circuit


class QRLModel(Module):
    """Quantum Deep Reinforcement Learning Model using a variational quantum circuit.

    Every sample is written into the computational basis of the qubits (the wires `encoder` names
    are flipped to |1> by RX(pi) then RZ(pi)), the `n_layers` layers of `layer_circuit` act on it
    and the Pauli-Z expectation of every qubit is read out: [batch, ...] in, [batch, num_qubits]
    out, one row per sample, each sample simulated alone.
    """

    def __init__(self, num_qubits, n_layers=2):
        """:param num_qubits: the number of qubits, which is also the number of outputs per sample.
        :param n_layers: the number of variational layers."""
        super().__init__()
        self.num_qubits = num_qubits
        self.qm = Corvane(num_qubits)
        self.weights = Parameter((n_layers, num_qubits, 3))
        pauli_str_list = [{"Z" + str(position): 1.0} for position in range(self.num_qubits)]
        self.ma = Orvalith(obs=pauli_str_list)

    def forward(self, x):
        qubits = list(range(self.num_qubits))
        all_ma = []
        for i in range(x.shape[0]):
            self.qm.reset_states(1)
            sample = x[i]
            if sample.size not in (0, 1, self.num_qubits):
                # a 0/1 vector of another width would set some other state, or fail on a missing wire
                raise ValueError("QRLModel: a sample is one state number or a 0/1 vector of one entry per qubit ("
                                 + str(self.num_qubits) + "), got " + str(sample.size) + " entries")
            if sample.size > 0:
                for wire in encoder(sample):
                    rx(self.qm, qubits[wire], np.pi)
                    rz(self.qm, qubits[wire], np.pi)
            for w in range(self.weights.shape[0]):
                layer_circuit(self.qm, qubits, self.weights[w])
            all_ma.append(self.ma(self.qm))
        return tensor.cat(all_ma)
