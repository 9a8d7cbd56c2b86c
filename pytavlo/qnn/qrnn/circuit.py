"""The cell circuit of the quantum RNN layer."""
from pytavlo.qnn._recurrent_cells import CellCircuit


class CirCuit_QRNN(CellCircuit):
    """The cell of a `QRNN`: a variational circuit of `para_num` trainable angles on
    `num_of_qubits` wires, [batch, num_of_qubits] in and out."""
