"""The simple recurrent layer `RNN` (tanh or ReLU cell) and its packed-sequence form `Dynamic_RNN`.

Per layer and time step: h_t = act(x_t W_ih + b_ih + h_(t-1) W_hh + b_hh), with the weights stored
[inputs, outputs] and applied to the activation rows from the right.
"""
import math  # noqa: F401
from typing import Tuple, Union  # noqa: F401

from pytavlo._typecheck import typechecked
from pytavlo.device import DEV_CPU
from pytavlo.nn._recurrent import PackedRecurrent, RecurrentLayer, block_names, block_params, redraw
from pytavlo.nn.module import Module
from pytavlo.nn.parameter import Parameter  # noqa: F401
from pytavlo.tensor import QTensor, relu, tanh, tensor  # noqa: F401
from pytavlo.utils.initializer import zeros  # noqa: F401

__all__ = ["RNN", "Dynamic_RNN"]

_rnn_impls = {
    "tanh": tanh,
    "relu": relu,
}

_WEIGHTS = ("weight_ih_l{}{}", "weight_hh_l{}{}")
_BIASES = ("bias_ih_l{}{}", "bias_hh_l{}{}")


def reset_zeros(input_tensor, hidden_size):
    """Redraws `input_tensor` in place uniformly within +-1/sqrt(hidden_size)."""
    redraw(input_tensor, hidden_size)


def reset_layer_params(layer_input_size, hidden_size, use_bias, device, dtype=None):
    """The zero-filled parameters of one block: weight_ih [D, H], weight_hh [H, H] and, with bias,
    bias_ih and bias_hh [H]."""
    return block_params(1, layer_input_size, hidden_size, use_bias, device, dtype)


def reset_params_names(layer, direction, use_bias):
    """The names of the parameters of the block of `layer` in `direction` (1: reverse)."""
    return block_names(_WEIGHTS, _BIASES, layer, direction, use_bias)


class RNN(RecurrentLayer):
    """A multi-layer, optionally bidirectional simple recurrent layer over equal-length sequences:
    h_t = tanh(x_t W_ih + b_ih + h_(t-1) W_hh + b_hh) (ReLU with `nonlinearity` "relu").

    :param input_size: features of the input
    :param hidden_size: features of the hidden state
    :param num_layers: stacked layers, default 1
    :param nonlinearity: "tanh" (default) or "relu"
    :param batch_first: input and output are [batch, seq, feature], default True
    :param use_bias: add the biases, default True
    :param bidirectional: also run every layer backwards in time, default False
    :param dtype: data type of the parameters, default None (the default data type)
    :param name: the module's name

    An input or initial states of another dtype than the parameters raise TypeError.

    Example::

        layer = RNN(4, 6, 2)
        output, hn = layer(x)   # x: [3, 5, 4] -> output [3, 5, 6], hn [2, 3, 6]
    """

    _K = 2

    @typechecked
    def __init__(self, input_size: int, hidden_size: int, num_layers: int = 1, nonlinearity: str = "tanh",
                 batch_first: bool = True, use_bias: bool = True, bidirectional: bool = False, dtype=None,
                 name: str = ""):
        Module.__init__(self, name)
        self.backend = DEV_CPU
        if nonlinearity == "tanh" or nonlinearity == "relu":
            self.mode = nonlinearity
        else:
            raise ValueError("Unknown nonlinearity '{}'".format(nonlinearity))
        self._build(input_size, hidden_size, num_layers, batch_first, use_bias, bidirectional, dtype)

    @staticmethod
    def _make_params(layer_input_size, hidden_size, use_bias, device, dtype):
        return reset_layer_params(layer_input_size, hidden_size, use_bias, device=device, dtype=dtype)

    @staticmethod
    def _make_names(layer, direction, use_bias):
        return reset_params_names(layer, direction, use_bias)

    def _step(self, x_t, h_t, w_list_in_l):
        """rnn formula impl"""
        use_bias = True if self.use_bias else False
        act = _rnn_impls[self.mode]
        if use_bias:
            pre = tensor.matmul(x_t, w_list_in_l[0]) + w_list_in_l[2] + tensor.matmul(h_t, w_list_in_l[1]) \
                + w_list_in_l[3]
        else:
            pre = tensor.matmul(x_t, w_list_in_l[0]) + tensor.matmul(h_t, w_list_in_l[1])
        return act(pre)


class Dynamic_RNN(PackedRecurrent, RNN):
    """`RNN` over a `PackedSequence` of sequences of different lengths.

    Called with the packed batch and optionally the initial states [L * D, B, H] in the caller's
    batch order; returns the last layer's outputs as a `PackedSequence` and the final states.

    Example::

        layer = Dynamic_RNN(4, 6)
        packed = tensor.pack_pad_sequence(padded, [5, 3, 2], batch_first=True)
        out, hn = layer(packed)
    """

    @typechecked
    def __init__(self, input_size: int, hidden_size: int, num_layers: int = 1, nonlinearity: str = "tanh",
                 batch_first: bool = True, use_bias: bool = True, bidirectional: bool = False, dtype=None,
                 name: str = ""):
        RNN.__init__(self, input_size, hidden_size, num_layers, nonlinearity, batch_first, use_bias, bidirectional,
                     dtype, name)
