"""Pauli operators: ``PauliOperator({"Z0 Z1": 1.0, "X2": 0.5j})``.

A word is blank-separated factors letter + qubit index ("Z0 Z3"); the empty or blank word is the
identity, whose expectation is its coefficient; a lower-case letter or a malformed factor raises
ValueError. Operators add, subtract and multiply with numbers and with each other.
"""
from ._engine.pauli import PauliSum as _PauliSum

__all__ = ["PauliOperator", "Hamiltonian"]


class PauliOperator(_PauliSum):
    def __init__(self, terms=None):
        if terms is not None and not isinstance(terms, (dict, _PauliSum)):
            raise TypeError(f"PauliOperator takes a dict of words to coefficients, got {type(terms).__name__}")
        if isinstance(terms, _PauliSum):
            terms = dict(terms.terms)
        super().__init__(terms)


class Hamiltonian(PauliOperator):
    """A Pauli operator used as an observable."""
