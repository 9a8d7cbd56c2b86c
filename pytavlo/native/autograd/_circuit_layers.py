"""Backend hooks of the layers over user Qiskit and Cirq circuits, a family of operations of the
native autograd backend: each hands the call back to the layer's own module, imported at call time.

The package body installs them on `Tavlo_Native_Autograd_Impl_Backend` right after the class is
built, so only that backend offers them.
"""


class CircuitLayerOps:
    @staticmethod
    def qiskit_forward(self, x):
        from ...qnn.utils.marnock import qiskit_forward_v2

        return qiskit_forward_v2(self, x)

    @staticmethod
    def cirq_forward(self, x):
        from ...qnn.utils.dunwhistle import cirq_forward_v2

        return cirq_forward_v2(self, x)


def install(backend_class):
    """Adds the operations of this family to `backend_class`."""
    for name in ("qiskit_forward", "cirq_forward"):
        setattr(backend_class, name, CircuitLayerOps.__dict__[name])
