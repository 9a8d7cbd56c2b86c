"""Gate classes.

For now each gate is a bare class under its name, so that the gate-name table and the readers of
recorded operations can resolve and instantiate them; the gate library with matrices, gate functions
and parameters replaces these classes.
"""


class _Gate:
    """Common base of the gate classes; accepts and ignores the construction arguments for now."""

    def __init__(self, *args, **kwargs):
        pass


class CCZ(_Gate):
    pass


class CNOT(_Gate):
    pass


class CR(_Gate):
    pass


class CRX(_Gate):
    pass


class CRY(_Gate):
    pass


class CRZ(_Gate):
    pass


class CSWAP(_Gate):
    pass


class CY(_Gate):
    pass


class CZ(_Gate):
    pass


class RING_CNOT(_Gate):
    pass


class RX(_Gate):
    pass


class RXX(_Gate):
    pass


class RY(_Gate):
    pass


class RYY(_Gate):
    pass


class RZ(_Gate):
    pass


class RZX(_Gate):
    pass


class RZZ(_Gate):
    pass


class SDG(_Gate):
    pass


class SWAP(_Gate):
    pass


class TDG(_Gate):
    pass


class U1(_Gate):
    pass


class U2(_Gate):
    pass


class U3(_Gate):
    pass


class X1(_Gate):
    pass


class Y1(_Gate):
    pass


class Z1(_Gate):
    pass


class ControlledPhaseShift(_Gate):
    pass


class DoubleExcitation(_Gate):
    pass


class Hadamard(_Gate):
    pass


class I(_Gate):
    pass


class IsingXX(_Gate):
    pass


class IsingXY(_Gate):
    pass


class IsingYY(_Gate):
    pass


class IsingZZ(_Gate):
    pass


class MultiControlledX(_Gate):
    pass


class MultiRZ(_Gate):
    pass


class PauliX(_Gate):
    pass


class PauliY(_Gate):
    pass


class PauliZ(_Gate):
    pass


class PhaseShift(_Gate):
    pass


class Rot(_Gate):
    pass


class S(_Gate):
    pass


class SingleExcitation(_Gate):
    pass


class T(_Gate):
    pass


class Toffoli(_Gate):
    pass


class iSWAP(_Gate):
    pass


__all__ = [
    "CCZ",
    "CNOT",
    "CR",
    "CRX",
    "CRY",
    "CRZ",
    "CSWAP",
    "CY",
    "CZ",
    "RING_CNOT",
    "RX",
    "RXX",
    "RY",
    "RYY",
    "RZ",
    "RZX",
    "RZZ",
    "SDG",
    "SWAP",
    "TDG",
    "U1",
    "U2",
    "U3",
    "X1",
    "Y1",
    "Z1",
    "ControlledPhaseShift",
    "DoubleExcitation",
    "Hadamard",
    "I",
    "IsingXX",
    "IsingXY",
    "IsingYY",
    "IsingZZ",
    "MultiControlledX",
    "MultiRZ",
    "PauliX",
    "PauliY",
    "PauliZ",
    "PhaseShift",
    "Rot",
    "S",
    "SingleExcitation",
    "T",
    "Toffoli",
    "iSWAP",
]
