"""Backend hooks of the layers over user Qiskit and Cirq circuits and over the quantum SDK, a family
of operations of the native autograd backend: each hands the call back to the layer's own module,
imported at call time.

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


    # ---- the layers over the SDK (pytavlo.qnn.pellance) ----
    @staticmethod
    def vorp2_qlayer_forward(self, x):
        from ...qnn.pellance import vorp2_qlayer_forward_v2

        return vorp2_qlayer_forward_v2(self, x)

    @staticmethod
    def vorp2_qlayerv2_forward(self, x):
        from ...qnn.pellance import vorp2_qlayerv2_forward_v2

        return vorp2_qlayerv2_forward_v2(self, x)

    @staticmethod
    def vorp2_noise_default_forward(self, x):
        from ...qnn.pellance import vorp2_noise_default_forward_v2

        return vorp2_noise_default_forward_v2(self, x)

    @staticmethod
    def vorp2_base_default_forward(self, x):
        from ...qnn.pellance import vorp2_base_default_forward_v2

        return vorp2_base_default_forward_v2(self, x)

    # ---- the quantum GAN's generator layer (pytavlo.qnn.qgan.lorbent) ----
    @staticmethod
    def qgan_forward(self, x):
        from ...qnn.qgan.lorbent import qgan_forward_v2

        return qgan_forward_v2(self, x)
