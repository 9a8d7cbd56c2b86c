"""Backend hooks of the layers over user Qiskit and Cirq circuits, a family of operations of the
native autograd backend: each hands the call back to the layer's own module, imported at call time.
The hooks of the layers over the quantum SDK and of the quantum GAN are the quantum-state family's.

`Tavlo_Native_Autograd_Impl_Backend` is composed with this family, so only that backend offers them.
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
