"""The gate circuit of the quantum LSTM layer."""
from pytavlo.qnn._recurrent_cells import CellCircuit


class CirCuit_QLSTM(CellCircuit):
    """One gate (forget, input, candidate or output) of a `QLSTM` cell: a variational circuit of
    `para_num` trainable angles on `num_of_qubits` wires, [batch, num_of_qubits] in and out."""
