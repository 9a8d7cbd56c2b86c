"""`QDRL`: a one-qubit data re-uploading classifier on the native state-vector machine.

Importing the module changes no process-wide setting: it neither selects a plotting back end nor
seeds NumPy's global generator.
"""
import numpy as np  # noqa: F401

from pytavlo.nn import Parameter
from pytavlo.nn.linear import Linear
from pytavlo.qnn.vqc import Corvane, Probability, QModule, ry, rz


class QDRL(QModule):
    """A qquantum data re-uploading model that combines quantum circuits with classical neural networks.

    One qubit loads the first three features of every sample as RZ, RY, RZ angles three times over,
    each load followed by three trainable rotations RZ, RY, RZ (the nine angles of `w`); the two
    probabilities of the qubit go through a dense layer `fc2` with two outputs (raw scores).

    Example::

        from pytavlo.dtype import kfloat32
        from pytavlo.tensor import QTensor
        import numpy as np
        model = QDRL(1)
        x = QTensor(np.random.randn(4, 3), dtype=kfloat32)
        print(model(x))   # [4, 2]
    """

    def __init__(self, nq):
        """:param nq: The number of quantum bits (qubits) used in the quantum circuit."""
        super().__init__()
        self.qm = Corvane(1)
        self.nq = nq
        self.w = Parameter((9,))
        self.ma = Probability(wires=range(nq))
        self.fc2 = Linear(2, 2)

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        qm = self.qm
        w = self.w
        for layer in range(3):
            rz(qm, 0, x[:, [0]])
            ry(qm, 0, x[:, [1]])
            rz(qm, 0, x[:, [2]])
            rz(qm, 0, w[3 * layer])
            ry(qm, 0, w[3 * layer + 1])
            rz(qm, 0, w[3 * layer + 2])
        quantum_output = self.ma(qm)
        return self.fc2(quantum_output)
