"""Machinery shared by the recurrent layers of `pytavlo.nn.rnn` and `pytavlo.nn.gru`.

A layer keeps one block of parameters per (layer, direction): its K weight matrices and then,
with bias, its K biases, named by the cell's base names with the suffix "_l<layer>" and, for the
reverse direction, "_reverse". `_flat_weights` lists the blocks layer after layer, forward before
reverse, and the stacks below slice it by position. Inside the stacks tensors are time-major.
"""
import math

import numpy as np

from pytavlo.backends import global_backend
from pytavlo.device import DEV_CPU
from pytavlo.nn.module import Module
from pytavlo.nn.parameter import Parameter
from pytavlo.tensor import QTensor, tensor, to_tensor
from pytavlo.utils.initializer import zeros


def block_names(weight_patterns, bias_patterns, layer, direction, use_bias):
    """The parameter names of the block of `layer` in `direction` (1: reverse)."""
    suffix = "_reverse" if direction == 1 else ""
    patterns = list(weight_patterns)
    if use_bias:
        patterns += bias_patterns
    return [p.format(layer, suffix) for p in patterns]


def block_params(n_gates, layer_input_size, hidden_size, use_bias, device, dtype):
    """The zero-filled parameters of one block: `n_gates` input-side weights [D, H], as many
    hidden-side weights [H, H] and, with bias, 2 * `n_gates` biases [H]."""
    weights = [Parameter([layer_input_size, hidden_size], zeros, device=device, dtype=dtype) for _ in range(n_gates)]
    weights += [Parameter([hidden_size, hidden_size], zeros, device=device, dtype=dtype) for _ in range(n_gates)]
    if use_bias:
        weights += [Parameter([hidden_size], zeros, device=device, dtype=dtype) for _ in range(2 * n_gates)]
    return tuple(weights)


def redraw(input_tensor, hidden_size):
    """Refills `input_tensor` in place uniformly within +-1/sqrt(hidden_size)."""
    stdv = 1.0 / math.sqrt(hidden_size)
    if isinstance(input_tensor, QTensor):
        input_tensor.fill_rand_uniform_with_bound_(-stdv, stdv)
    else:  # a core tensor names its fill differently
        input_tensor.fill_rand_uniform_withbound_(-stdv, stdv)


def _need_layers(layer):
    if layer.num_layers < 1:
        raise ValueError("a recurrent layer with num_layers " + str(layer.num_layers) + " has no layer to run")


def _join(steps):
    """The per-step [1, B, H] states of one direction as one [T, B, H] tensor."""
    return steps[0] if len(steps) == 1 else tensor.concatenate(steps, 0)


