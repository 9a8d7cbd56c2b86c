"""The quantum RNN layer `QRNN`."""
from pytavlo.nn import activation as F
from pytavlo.nn.linear import Linear
from pytavlo.nn.module import Module
from pytavlo import tensor
from pytavlo.qnn._recurrent_cells import batch_first_sequence, initial_state, sequence_layout, set_sizes, step_input

from .circuit import CirCuit_QRNN


class QRNN(Module):
    """QRNN is a type of Quantum Recurrent Neural Network designed to process sequential data and
    capture long-term dependencies in the sequence.

    Each step computes h_t = tanh(clayer_out(VQC_hidden(clayer_in([h_t, x_t])))); with
    `num_of_qubits` 0 or less the cell is classical, h_t = tanh(VQC_hidden([h_t, x_t])).

    :param para_num: The number of parameters in the quantum circuit.
    :param num_of_qubits: The number of qubits.
    :param input_size: The feature dimension of the QRNN input data.
    :param hidden_size: Dimension of the hidden units of the QRNN.
    :param batch_first: Whether the input first dimension of the QRNN is the number of batches. The
        output sequence is [batch, steps, hidden_size] either way.

    Example::

        from pytavlo.dtype import kfloat32
        from pytavlo.tensor import QTensor
        import numpy as np
        model = QRNN(8, 8, 4, 4, True)
        x = QTensor(np.random.randn(1, 1, 4), dtype=kfloat32)
        output, h_t = model(x)
        print(output.shape, h_t.shape)   # [1, 1, 4] [1, 4]
    """

    def __init__(self, para_num, num_of_qubits=4, input_size=100, hidden_size=100, batch_first=True):
        super().__init__()
        if set_sizes(self, para_num, num_of_qubits, input_size, hidden_size, batch_first):
            self.clayer_in = Linear(self.concat_size, self.n_qubits)
            self.VQC_hidden = CirCuit_QRNN(self.para_num, num_of_qubits)
            self.clayer_out = Linear(self.n_qubits, self.hidden_size)
        else:
            self.VQC_hidden = Linear(self.concat_size, self.hidden_size)

    def forward(self, x, init_states=None):
        """x.shape is (batch_size, seq_length, feature_size)
        activation -> tanh

        Returns (out [B, S, H], h_t [B, H]).
        """
        batch_size, seq_length, features_size = sequence_layout(self, x)
        h_t = initial_state(init_states, x, batch_size, self.hidden_size)
        hidden_seq = []
        for t in range(seq_length):
            x_t = step_input(self, x, t, batch_size, features_size)
            v_t = tensor.concatenate([h_t, x_t], 1)
            if self.n_qubits > 0:
                h_t = F.Tanh(name="Tanh")(self.clayer_out(self.VQC_hidden(self.clayer_in(v_t))))
            else:
                h_t = F.Tanh(name="Tanh")(self.VQC_hidden(v_t))
            hidden_seq.append(tensor.unsqueeze(h_t, 0))
        return batch_first_sequence(hidden_seq), h_t
