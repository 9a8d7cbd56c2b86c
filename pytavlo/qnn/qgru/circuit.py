"""The gate circuit of the quantum GRU layer."""
from pytavlo.qnn._recurrent_cells import CellCircuit


class CirCuit_QGRU(CellCircuit):
    """One gate (reset, update or candidate) of a `QGRU` cell: a variational circuit of `para_num`
    trainable angles on `num_of_qubits` wires. The candidate circuit receives the joined state and
    input, wider than the wire count; column j is written onto wire j mod num_of_qubits."""
