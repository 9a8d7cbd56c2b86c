"""The quantum GRU layer `QGRU`."""
from pytavlo.nn import activation as F
from pytavlo.nn.linear import Linear
from pytavlo.nn.module import Module
from pytavlo import tensor
from pytavlo.qnn._recurrent_cells import batch_first_sequence, initial_state, sequence_layout, set_sizes, step_input

from .circuit import CirCuit_QGRU

_GATE_CHILDREN = ("VQC_reset", "VQC_update", "VQC_output")


class QGRU(Module):
    """QGRU module. A quantum-enhanced version of the GRU (Gated Recurrent Unit) that leverages
    quantum circuits for state updates and memory retention.

    At every step `clayer_in` maps the joined hidden state and step input to one value per qubit;
    the update and reset circuits run on it, the candidate circuit on the reset-gated state joined
    with the input, and the shared `clayer_out` lifts every circuit result to the hidden width.
    With `num_of_qubits` 0 or less the three gates are dense layers (a classical GRU cell).

    :param para_num: The number of parameters in the quantum circuit.
    :param num_of_qubits: The number of qubits.
    :param input_size: The feature dimension of the QGRU input data.
    :param hidden_size: Dimension of the hidden units of the QGRU.
    :param batch_first: Whether the input first dimension of the QGRU is the number of batches. The
        output sequence is [batch, steps, hidden_size] either way.

    Example::

        from pytavlo.dtype import kfloat32
        from pytavlo.tensor import QTensor
        import numpy as np
        model = QGRU(8, 8, 4, 4, True)
        x = QTensor(np.random.randn(1, 1, 4), dtype=kfloat32)
        output, h_t = model(x)
        print(output.shape, h_t.shape)   # [1, 1, 4] [1, 4]
    """

    def __init__(self, para_num, num_of_qubits=4, input_size=100, hidden_size=100, batch_first=True):
        super().__init__()
        if set_sizes(self, para_num, num_of_qubits, input_size, hidden_size, batch_first):
            self.clayer_in = Linear(self.concat_size, self.n_qubits)
            for child in _GATE_CHILDREN:
                setattr(self, child, CirCuit_QGRU(self.para_num, num_of_qubits))
            self.clayer_out = Linear(self.n_qubits, self.hidden_size)
        else:
            for child in _GATE_CHILDREN:
                setattr(self, child, Linear(self.concat_size, self.hidden_size))

    def forward(self, x, init_states=None):
        """x.shape is (batch_size, seq_length, feature_size)
        recurrent_activation -> sigmoid
        activation -> tanh

        Returns (output [B, S, H], h_t [B, H]).
        """
        batch_size, seq_length, features_size = sequence_layout(self, x)
        h_t = initial_state(init_states, x, batch_size, self.hidden_size)
        hidden_seq = []
        for t in range(seq_length):
            x_t = step_input(self, x, t, batch_size, features_size)
            v_t = tensor.concatenate([h_t, x_t], 1)
            if self.n_qubits > 0:
                y_t = self.clayer_in(v_t)
                z_t = F.Sigmoid(name="sigmoid1")(self.clayer_out(self.VQC_update(y_t)))
                r_t = F.Sigmoid(name="sigmoid2")(self.clayer_out(self.VQC_reset(y_t)))
                c_t = tensor.concatenate([r_t * h_t, x_t], 1)
                h_tilde_t = F.Tanh(name="Tanh3")(self.clayer_out(self.VQC_output(c_t)))
            else:
                z_t = F.Sigmoid(name="sigmoid1")(self.VQC_update(v_t))
                r_t = F.Sigmoid(name="sigmoid2")(self.VQC_reset(v_t))
                c_t = tensor.concatenate([r_t * h_t, x_t], 1)
                h_tilde_t = F.Tanh(name="Tanh3")(self.VQC_output(c_t))
            h_t = (1 - z_t) * h_t + z_t * h_tilde_t
            hidden_seq.append(tensor.unsqueeze(h_t, 0))
        return batch_first_sequence(hidden_seq), h_t
