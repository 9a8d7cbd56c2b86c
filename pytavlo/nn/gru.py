"""The gated recurrent layer `GRU` and its packed-sequence form `Dynamic_GRU`.

Per layer and time step, with the weights stored [inputs, outputs] and applied from the right:
r = sigmoid(x W_ir + b_ir + h W_hr + b_hr), z = sigmoid(x W_iz + b_iz + h W_hz + b_hz),
n = tanh(x W_in + b_in + r * (h W_hn + b_hn)), h' = (1 - z) * n + z * h.

On the native backend, with every tensor in float32 or float64, `GRU` runs each direction of each
layer over the whole sequence as one core op (`gru_sequence`); otherwise, and in `Dynamic_GRU`, the
layer steps through time with the tensor functions.
"""
import math  # noqa: F401
from typing import Tuple, Union  # noqa: F401

from pytavlo import _core
from pytavlo._typecheck import typechecked
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.device import DEV_CPU
from pytavlo.nn._recurrent import PackedRecurrent, RecurrentLayer, block_names, block_params, redraw
from pytavlo.nn.module import Module
from pytavlo.nn.parameter import Parameter  # noqa: F401
from pytavlo.tensor import PackedSequence, QTensor, tensor  # noqa: F401
from pytavlo.utils.initializer import zeros  # noqa: F401

__all__ = ["GRU", "Dynamic_GRU"]

_FUSED_DTYPES = (_core.QTensorDtype.kfloat32, _core.QTensorDtype.kfloat64)

_WEIGHTS = ("weight_ir_l{}{}", "weight_iz_l{}{}", "weight_in_l{}{}", "weight_hr_l{}{}", "weight_hz_l{}{}",
            "weight_hn_l{}{}")
_BIASES = ("bias_ir_l{}{}", "bias_iz_l{}{}", "bias_in_l{}{}", "bias_hr_l{}{}", "bias_hz_l{}{}", "bias_hn_l{}{}")


def reset_zeros(input_tensor, hidden_size):
    """Redraws `input_tensor` in place uniformly within +-1/sqrt(hidden_size)."""
    redraw(input_tensor, hidden_size)


def reset_param_names(layer, direction, use_bias):
    """The names of the parameters of the block of `layer` in `direction` (1: reverse)."""
    return block_names(_WEIGHTS, _BIASES, layer, direction, use_bias)


def reset_layer_params(layer_input_size, hidden_size, use_bias, device, dtype=None):
    """The zero-filled parameters of one block: weight_ir, weight_iz, weight_in [D, H], weight_hr,
    weight_hz, weight_hn [H, H] and, with bias, the six biases [H]."""
    return block_params(3, layer_input_size, hidden_size, use_bias, device, dtype)