class RecurrentLayer(Module):
    """Construction, parameter bookkeeping and the fixed-length stacks of `RNN` and `GRU`.

    A subclass sets `_K` (weight matrices per block), `_make_names(layer, direction, use_bias)`,
    `_make_params(layer_input_size, hidden_size, use_bias, device, dtype)` and `_step`.
    """

    _K = None

    def _build(self, input_size, hidden_size, num_layers, batch_first, use_bias, bidirectional, dtype):
        self.input_size = input_size
        self.hidden_size = hidden_size
        self.concat_size = self.input_size + self.hidden_size
        self.batch_first = True if batch_first else False
        self.num_layers = num_layers
        self.use_bias = True if use_bias else False
        self.num_directions = 2 if bidirectional else 1
        self._flat_weights_names = []
        self._all_weights = []
        for layer in range(num_layers):
            for direction in range(self.num_directions):
                layer_input_size = input_size if layer == 0 else hidden_size * self.num_directions
                params = self._make_params(layer_input_size, hidden_size, self.use_bias, DEV_CPU, dtype)
                names = self._make_names(layer, direction, self.use_bias)
                for name, param in zip(names, params, strict=False):
                    setattr(self, name, param)
                self._flat_weights_names.extend(names)
                self._all_weights.append(names)
        self._flat_weights = [getattr(self, n) if hasattr(self, n) else None for n in self._flat_weights_names]
        self._reset_parameters()

    def _reset_parameters(self):
        stdv = 1.0 / math.sqrt(self.hidden_size)
        for weight in self.parameters():
            # a torch parameter under the torch backend: filled through its package tensor
            to_tensor(weight).fill_rand_uniform_with_bound_(-stdv, stdv)

    def __setattr__(self, attr, value):
        try:
            names = self._flat_weights_names
        except AttributeError:
            names = None
        if names is not None and attr in names:
            self._flat_weights[names.index(attr)] = value
        Module.__setattr__(self, attr, value)

    def _zero_states(self, batch_size, device):
        """The default initial state: zeros in the parameters' data type."""
        dtype = self._flat_weights[0].dtype if self._flat_weights else None
        shape = [self.num_layers * self.num_directions, batch_size, self.hidden_size]
        return tensor.zeros(shape, device=device, dtype=dtype)

    def _block(self, weight, slot):
        size = self._K * (2 if self.use_bias else 1)
        return weight[slot * size:(slot + 1) * size]

    def _check_dtypes(self, x, init_states):
        """Refuses an input or initial states of another dtype than the parameters, with TypeError as
        the dense layers refuse one: a complex input would run the recurrence in complex numbers over
        the real weights (a product takes its complex operand's type), and a float of another width
        was refused deep inside a product, with an AssertionError that `python -O` drops."""
        if not self._flat_weights or self._flat_weights[0] is None:
            return
        code = global_backend.get_tavlo_dtype
        want = code(self._flat_weights[0].dtype)
        for what, t in (("input", x), ("init_states", init_states)):
            if t is not None and code(t.dtype) != want:
                raise TypeError(f"{type(self).__name__}: {what} of dtype {code(t.dtype)} for parameters of dtype "
                                f"{want}; convert it with astype first")

    def _check_init_states(self, batch_size, init_states):
        # raised, not asserted: under python -O states of one row, or of more layers, would be taken
        # silently (broadcast to the batch, or cut to the layers)
        want = [self.num_layers * self.num_directions, batch_size, self.hidden_size]
        if list(init_states.shape) != want:
            raise AssertionError(f"init_states must have shape {want}, got {list(init_states.shape)}")

    def forward(self, x, init_states=None):
        """Runs the stack over `x` ([B, T, F] with `batch_first`, else [T, B, F]) from
        `init_states` ([L * D, B, H]; zero states by default). Returns the last layer's features
        ([B, T, H * D] or [T, B, H * D]) and the final hidden states [L * D, B, H]."""
        _need_layers(self)
        self._check_dtypes(x, init_states)
        if self.batch_first:
            batch_size, _, _ = x.shape
            xt = tensor.permute(x, [1, 0, 2])
        else:
            _, batch_size, _ = x.shape
            xt = x
        if init_states is None:
            h0 = self._zero_states(batch_size, x.device)
        else:
            self._check_init_states(batch_size, init_states)
            h0 = init_states
        if self.num_directions == 2:
            output, hn = self._stacked_bi_dynamic_rnn(xt, h0, self._flat_weights)
        else:
            output, hn = self._stacked_dynamic_rnn(xt, h0, self._flat_weights)
        if self.batch_first:
            output = tensor.permute(output, [1, 0, 2])
        return output, hn

    def _run(self, inputs, h, w, steps):
        """One direction of one layer over the time indices `steps`, reading the step inputs from
        the list `inputs`; the new states in the order taken."""
        states = []
        for t in steps:
            h = self._step(inputs[t], h, w)
            states.append(h)
        return states

    # The layer input is handed from layer to layer as its list of per-step rows: reading one step
    # of a joined sequence by index would give every step its own gradient of the whole sequence,
    # so the backward pass would grow with the square of the sequence length.
    def _stacked_dynamic_rnn(self, x, init_h, weight):
        T = x.shape[0]
        inputs = [x[t, :, :] for t in range(T)]
        hn = []
        for layer in range(self.num_layers):
            inputs = self._run(inputs, init_h[layer, :, :], self._block(weight, layer), range(T))
            hn.append(tensor.unsqueeze(inputs[-1], 0))
        output = _join([tensor.unsqueeze(h, dim=0) for h in inputs])
        return output, (tensor.concatenate(hn, 0) if self.num_layers > 1 else hn[0])

    def _stacked_bi_dynamic_rnn(self, x, init_h, weight):
        """stacked bidirectional dynamic_rnn"""
        T = x.shape[0]
        inputs = [x[t, :, :] for t in range(T)]
        hn = []
        for i in range(self.num_layers):
            offset = 2 * i
            fw = self._run(inputs, init_h[offset, :, :], self._block(weight, offset), range(T))
            bw = self._run(inputs, init_h[offset + 1, :, :], self._block(weight, offset + 1), range(T - 1, -1, -1))
            hn.append(tensor.unsqueeze(fw[-1], 0))
            hn.append(tensor.unsqueeze(bw[-1], 0))
            if i + 1 < self.num_layers:
                inputs = [tensor.concatenate((fw[t], bw[T - 1 - t]), 1) for t in range(T)]
        y_fw = _join([tensor.unsqueeze(h, dim=0) for h in fw])
        y_bw = tensor.flip(_join([tensor.unsqueeze(h, dim=0) for h in bw]), [0])
        return tensor.concatenate((y_fw, y_bw), 2), tensor.concatenate(hn, 0)


