"""`Quanvolution`: a quantum convolution that runs a four-qubit random circuit on every 2x2 window
of every channel of an image batch, and the two functions that draw that circuit.

The structure of the random circuit (which rotation acts on which wire, where a CNOT goes) is
drawn from a generator of its own, seeded with the package's global seed at every circuit run: every
window, channel and call sees the same circuit, like the one filter of a convolution, and
NumPy's process-wide generator is left alone. Only the rotation angles are trainable.
"""
import numpy as np

from pytavlo.nn import Parameter
from pytavlo.qnn.vqc import Corvane, Orvalith, cnot, rx, ry, rz
from pytavlo.qnn.vqc.common.silbane import QModule
from pytavlo.tensor.tensor import permute, reshape, stack
from pytavlo.utils.initializer import get_random_seed

__all__ = ["Quanvolution", "select_random", "vqc_random_circuit"]

# draws per trainable rotation allowed, in units of the expected number, before a circuit is refused
_DRAW_ALLOWANCE = 100


def _generator(seed):
    if seed is None:
        return np.random  # the module-level functions draw from the process-wide generator
    if isinstance(seed, (np.random.Generator, np.random.RandomState)):
        return seed
    return np.random.default_rng(seed)


def select_random(num_qubits, n_samples, seed=None):
    """`n_samples` distinct wires out of 0 ... num_qubits - 1, in the order drawn.

    :param num_qubits: the number of wires to choose from.
    :param n_samples: how many wires to choose.
    :param seed: None to draw from NumPy's process-wide generator; an integer for a repeatable
        draw from a generator of its own (the process-wide one is not touched); or a NumPy
        generator to draw from.
    """
    if n_samples > num_qubits:
        raise ValueError("Cannot sample {} wires from {} wires.".format(n_samples, num_qubits))
    rng = _generator(seed)
    return [int(w) for w in rng.choice(num_qubits, size=n_samples, replace=False)]


def vqc_random_circuit(qm, weights, qubits, ratio_imprimitive=0.3):
    """Applies a random circuit of weights.shape[0] layers of weights.shape[1] rotations each to `qm`.

    Before each rotation a uniform draw u in [0, 1) is made; while u <= `ratio_imprimitive` a CNOT on
    two random wires is applied instead (with fewer than two wires nothing is) and the draw is
    repeated. The rotation (RX, RY or RZ, equally likely) acts on a random wire with the angle
    weights[l, i], so every weight is used once, in row-major order. The draws come from a
    generator seeded with the package's global seed, so the circuit is the same at every call.
    """
    rotations = [rx, ry, rz]
    num_qubits = len(qubits)
    shape = weights.shape
    n_layers = shape[0]
    if n_layers == 0 or shape[1] == 0:
        return
    if ratio_imprimitive >= 1:
        raise ValueError("ratio_imprimitive must be below 1, or no rotation is ever drawn; got "
                         + str(ratio_imprimitive))
    rng = np.random.default_rng(get_random_seed())
    allowance = _DRAW_ALLOWANCE * shape[1] / (1.0 - max(float(ratio_imprimitive), 0.0)) + _DRAW_ALLOWANCE
    for layer in range(n_layers):
        i = 0
        draws = 0
        while i < shape[1]:
            draws += 1
            if draws > allowance:
                raise RuntimeError("vqc_random_circuit drew %d times without placing the %d rotations of layer %d"
                                   % (draws - 1, shape[1], layer))
            if rng.random() > ratio_imprimitive:
                gate = rotations[int(rng.integers(3))]
                rnd_wire = select_random(num_qubits, 1, rng)[0]
                gate(qm, qubits[rnd_wire], weights[layer, i])
                i += 1
            elif num_qubits >= 2:
                rnd_wires = select_random(num_qubits, 2, rng)
                cnot(qm, [qubits[rnd_wires[0]], qubits[rnd_wires[1]]])


class Quanvolution(QModule):
    """Quantum convolution over 2x2 windows.

    For every window position and channel the four pixels are written onto four qubits as RY
    angles (raw pixel values, no scaling), the random circuit of the layer's weights follows and
    the Pauli-Z expectations of the four wires are read out. An input [B, Nc, H, W] gives
    [B, 4 * Nc, oh, ow], with oh = floor((H - 2) / strides[0]) + 1 window rows and
    ow = floor((W - 2) / strides[1]) + 1 window columns; output channel 4 * c + q holds wire q of
    input channel c.

    :param num_qlayers: the number of layers of the random circuit.
    :param num_random_gates: the trainable rotations per layer.
    :param strides: the window step, (along the height, along the width).
    :param dtype: the data type of the weights (None: the default float type).

    Example::

        layer = Quanvolution(4, 2, (2, 2))
        y = layer(x)   # x: [3, 1, 28, 28] -> y: [3, 4, 14, 14]
    """

    def __init__(self, num_qlayers, num_random_gates, strides, dtype=None):
        super().__init__()
        self.n_layers = num_qlayers
        self.num_gates = num_random_gates
        self.strides = strides
        self.n_qubits = 4
        self.qm = Corvane(self.n_qubits)
        pauli_str_list = [{"Z" + str(position): 1.0} for position in range(self.n_qubits)]
        self.ma = Orvalith(obs=pauli_str_list)
        self.weights = Parameter((self.n_layers, self.num_gates), dtype=dtype)

    def forward(self, x):
        if x.ndim != 4:
            raise AssertionError("Quanvolution expects an input of shape [batch, channels, height, width], got "
                                 + str(x.shape))
        s_h, s_w = self.strides[0], self.strides[1]
        qm = self.qm
        qubits = range(self.n_qubits)
        batch, n_c, height, width = x.shape
        oh = (height - 2) // s_h + 1
        ow = (width - 2) // s_w + 1
        if s_h < 1 or s_w < 1:
            raise ValueError("Quanvolution strides must be positive, got " + str(self.strides))
        if height < 2 or width < 2:
            raise ValueError("Quanvolution needs images of at least 2 x 2 pixels, got %d x %d" % (height, width))
        all_expval = []
        for k_h in range(0, height - 1, s_h):
            for k_w in range(0, width - 1, s_w):
                for ci in range(n_c):
                    qm.reset_states(batch)
                    patch_input = x[:, [ci], k_h:k_h + 2, k_w:k_w + 2]
                    ry(qm, qubits[0], patch_input[:, :, 0, 0])
                    ry(qm, qubits[1], patch_input[:, :, 0, 1])
                    ry(qm, qubits[2], patch_input[:, :, 1, 0])
                    ry(qm, qubits[3], patch_input[:, :, 1, 1])
                    vqc_random_circuit(qm, self.weights, qubits)
                    all_expval.append(self.ma(qm))
        # [B, 4, P], P running over (window row, window column, channel), the channel fastest
        out = reshape(stack(all_expval, 2), [batch, self.n_qubits, oh, ow, n_c])
        return reshape(permute(out, [0, 4, 1, 2, 3]), [batch, self.n_qubits * n_c, oh, ow])
