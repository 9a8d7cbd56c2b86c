"""The circuit pieces of `QRLModel`: the basis encoding of a sample and one variational layer."""
import numpy as np

from pytavlo.qnn.vqc import cnot, rx, ry, rz


def encoder(x):
    """The wires to set to |1> for the sample `x`, as positions for the model's encoding.

    A sample of one element is a state number s >= 0 written in binary over the wires, wire 0
    the most significant bit: bit k of s gives position -(k + 1), counted from the last wire, so
    the positions fit any register at least as wide as s needs. A longer sample is a 0/1 vector,
    one entry per wire: entry i above 0.5 gives wire i.
    """
    values = np.asarray(x.to_numpy() if hasattr(x, "to_numpy") else x, dtype=np.float64).reshape(-1)
    if values.size == 1:
        state = float(values[0])
        if not np.isfinite(state) or state < 0 or state != int(state):
            raise ValueError("encoder: a one-element sample must be a non-negative whole state number, got "
                             + str(values[0]))
        state = int(state)
        return [-(k + 1) for k in range(state.bit_length()) if (state >> k) & 1]
    return [i for i, v in enumerate(values) if v > 0.5]


def layer_circuit(qm, qubits, weights):
    """One variational layer: a ring of CNOTs over `qubits` (for two wires or more), then RX, RY and
    RZ on every wire with the three angles of its row of `weights` [len(qubits), 3]."""
    n = len(qubits)
    if n > 1:
        for i in range(n):
            cnot(qm, [qubits[i], qubits[(i + 1) % n]])
    for i in range(n):
        rx(qm, qubits[i], weights[i, 0])
        ry(qm, qubits[i], weights[i, 1])
        rz(qm, qubits[i], weights[i, 2])
