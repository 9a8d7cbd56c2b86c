"""Quantum state operations of the native backend: gate application on batched state vectors,
probabilities, marginals and Pauli expectations."""
from ._backend_common import *  # noqa: F401,F403

# The composed backend class; `_dornath` binds it here once it exists, so that operations of
# this family can call operations of the others through it.
Tavlo_Native_Autograd_Impl_Backend = None


class QuantumOps:
    pass
