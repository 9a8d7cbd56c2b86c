"""What the quantum recurrent layers (`QLSTM`, `QGRU`, `QRNN`) share: the variational circuit that
serves as one gate of a cell, and the walk over the time steps of a batch of sequences.

The circuit runs on its own state-vector machine. Each row of its input is written onto the wires
as angles (a Hadamard on every wire, then RY(atan(v)) and RZ(atan(v^2)) for each value v, value j
on wire j mod n, so an input wider than the wire count is folded onto the wires), then the
trainable rotations follow in layers of one rotation per wire, each layer opened by a ring of CNOTs,
and the Pauli-Z expectation of every wire is read out: [batch, width] in, [batch, n] out.
"""
import operator

from pytavlo import tensor
from pytavlo.nn.parameter import Parameter
from pytavlo.qnn.vqc.common.brelvic import cnot, hadamard, rx, ry, rz
from pytavlo.qnn.vqc.common.silbane import QModule
from pytavlo.qnn.vqc.common.vantorel.orvalith import Orvalith
from pytavlo.qnn.vqc.sv.native.corvane import Corvane

_LAYER_ROTATIONS = (ry, rz, rx)


def _positive_int(value, what):
    try:
        count = operator.index(value)
    except TypeError:
        count = 0
    if isinstance(value, bool) or count < 1:
        raise ValueError(f"{what} must be a positive integer, got {value!r}")
    return count


class CellCircuit(QModule):
    """A variational circuit of `para_num` trainable angles on `num_of_qubits` wires, one gate of a
    quantum recurrent cell.

    :param para_num: the number of trainable rotation angles.
    :param num_of_qubits: the number of wires, which is also the width of the result.

    Trainable angle k acts on wire k mod n, in layer k // n; the layers rotate about Y, Z, X in
    turn, and every layer starts with a ring of CNOTs (when there are at least two wires).
    """

    def __init__(self, para_num, num_of_qubits):
        QModule.__init__(self)
        self.para_num = _positive_int(para_num, "para_num")
        self.n_qubits = _positive_int(num_of_qubits, "num_of_qubits")
        self.qm = Corvane(self.n_qubits)
        self.weights = Parameter((self.para_num,))
        self.ma = Orvalith(obs=[{"Z" + str(q): 1.0} for q in range(self.n_qubits)])

    def forward(self, x):
        if x.ndim != 2:
            raise ValueError(f"{type(self).__name__} expects an input of shape [batch, features], got {x.shape}")
        n = self.n_qubits
        qm = self.qm
        qm.reset_states(x.shape[0])
        for q in range(n):
            hadamard(qm, q)
        for j in range(x.shape[1]):
            v = x[:, [j]]
            ry(qm, j % n, tensor.atan(v))
            rz(qm, j % n, tensor.atan(v * v))
        w = self.weights
        for k in range(self.para_num):
            layer, q = divmod(k, n)
            if q == 0 and n > 1:
                for c in range(n):
                    cnot(qm, [c, (c + 1) % n])
            _LAYER_ROTATIONS[layer % 3](qm, q, w[k])
        return self.ma(qm)


# ---- the sizes and the walk over the time steps -------------------------------------------------------
def set_sizes(layer, para_num, num_of_qubits, input_size, hidden_size, batch_first):
    """Sets the plain attributes of a recurrent layer, in their order; True when the layer takes the
    quantum path (more than 0 qubits)."""
    layer.input_size = input_size
    layer.hidden_size = hidden_size
    layer.concat_size = layer.input_size + layer.hidden_size
    layer.n_qubits = num_of_qubits
    layer.batch_first = batch_first
    layer.para_num = para_num
    layer.num_of_qubits = num_of_qubits
    return layer.n_qubits > 0


def sequence_layout(layer, x):
    """(batch_size, seq_length, features_size) of the input `x` of a recurrent layer: batch-first
    only when the layer's `batch_first` is the boolean True itself. A sequence without steps is
    refused."""
    if layer.batch_first is True:
        batch_size, seq_length, features_size = x.shape
    else:
        seq_length, batch_size, features_size = x.shape
    if seq_length == 0:
        raise ValueError(f"{type(layer).__name__} got an input sequence with no time steps (shape {x.shape})")
    return batch_size, seq_length, features_size


def initial_state(init_state, x, batch_size, hidden_size):
    """The state a recurrent layer starts from: entry 0 of the given value (`given_state`), or zeros
    of shape [batch_size, hidden_size] in the input's data type and on its device."""
    if init_state is None:
        return tensor.zeros([batch_size, hidden_size], x.device, x.dtype)
    return given_state(init_state, batch_size, hidden_size)


def given_state(init_state, batch_size, hidden_size):
    """Entry 0 of a given initial state, which must have the shape [batch_size, hidden_size]. An
    entry of another shape is refused: the cell state of a long short-term memory enters a step
    only elementwise, where a [1, H] or [H] entry would be broadcast over the batch (every sequence
    starting from the state of the first) without a word."""
    state = init_state[0]
    if list(state.shape) != [batch_size, hidden_size]:
        raise ValueError(f"an initial state holds entries of shape [batch, hidden] = {[batch_size, hidden_size]}, "
                         f"got an entry of shape {list(state.shape)}")
    return state


def step_input(layer, x, t, batch_size, features_size):
    """The input of time step `t`, [batch_size, features_size]."""
    # the step's axis taken by plain indexing, which either backend offers (the torch backend has
    # no slice-text `select`)
    step = x[:, t, :] if layer.batch_first is True else x[t, :, :]
    return tensor.reshape(step, [batch_size, features_size])


def batch_first_sequence(steps):
    """The collected [1, B, H] step states joined into one batch-first sequence [B, S, H]."""
    return tensor.permute(tensor.concatenate(steps, 0), [1, 0, 2])
