"""`QMLPModel`: average pooling, a two-block variational circuit on the native machine and a dense
layer; and the circuit module `build_qmlp_vqc` with its two blocks `vqc_rot_cir`, `vqc_crot_cir`."""
from pytavlo._typecheck import typechecked
from pytavlo.nn import Parameter
from pytavlo.nn.linear import Linear
from pytavlo.nn.module import Module
from pytavlo.nn.pooling import AvgPool2D
from pytavlo.qnn.vqc import Corvane, Orvalith, QModule, crx, rot, rx

__all__ = ["QMLPModel", "build_qmlp_vqc", "vqc_rot_cir", "vqc_crot_cir"]


def vqc_rot_cir(qm, weights, qubits):
    """One three-angle rotation on every listed wire: wire at position i takes weights[3i:3i+3]."""
    for i in range(len(qubits)):
        rot(q_machine=qm, wires=qubits[i], params=weights[3 * i:3 * i + 3])


def vqc_crot_cir(qm, weights, qubits):
    """A ring of controlled RX rotations over the listed wires: control at position i, target at
    position (i + 1) mod m, angle weights[i]."""
    m = len(qubits)
    for i in range(m):
        crx(q_machine=qm, wires=[qubits[i], qubits[(i + 1) % m]], params=weights[i:i + 1])


class build_qmlp_vqc(QModule):
    """The circuit of `QMLPModel` on `nq` wires: the first `nq` features as RX angles, a block of
    rotations and a controlled-RX ring, the same features again, a second block, then the Pauli-Z
    expectation of every wire. Its one parameter `w` holds 8 * nq angles, in four segments of
    3n, n, 3n and n for the four parts of the two blocks."""

    def __init__(self, nq):
        QModule.__init__(self)
        self.qm = Corvane(nq)
        self.nq = nq
        self.w = Parameter((nq * 8,))
        pauli_str_list = [{"Z" + str(position): 1.0} for position in range(nq)]
        self.ma = Orvalith(obs=pauli_str_list)

    def forward(self, x):
        n = self.nq
        qm = self.qm
        w = self.w
        qm.reset_states(x.shape[0])
        wires = range(n)
        self._encode(qm, x, n)
        vqc_rot_cir(qm, w[0:3 * n], wires)
        vqc_crot_cir(qm, w[3 * n:4 * n], wires)
        self._encode(qm, x, n)
        vqc_rot_cir(qm, w[4 * n:7 * n], wires)
        vqc_crot_cir(qm, w[7 * n:8 * n], wires)
        return self.ma(qm)

    @staticmethod
    def _encode(qm, x, n):
        for i in range(n):
            rx(qm, i, x[:, [i]])


class QMLPModel(Module):
    """Average pooling, then the first `num_qubits` pooled values of each sample through the circuit
    `build_qmlp_vqc`, then a dense layer of the Pauli-Z expectations: [batch, ...] in,
    [batch, output_channels] out. A working model has `input_channels` equal to `num_qubits`.

    :param input_channels: input width of the dense layer.
    :param output_channels: output width of the dense layer.
    :param num_qubits: the number of circuit wires.
    :param kernel: the pooling window.
    :param stride: the pooling step.
    :param padding: "valid" or "same", for the pooling layer.
    :param weight_initializer: weight initializer of the dense layer (None: its default).
    :param bias_initializer: bias initializer of the dense layer (None: its default).
    :param use_bias: whether the dense layer has a bias.
    :param dtype: the data type of the dense layer.
    """

    @typechecked
    def __init__(self, input_channels: int, output_channels: int, num_qubits: int, kernel, stride, padding="valid",
                 weight_initializer=None, bias_initializer=None, use_bias: bool = True, dtype=None):
        super().__init__()
        self.ave_pool2d = AvgPool2D(kernel, stride, padding)
        self.quantum_circuit = build_qmlp_vqc(num_qubits)
        self.linear = Linear(input_channels, output_channels, weight_initializer, bias_initializer, use_bias, dtype)

    def forward(self, x):
        bsz = x.shape[0]
        x = self.ave_pool2d(x)
        x = x.reshape([bsz, -1])
        x = self.quantum_circuit(x)
        return self.linear(x)