class PackedRecurrent:
    """The packed-sequence forward of `Dynamic_RNN` and `Dynamic_GRU`: sequences of different
    lengths run without filler rows, each step handing the cell only the running sequences."""

    def __call__(self, x, *args, **kwargs):
        return self.forward(x, *args, **kwargs)

    def _permute_hidden(self, hx, permutation):
        if permutation is None:
            return hx
        return tensor.index_select(hx, 1, QTensor(permutation))

    def forward(self, x, init_states=None):
        """Runs the stack over the `PackedSequence` `x` from `init_states` ([L * D, B, H] in the
        caller's batch order; zero states by default). Returns the last layer's outputs as a
        `PackedSequence` and the final hidden states [L * D, B, H] in the caller's order."""
        data, batch_sizes, sorted_indice, unsorted_indice = (x.data, x.batch_sizes, x.sorted_indice,
                                                             x.unsorted_indice)
        # the step sizes as numbers: the torch backend packs them into a tensor, whose entries would
        # not serve as slice bounds
        steps = [int(b) for b in np.asarray(batch_sizes)]
        growing = any(a < b for a, b in zip(steps, steps[1:], strict=False))
        if not steps or steps[-1] < 1 or growing or sum(steps) != data.shape[0]:
            # a packed batch made by hand: the stacks would slice past the rows or broadcast a state
            raise ValueError(f"a packed sequence needs positive, non-increasing batch sizes that add up to its "
                             f"{data.shape[0]} rows, got {steps}")
        max_batch_size = steps[0]
        self._check_dtypes(data, init_states)
        if init_states is None:
            h0 = self._zero_states(max_batch_size, data.device)
        else:
            self._check_init_states(max_batch_size, init_states)
            h0 = self._permute_hidden(init_states, sorted_indice)
        _need_layers(self)
        if self.num_directions == 2:
            out, h_t = self._stacked_bidir_dynamic_rnn(data, h0, self._flat_weights, steps)
        else:
            out, h_t = self._stacked_dynamic_rnn(data, h0, self._flat_weights, steps)
        output_packed = tensor.PackedSequence(out, batch_sizes, sorted_indice, unsorted_indice)
        return output_packed, self._permute_hidden(h_t, unsorted_indice)

    def _stacked_dynamic_rnn(self, x, init_h, weight, batch_sizes):
        hn = []
        layer_input = x
        for i in range(self.num_layers):
            layer_input, h = self._packed_layer(batch_sizes, layer_input, init_h, weight, i)
            hn.append(tensor.unsqueeze(h, 0))
        return layer_input, (tensor.concatenate(hn, 0) if self.num_layers > 1 else hn[0])

    def _packed_layer(self, batch_sizes, layer_input, init_h, weight, offset):
        step_outputs, hiddens = [], []
        input_offset = 0
        num_steps = len(batch_sizes)
        last_batch_size = batch_sizes[0]
        weight_fw = self._block(weight, offset)
        hidden = init_h[offset, :, :]
        for t in range(num_steps):
            cur_batch_size = batch_sizes[t]
            step_input = layer_input[input_offset:input_offset + cur_batch_size]
            input_offset += cur_batch_size
            dec = last_batch_size - cur_batch_size
            if dec > 0:
                hiddens.append(hidden[last_batch_size - dec:last_batch_size])
                hidden = hidden[0:last_batch_size - dec]
            last_batch_size = cur_batch_size
            hidden = self._step(step_input, hidden, weight_fw)
            step_outputs.append(hidden)
        hiddens.append(hidden)
        hiddens.reverse()
        return tensor.concatenate(step_outputs, 0), tensor.concatenate(hiddens, 0)

    def _packed_reverse_layer(self, batch_sizes, layer_input, init_h, weight, offset):
        step_outputs = []
        input_offset = layer_input.shape[0]
        num_steps = len(batch_sizes)
        last_batch_size = batch_sizes[-1]
        weight_bw = self._block(weight, offset + 1)
        init_h_bw = init_h[offset + 1, :, :]
        hidden = init_h_bw[0:batch_sizes[-1]]
        for t in range(num_steps - 1, -1, -1):
            cur_batch_size = batch_sizes[t]
            step_input = layer_input[input_offset - cur_batch_size:input_offset]
            input_offset -= cur_batch_size
            inc = cur_batch_size - last_batch_size
            if inc > 0:
                hidden = tensor.concatenate([hidden, init_h_bw[last_batch_size:cur_batch_size]], 0)
            last_batch_size = cur_batch_size
            hidden = self._step(step_input, hidden, weight_bw)
            step_outputs.append(hidden)
        step_outputs.reverse()
        return tensor.concatenate(step_outputs, 0), hidden

    def _stacked_bidir_dynamic_rnn(self, x, init_h, weight, batch_sizes):
        pre_layer = x
        hn = []
        for i in range(self.num_layers):
            offset = 2 * i
            y_fw, h_fw = self._packed_layer(batch_sizes, pre_layer, init_h, weight, offset)
            y_bw, h_bw = self._packed_reverse_layer(batch_sizes, pre_layer, init_h, weight, offset)
            pre_layer = tensor.concatenate((y_fw, y_bw), 1)
            hn.append(tensor.unsqueeze(h_fw, 0))
            hn.append(tensor.unsqueeze(h_bw, 0))
        return pre_layer, tensor.concatenate(hn, 0)
