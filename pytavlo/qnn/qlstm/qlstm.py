"""The quantum LSTM layer `QLSTM`."""
from pytavlo.nn import activation as F
from pytavlo.nn.linear import Linear
from pytavlo.nn.module import Module
from pytavlo import tensor
from pytavlo.qnn._recurrent_cells import (batch_first_sequence, given_state, initial_state, sequence_layout, set_sizes,
                                          step_input)

from .circuit import CirCuit_QLSTM

# (result, child, activation class, activation name) of the four gates, in the order a step computes them
_GATES = (("f", "VQC_forget", F.Sigmoid, "sigmoid1"),
          ("i", "VQC_input", F.Sigmoid, "sigmoid2"),
          ("g", "VQC_update", F.Tanh, "Tanh3"),
          ("o", "VQC_output", F.Sigmoid, "sigmoid4"))


class QLSTM(Module):
    """QLSTM module. Inputs to the qlstm module are of shape (batch_size, seq_length, feature_size)

    Each of the four gates of a long short-term memory cell is a variational circuit: `clayer_in`
    maps the joined hidden state and step input to one value per qubit, every gate circuit
    transforms that vector and the shared `clayer_out` lifts each result back to the hidden width.
    With `num_of_qubits` 0 or less the gates are dense layers (a classical LSTM cell).

    :param para_num: The number of parameters in the quantum circuit.
    :param num_of_qubits: The number of qubits.
    :param input_size: The feature dimension of the QLSTM input data.
    :param hidden_size: Dimension of the hidden units of the QLSTM.
    :param batch_first: Whether the input first dimension of the QLSTM is the number of batches. The
        output sequence is [batch, steps, hidden_size] either way.

    Example::

        from pytavlo.dtype import kfloat32
        from pytavlo.tensor import QTensor
        import numpy as np
        ls = QLSTM(4, 4, 4, 20, True)
        x = QTensor(np.random.randn(3, 5, 4), dtype=kfloat32)
        output, (hn, cn) = ls(x)
        # output [3, 5, 20], hn and cn [3, 20]
    """

    def __init__(self, para_num, num_of_qubits=4, input_size=100, hidden_size=100, batch_first=True):
        super().__init__()
        if set_sizes(self, para_num, num_of_qubits, input_size, hidden_size, batch_first):
            self.clayer_in = Linear(self.concat_size, self.n_qubits)
            for _, child, _, _ in _GATES:
                setattr(self, child, CirCuit_QLSTM(self.para_num, num_of_qubits))
            self.clayer_out = Linear(self.n_qubits, self.hidden_size)
        else:
            for _, child, _, _ in _GATES:
                setattr(self, child, Linear(self.concat_size, self.hidden_size))

    def forward(self, x, init_states=None):
        """x.shape is (batch_size, seq_length, feature_size)
        recurrent_activation -> sigmoid
        activation -> tanh

        Returns (hidden_seq [B, S, H], (h_t, c_t)), each state [B, H].
        """
        batch_size, seq_length, features_size = sequence_layout(self, x)
        if init_states is None:
            h_t = initial_state(None, x, batch_size, self.hidden_size)
            c_t = initial_state(None, x, batch_size, self.hidden_size)
        else:
            h_0, c_0 = init_states
            h_t, c_t = given_state(h_0, batch_size, self.hidden_size), given_state(c_0, batch_size, self.hidden_size)
        hidden_seq = []
        for t in range(seq_length):
            x_t = step_input(self, x, t, batch_size, features_size)
            v_t = tensor.concatenate([h_t, x_t], 1)
            gates = {}
            if self.n_qubits > 0:
                y_t = self.clayer_in(v_t)
                for key, child, act, name in _GATES:
                    gates[key] = act(name=name)(self.clayer_out(getattr(self, child)(y_t)))
            else:
                for key, child, act, name in _GATES:
                    gates[key] = act(name=name)(getattr(self, child)(v_t))
            c_t = gates["f"] * c_t + gates["i"] * gates["g"]
            h_t = gates["o"] * F.Tanh(name="Tanh2")(c_t)
            hidden_seq.append(tensor.unsqueeze(h_t, 0))
        return batch_first_sequence(hidden_seq), (h_t, c_t)
