"""Small native circuit modules for the circuit-text layers.

Their gates go the way the machine's gate path takes them: applied through the default gate
application unless the machine is in record-only mode, and written as circuit text when the
machine saves it. Their output is the expectation of a Pauli-word dictionary, computed from the
simulated state, so the same module gives local values and gradients to compare with the text road.
"""
import numpy as np

from pytavlo import tensor
from pytavlo.dtype import kcomplex128, kfloat64
from pytavlo.nn import Module, Parameter
from pytavlo.qnn.vqc.common import tymbrel as tb
from pytavlo.qnn.vqc.common.utils import _default_apply_operation, create_op_haldenir, probs
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.utils.initializer import uniform


def gate(qm, name, mat, wires, params=None, dagger=False):
    if not qm.get_just_defined():
        qm.states = _default_apply_operation(None, name, mat, qm, wires, params, dagger, qm.states)
    if qm.save_ir and not qm.get_if_op_within_measure_proc():
        create_op_haldenir(qm.haldenir_str_list, name, wires, params, dagger)


def pauli_expval(qm, pauli_str_dict):
    """sum of c <word> over the dictionary, [batch, 1]; X and Y words rotate a copy of the state."""
    total = None
    for word, c in pauli_str_dict.items():
        state = qm.states
        wires = []
        for letter in word.split():
            w = int(letter[1:])
            if letter[0] == "X":
                state = _default_apply_operation(None, "hadamard", tb.double_mat_dict("hadamard"), qm, [w], None,
                                                 False, state)
            elif letter[0] == "Y":
                rot = tensor.QTensor(np.array([[np.pi / 2]]), dtype=kfloat64)
                state = _default_apply_operation(None, "rx", tb.rx_matrix, qm, [w], rot, False, state)
            wires.append(w)
        p = probs(state, qm.num_wires, wires)  # [B, 2^k], first wire most significant
        parity = np.array([(-1) ** bin(i).count("1") for i in range(2 ** len(wires))], dtype=np.float64)
        term = tensor.matmul(p, tensor.QTensor(parity.reshape(-1, 1), dtype=kfloat64)) * c
        total = term if total is None else total + term
    return total


class TwoQubit(Module):
    """RX(x0) RY(x1) on the two wires, a CNOT, then trainable RZ/RY/RX; one parameter of a single
    row and one of two rows, so every element of both counts as its own angle."""

    def __init__(self, obs, measure=True, n_wires=2):
        super().__init__()
        self.qm = Corvane(n_wires, dtype=kcomplex128, save_ir=True)
        self.w = Parameter((1, 3), initializer=uniform, dtype=kfloat64)
        self.v = Parameter((2, 1), initializer=uniform, dtype=kfloat64)
        self.obs = obs
        self.measure = measure

    def forward(self, x):
        qm = self.qm
        qm.reset_states(x.shape[0])
        gate(qm, "rx", tb.rx_matrix, [0], x[:, 0:1])
        gate(qm, "ry", tb.ry_matrix, [1], x[:, 1:2])
        gate(qm, "cnot", tb.double_mat_dict("cnot"), [0, 1])
        gate(qm, "rz", tb.rz_matrix, [1], self.w[:, 0:1])
        gate(qm, "ry", tb.ry_matrix, [0], self.w[:, 1:2])
        gate(qm, "rx", tb.rx_matrix, [1], self.w[:, 2:3])
        gate(qm, "cnot", tb.double_mat_dict("cnot"), [1, 0])
        gate(qm, "ry", tb.ry_matrix, [1], self.v[0:1, :])
        gate(qm, "rx", tb.rx_matrix, [0], self.v[1:2, :], dagger=True)
        if self.measure:
            return pauli_expval(qm, self.obs)
        return x