class GRU(RecurrentLayer):
    """A multi-layer, optionally bidirectional gated recurrent layer over equal-length sequences.

    :param input_size: features of the input
    :param hidden_size: features of the hidden state
    :param num_layers: stacked layers, default 1
    :param batch_first: input and output are [batch, seq, feature], default True
    :param use_bias: add the biases, default True
    :param bidirectional: also run every layer backwards in time, default False
    :param dtype: data type of the parameters, default None (the default data type)
    :param name: the module's name

    An input or initial states of another dtype than the parameters raise TypeError.

    Example::

        layer = GRU(4, 6, 2)
        output, hn = layer(x)   # x: [3, 5, 4] -> output [3, 5, 6], hn [2, 3, 6]
    """

    _K = 6

    @typechecked
    def __init__(self, input_size: int, hidden_size: int, num_layers: int = 1, batch_first: bool = True,
                 use_bias: bool = True, bidirectional: bool = False, dtype=None, name: str = ""):
        Module.__init__(self, name)
        self.backend = DEV_CPU
        self._build(input_size, hidden_size, num_layers, batch_first, use_bias, bidirectional, dtype)

    @staticmethod
    def _make_params(layer_input_size, hidden_size, use_bias, device, dtype):
        return reset_layer_params(layer_input_size, hidden_size, use_bias, device, dtype)

    @staticmethod
    def _make_names(layer, direction, use_bias):
        return reset_param_names(layer, direction, use_bias)

    def _step(self, x_t, h_t, w_list_in_l):
        w = w_list_in_l
        if self.use_bias:
            return self._gates(x_t, h_t, w, w[6] + w[9], w[7] + w[10])
        return self._gates(x_t, h_t, w, None, None)

    @staticmethod
    def _gates(x_t, h_t, w, b_r, b_z):
        """One step with the summed biases of r (b_ir + b_hr) and z (b_iz + b_hz), None without bias."""
        a_r = tensor.matmul(x_t, w[0]) + tensor.matmul(h_t, w[3])
        a_z = tensor.matmul(x_t, w[1]) + tensor.matmul(h_t, w[4])
        if b_r is None:
            r_t, z_t = tensor.sigmoid(a_r), tensor.sigmoid(a_z)
            n_t = tensor.tanh(tensor.matmul(x_t, w[2]) + r_t * tensor.matmul(h_t, w[5]))
        else:
            r_t, z_t = tensor.sigmoid(a_r + b_r), tensor.sigmoid(a_z + b_z)
            n_t = tensor.tanh(tensor.matmul(x_t, w[2]) + w[8] + r_t * (tensor.matmul(h_t, w[5]) + w[11]))
        # (1 - z) n + z h
        return n_t + z_t * (h_t - n_t)

    def _fused(self, x, init_h, weight):
        """The native backend's one-op direction runner when it holds every tensor in one float32 or
        float64 dtype, else None (the per-step road, which also serves the torch backend)."""
        run = getattr(global_backend, "gru_sequence", None)
        if run is None:
            return None
        dt = x.data.dtype if type(x.data) is _core.Tensor else None
        if dt not in _FUSED_DTYPES:
            return None
        for t in (init_h, *weight):
            d = t.data
            if type(d) is not _core.Tensor or d.dtype != dt:
                return None
        return run

    def _stacked_dynamic_rnn(self, x, init_h, weight):
        run = self._fused(x, init_h, weight)
        if run is None:
            return RecurrentLayer._stacked_dynamic_rnn(self, x, init_h, weight)
        T = x.shape[0]
        hn = []
        for layer in range(self.num_layers):
            x = run(x, init_h[layer, :, :], self._block(weight, layer), False)
            hn.append(tensor.unsqueeze(x[T - 1, :, :], 0))
        return x, (tensor.concatenate(hn, 0) if self.num_layers > 1 else hn[0])

    def _stacked_bi_dynamic_rnn(self, x, init_h, weight):
        run = self._fused(x, init_h, weight)
        if run is None:
            return RecurrentLayer._stacked_bi_dynamic_rnn(self, x, init_h, weight)
        T = x.shape[0]
        hn = []
        for i in range(self.num_layers):
            offset = 2 * i
            fw = run(x, init_h[offset, :, :], self._block(weight, offset), False)
            bw = run(x, init_h[offset + 1, :, :], self._block(weight, offset + 1), True)
            hn.append(tensor.unsqueeze(fw[T - 1, :, :], 0))
            hn.append(tensor.unsqueeze(bw[0, :, :], 0))
            x = tensor.concatenate((fw, bw), 2)
        return x, tensor.concatenate(hn, 0)

    def _run(self, inputs, h, w, steps):
        # the summed biases once per run instead of once per step
        b_r, b_z = (w[6] + w[9], w[7] + w[10]) if self.use_bias else (None, None)
        states = []
        for t in steps:
            h = self._gates(inputs[t], h, w, b_r, b_z)
            states.append(h)
        return states


class Dynamic_GRU(PackedRecurrent, GRU):
    """`GRU` over a `PackedSequence` of sequences of different lengths.

    Called with the packed batch and optionally the initial states [L * D, B, H] in the caller's
    batch order; returns the last layer's outputs as a `PackedSequence` and the final states.

    Example::

        layer = Dynamic_GRU(4, 6)
        packed = tensor.pack_pad_sequence(padded, [5, 3, 2], batch_first=True)
        out, hn = layer(packed)
    """

    @typechecked
    def __init__(self, input_size: int, hidden_size: int, num_layers: int = 1, batch_first: bool = True,
                 use_bias: bool = True, bidirectional: bool = False, dtype=None, name: str = ""):
        GRU.__init__(self, input_size, hidden_size, num_layers, batch_first, use_bias, bidirectional, dtype, name)
