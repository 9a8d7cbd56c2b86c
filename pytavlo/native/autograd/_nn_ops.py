"""Neural-network operations of the native backend: layer forwards, the softmax family, losses,
sequence packing and the optimizer update steps.

The operations compute nothing themselves: they pick the layer's attributes and the tensors'
core data, hand them to the core (`tavlo_ad` for differentiable ops, `tavlo_core` for the fused
in-place optimizer steps) and wrap what comes back with `to_tensor`.
"""
import importlib

from ._backend_common import *  # noqa: F401,F403

# The composed backend class; `_dornath` binds it here once it exists, so that operations of
# this family can call operations of the others through it.
Tavlo_Native_Autograd_Impl_Backend = None


def _absent():
    """The empty core tensor: the core's marker of an absent optional operand."""
    return CoreTensor()


def _affine_pair(self):
    """(W, B) of a normalisation layer, empty core tensors when it has no affine parameters."""
    B = self.beta.data if self.affine else _absent()
    W = self.gamma.data if self.affine else _absent()
    return W, B


def _as_bool_mask(mask):
    """The core's masked fill takes a boolean mask: non-zero entries are the masked positions."""
    return mask if mask.dtype == kbool else mask.astype(kbool)


def _check_mask_fits(mask, input, op):
    """A mask must broadcast to the input's shape: one with more or larger dimensions would enlarge the
    result, which has the input's shape."""
    shape, got = tuple(input.shape), tuple(mask.shape)
    try:
        fits = np.broadcast_shapes(shape, got) == shape
    except ValueError:
        fits = False
    if not fits:
        raise ValueError(f"{op}: a mask of shape {list(got)} does not broadcast to the input's shape {list(shape)}")


def _delegate(module, name, *args):
    mod = importlib.import_module(module)
    try:
        target = getattr(mod, name)
    except AttributeError:
        # as `from module import name` reports it
        raise ImportError(f"cannot import name {name!r} from {module!r}", name=module) from None
    return target(*args)


def _check_lengths(op, **lists):
    """The lists of an update step belong together position by position: refuse a mismatch rather
    than silently updating only the shortest prefix."""
    sizes = {k: len(v) for k, v in lists.items()}
    if len(set(sizes.values())) > 1:
        raise ValueError(op + ": the parameter and state lists must have the same length, got "
                         + ", ".join(f"{k}={n}" for k, n in sizes.items()))


def _adam_steps(params, grads, ms, vs, max_vcaps, state_steps, lr, beta1, beta2, epsilon, weight_decay, decoupled,
                amsgrad):
    """Every parameter of the lists updated as Adamstep (AdamWstep when `decoupled`) updates it, in
    order, in one core call."""
    amsgrad = True if amsgrad else False
    tavlo_core.Adamsteps([p.data for p in params], [g.data for g in grads], lr, beta1, beta2, epsilon, weight_decay,
                         decoupled, state_steps, [m.data for m in ms], [v.data for v in vs],
                         [m.data for m in max_vcaps] if amsgrad else [], amsgrad)


def _state_dtype(p):
    """The data type of a parameter's optimizer state: float32 for a bfloat16 parameter (as the core's
    steps take it, on every device), else the parameter's own (None)."""
    if p.dtype == kbfloat16:
        return kfloat32
    return None


def _state_cast(t, dtype):
    """A loaded state tensor `t` in the data type `dtype` its parameter's steps take: a new tensor of
    the value rounded to it when both types are real floating-point types or both complex ones, else
    None (the value has no meaning in that type: an integer state, a complex one for a real parameter)."""
    if t.dtype == dtype:
        return t
    if not (t.dtype in tavlo_float_dtypes and dtype in tavlo_float_dtypes
            or t.dtype in tavlo_complex_dtypes and dtype in tavlo_complex_dtypes):
        return None
    return to_tensor(tavlo_ad.astype(t.data, dtype))


def _gather(self, group, params_with_grad, grads, state_steps, keys, lists, advance, make):
    """Shared state gatherer: parameters with a gradient, their state (made on first use), steps."""
    from pytavlo.tensor import QTensor

    states = self.state
    pairs = tuple(zip(keys, lists, strict=False))  # made once: a zip with a keyword costs a microsecond
    for p in group["params"]:
        if not isinstance(p, QTensor):
            if _is_torch_tensor(p):
                # a parameter of a module made under the torch backend: skipped, the step would do
                # nothing to it and still return
                _refuse_torch_tensor("build the model and the optimizer again after set_backend, or save and "
                                     "load their state_dict")
            continue
        grad = p.grad  # read once: each read wraps the gradient anew
        if grad is None:
            continue
        params_with_grad.append(p)
        grads.append(grad)
        state = states[p]
        if len(state) == 0:
            state["step"] = 0
            for k in keys:
                state[k] = make(p)
        for k, out in pairs:
            out.append(state[k])
        if advance:
            state["step"] = state["step"] + 1
        state_steps.append(state["step"])


def _zeros_like_param(p):
    """A new moment of `p`'s shape and device, in the state's data type: a plain tensor, without the
    gradient flag and gradient buffer that `zeros_like` copies from a parameter (the steps write it
    in place, nothing differentiates it)."""
    return to_tensor(CoreTensor.zeros(p.shape, p.device, _state_dtype(p) or p.dtype))


def _layer_activation(name, core_name=None, config_key=None):
    """An activation of a layer: the core op `core_name` (default `name`) of the tensor, given the
    calling layer's `_config[config_key]` as its second argument when a key is named."""
    core_name = core_name or name

    def op(t, self):
        fn = getattr(tavlo_ad, core_name)
        if config_key is None:
            return to_tensor(fn(t.data))
        return to_tensor(fn(t.data, self._config[config_key]))

    op.__name__ = name
    op.__qualname__ = "Tavlo_Native_Autograd_Impl_Backend." + name
    return staticmethod(op)


class NNOps:
    # ======================================================================================
    # linear forwards and delegating hooks
    # ======================================================================================
    @staticmethod
    def linear_forward(self, x):
        bias = self.bias.data if self.use_bias else _absent()
        weight = self.weights.data
        return to_tensor(tavlo_ad.linear(x.data, weight, bias))

    @staticmethod
    def _common_linear_fw(self, input_data, weight_data, bias_data):
        if not self.use_bias:
            bias_data = _absent()
        return tavlo_ad.linear(input_data, weight_data, bias_data)

    @staticmethod
    def functional_linear(x, weight, bias):
        b = _absent() if bias is None else bias.data
        return to_tensor(tavlo_ad.linear(x.data, weight.data, b))

    @staticmethod
    def col_paralled_forward(self, x):
        return _delegate("pytavlo.distributed.tensor_parallel", "cpl_fw_v2", self, x)

    @staticmethod
    def row_paralled_forward(self, x):
        return _delegate("pytavlo.distributed.tensor_parallel", "rpl_fw_v2", self, x)

    @staticmethod
    def plovet_forward(self, x):
        return _delegate("pytavlo.distributed.syncbatchnorm.plovet", "_plovet_fw_v2", self, x)

    @staticmethod
    def sdpa_forward(self, query, key, value):
        return _delegate("pytavlo.transformer.sdpa", "sdpa_forward_v2", self, query, key, value)

    # ======================================================================================
    # Adam, AdamW and Adamax
    # ======================================================================================
    @staticmethod
    def adam_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps):
        if group["amsgrad"]:
            keys, lists = ("ms", "vs", "max_vcaps"), (ms, vs, max_vcaps)
        else:
            keys, lists = ("ms", "vs"), (ms, vs)
        _gather(self, group, params_with_grad, grads, state_steps, keys, lists, True, _zeros_like_param)

    adamw_init_params = adam_init_params

    @staticmethod
    def adamax_init_params(self, group, params_with_grad, grads, ms, vs, state_steps):
        _gather(self, group, params_with_grad, grads, state_steps, ("ms", "vs"), (ms, vs), True,
                _zeros_like_param)

    @staticmethod
    def adam(params, grads, ms, vs, max_vcaps, state_steps, weight_decay, lr, beta1, beta2, epsilon, amsgrad):
        if amsgrad:
            _check_lengths("adam", params=params, grads=grads, ms=ms, vs=vs, max_vcaps=max_vcaps,
                           state_steps=state_steps)
        else:
            _check_lengths("adam", params=params, grads=grads, ms=ms, vs=vs, state_steps=state_steps)
        # the decay added to each gradient inside the step, in the state's type (float32 for a bfloat16
        # parameter, whose decayed gradient would otherwise be rounded to bfloat16 first)
        _adam_steps(params, grads, ms, vs, max_vcaps, state_steps, lr, beta1, beta2, epsilon, weight_decay, False,
                    amsgrad)

    @staticmethod
    def adamw(params, grads, ms, vs, max_vcaps, state_steps, lr, beta1, beta2, epsilon, weight_decay, amsgrad):
        if amsgrad:
            _check_lengths("adamw", params=params, grads=grads, ms=ms, vs=vs, max_vcaps=max_vcaps,
                           state_steps=state_steps)
        else:
            _check_lengths("adamw", params=params, grads=grads, ms=ms, vs=vs, state_steps=state_steps)
        _adam_steps(params, grads, ms, vs, max_vcaps, state_steps, lr, beta1, beta2, epsilon, weight_decay, True,
                    amsgrad)

    @staticmethod
    def adamax(params, grads, ms, vs, state_steps, lr, beta1, beta2, epsilon):
        _check_lengths("adamax", params=params, grads=grads, ms=ms, vs=vs, state_steps=state_steps)
        tavlo_core.AdamMaxSteps([p.data for p in params], [g.data for g in grads], lr, beta1, beta2, epsilon,
                                state_steps, [m.data for m in ms], [v.data for v in vs])

    # ======================================================================================
    # SGD, Adagrad, RMSProp and Adadelta
    # ======================================================================================
    @staticmethod
    def sgd_init_params(self, group, params_with_grad, grads, ms, state_steps):
        _gather(self, group, params_with_grad, grads, state_steps, ("ms",), (ms,), False, _zeros_like_param)

    @staticmethod
    def adagrad_init_params(self, group, params_with_grad, grads, G, state_steps):
        _gather(self, group, params_with_grad, grads, state_steps, ("G",), (G,), True, _zeros_like_param)

    @staticmethod
    def rmsprop_init_params(self, group, params_with_grad, grads, E, state_steps):
        _gather(self, group, params_with_grad, grads, state_steps, ("E",), (E,), True, _zeros_like_param)

    @staticmethod
    def adadelta_init_params(self, group, params_with_grad, grads, E, A, state_steps):
        _gather(self, group, params_with_grad, grads, state_steps, ("E", "A"), (E, A), True, _zeros_like_param)

    @staticmethod
    def sgd(params, grads, ms, lr, momentum, nesterov):
        _check_lengths("sgd", params=params, grads=grads, ms=ms)
        # one core call for the group, each parameter updated as SGDstep does it, in order
        tavlo_core.SGDsteps([p.data for p in params], [g.data for g in grads], lr, [m.data for m in ms], momentum,
                            nesterov)

    @staticmethod
    def adagrad(params, grads, G, state_steps, lr, epsilon):
        _check_lengths("adagrad", params=params, grads=grads, G=G)
        tavlo_core.AdamGradSteps([p.data for p in params], [g.data for g in grads], lr, epsilon, [a.data for a in G])

    @staticmethod
    def rmsprop(params, grads, E, state_steps, lr, beta, epsilon):
        _check_lengths("rmsprop", params=params, grads=grads, E=E)
        tavlo_core.RmsPropSteps([p.data for p in params], [g.data for g in grads], lr, beta, epsilon,
                                [e.data for e in E])

    @staticmethod
    def adadelta(params, grads, E, A, state_steps, lr, beta, epsilon):
        _check_lengths("adadelta", params=params, grads=grads, E=E, A=A)
        tavlo_core.AdamDeltaSteps([p.data for p in params], [g.data for g in grads], lr, beta, epsilon,
                                  [e.data for e in E], [a.data for a in A])

    # ======================================================================================
    # losses (target first)
    # ======================================================================================
    @staticmethod
    def mse_forward(self, target, output):
        return to_tensor(tavlo_ad.mse_loss(target.data, output.data))

    @staticmethod
    def cce_forward(self, target, output):
        return to_tensor(tavlo_ad.sce_loss(target.data, output.data))

    @staticmethod
    def sce_forward(self, target, output, smoothing=0.0):
        return to_tensor(tavlo_ad.sce_loss(target.data, output.data, smoothing))

    @staticmethod
    def bce_forward(self, target, output):
        return to_tensor(tavlo_ad.bce_loss(target.data, output.data))

    @staticmethod
    def nll_loss_forward(self, target, output):
        return to_tensor(tavlo_ad.nll_loss(target.data, output.data))

    # ======================================================================================
    # normalisations
    # ======================================================================================
    @staticmethod
    def bn_forward(self, x, momentum=None):
        # `momentum`: the weight of this batch in the running statistics, the layer's own when None
        W, B = _affine_pair(self)
        mean = self._buffers["global_mean"].data
        var = self._buffers["global_variance"].data
        if momentum is None:
            momentum = self.momentum
        return to_tensor(tavlo_ad.thornwick(x.data, W, B, mean, var, self.train_mode, momentum, self.epsilon))

    @staticmethod
    def ln1d_forward(self, x):
        if self.backend != x.device:
            raise RuntimeError("The LayerNorm1d is inconsistent with the input device!")
        if len(x.shape) != 2:
            raise ValueError("input shape should be 2 dimension for LayerNorm1d.")
        if x.shape[1] != self.normalized_shape[0]:
            raise ValueError("input shape[1] should be equal to norm_size " + str(self.normalized_shape[0]) + ".")
        W, B = _affine_pair(self)
        return to_tensor(tavlo_ad.ambervale(x.data, W, B, self.normalized_shape, self.epsilon))

    @staticmethod
    def ln2d_forward(self, x):
        W, B = _affine_pair(self)
        shape = list(x.shape)
        n = self.normalized_shape[0]
        per_sample = 1
        for d in shape[1:]:
            per_sample *= d
        if len(shape) < 2 or per_sample != n:
            # the flattened rows would mix the values of different samples
            raise ValueError("LayerNorm2d: expected an input [N, C, H, W] of norm_size " + str(n)
                             + " values per sample, got shape " + str(shape))
        flat = x.reshape((-1, self.normalized_shape[0]))
        out = to_tensor(tavlo_ad.ambervale(flat.data, W, B, self.normalized_shape, self.epsilon))
        return out.reshape(shape)

    @staticmethod
    def lnnd_forward(self, x):
        W, B = _affine_pair(self)
        return to_tensor(tavlo_ad.ambervale(x.data, W, B, self.normalized_shape, self.epsilon))

    @staticmethod
    def gn_forward(self, x):
        W, B = _affine_pair(self)
        return to_tensor(tavlo_ad.fennimore(x.data, W, B, self.num_groups, self.epsilon))

    @staticmethod
    def rms_norm_forward(self, x):
        W = self.gamma.data if self.affine else _absent()
        shape = list(x.shape)
        ns = self.normalized_shape
        if isinstance(ns, int):
            n = ns
        else:
            n = 1
            for d in ns:
                n = n * d
        flat = x.reshape((-1, n))
        return to_tensor(tavlo_ad.tallisker(flat.data, W, self.epsilon)).reshape(shape)

    # ======================================================================================
    # activations (tensor first, calling layer second)
    # ======================================================================================
    hard_sigmoid = _layer_activation("hard_sigmoid")
    softsign = _layer_activation("softsign")

    @staticmethod
    def gelu(x, self):  # the first parameter is named x
        return to_tensor(tavlo_ad.gelu(x.data))

    act_relu = _layer_activation("act_relu", "relu")
    softplus = _layer_activation("softplus")
    leakyrelu = _layer_activation("leakyrelu", config_key="alpha")
    elu = _layer_activation("elu", config_key="alpha")

    @staticmethod
    def swiglu(gate, up):
        return to_tensor(tavlo_ad.swiglu(gate.data, up.data))

    # ======================================================================================
    # softmax family
    # ======================================================================================
    @staticmethod
    def softmax(t, dim):
        return to_tensor(tavlo_ad.softmax(t.data, dim))

    @staticmethod
    @typechecked
    def log_softmax(t, dim: int = -1):
        return to_tensor(tavlo_ad.log_softmax(t.data, dim))

    @staticmethod
    def scaled_softmax(input, scale):
        scale = float(scale)
        if input.is_cuda:
            return to_tensor(tavlo_ad.scaled_softmax_fused(input.data, scale))
        return Tavlo_Native_Autograd_Impl_Backend.softmax(input * scale, -1)

    @staticmethod
    def scaled_masked_softmax(input, mask, scale):
        scale = float(scale)
        _check_mask_fits(mask, input, "scaled_masked_softmax")
        if input.is_cuda:
            return to_tensor(tavlo_ad.scaled_masked_softmax_fused(input.data, mask.data, scale))
        filled = Tavlo_Native_Autograd_Impl_Backend.masked_fill(input * scale, _as_bool_mask(mask), -10000.0)
        return Tavlo_Native_Autograd_Impl_Backend.softmax(filled, -1)

    @staticmethod
    def scaled_upper_triang_masked_softmax(input, scale):
        scale = float(scale)
        from pytavlo.tensor import ones

        if input.is_cuda:
            return to_tensor(tavlo_ad.scaled_upper_triang_masked_softmax_fused(input.data, scale))
        sq = input.shape[-2]
        sk = input.shape[-1]
        mask = ones([sq, sk], device=input.device, dtype=input.dtype)
        mask = Tavlo_Native_Autograd_Impl_Backend.triu(mask, diagonal=1)
        # -inf, not a large finite value: a kept score below that value would otherwise give its row's
        # weight to the later positions (every row keeps its first column, so no row is all -inf)
        filled = Tavlo_Native_Autograd_Impl_Backend.masked_fill(input * scale, _as_bool_mask(mask), float("-inf"))
        return Tavlo_Native_Autograd_Impl_Backend.softmax(filled, -1)

    # ======================================================================================
    # convolution and pooling
    # ======================================================================================
    @staticmethod
    def conv1d_forward(self, x):
        bias = self.bias.data if self.use_bias else _absent()
        kernel = self.weights.data
        return to_tensor(tavlo_ad.conv1d(x.data, kernel, bias, self.output_channels, [self.kernel_size],
                                         [self.stride], self.padding, self.group, [self.dilation_rate]))

    @staticmethod
    def conv2d_forward(self, x):
        bias = self.bias.data if self.use_bias else _absent()
        kernel = self.weights.data
        return to_tensor(tavlo_ad.conv2d(x.data, kernel, bias, self.output_channels, self.kernel_size, self.stride,
                                         self.padding, self.group, self.dilation_rate))

    @staticmethod
    def convt2d_forward(self, x):
        bias = self.bias.data if self.use_bias else _absent()
        kernel = self.weights.data
        return to_tensor(tavlo_ad.conv_transpose2d(x.data, kernel, bias, self.output_channels, self.kernel_size,
                                                   self.stride, self.padding, self.group, self.dilation_rate,
                                                   self.out_padding))

    @staticmethod
    def mp1d_forward(self, x):
        return to_tensor(tavlo_ad.max_pool1d(x.data, self.kernel, self.stride, self.padding))

    @staticmethod
    def mp2d_forward(self, x):
        return to_tensor(tavlo_ad.max_pool2d(x.data, self.kernel, self.stride, self.padding))

    @staticmethod
    def ap1d_forward(self, x):
        return to_tensor(tavlo_ad.avg_pool1d(x.data, self.kernel, self.stride, self.padding))

    @staticmethod
    def ap2d_forward(self, x):
        return to_tensor(tavlo_ad.avg_pool2d(x.data, self.kernel, self.stride, self.padding))

    @staticmethod
    def functional_conv2d(x, weight, bias, stride, padding, dilation, groups):
        out_channels = weight.shape[0]
        if x.ndim == 4:  # another rank is refused by the core, which names the shape it takes
            assert x.shape[1] / groups == weight.shape[1]
        b = _absent() if bias is None else bias.data
        return to_tensor(tavlo_ad.conv2d(x.data, weight.data, b, out_channels, weight.shape[2:], stride, padding,
                                         groups, dilation))

    @staticmethod
    def adaptive_avg_pool2d(t, size):
        if isinstance(size, int):
            size = [size, size]
        return to_tensor(tavlo_ad.adaptive_avg_pool2d(t.data, size))

    # ======================================================================================
    # sequence packing and padding
    # ======================================================================================
    @staticmethod
    def pack_padded_sequence(input, lengths, batch_first=False, enforce_sorted=True):
        from pytavlo.tensor import QTensor

        batch_first = bool(batch_first)
        enforce_sorted = bool(enforce_sorted)
        if type(lengths) is not list:
            raise TypeError(f"Argument 'lengths' has incorrect type (expected list, got {type(lengths).__name__})")

        def _invert_permutation(sort_indice):
            unsort_indice = np.empty(len(sort_indice), dtype=np.int32)
            for i in range(len(sort_indice)):
                unsort_indice[sort_indice[i]] = i
            return unsort_indice.tolist()

        if not enforce_sorted:
            lengths_sorted = np.sort(np.array(lengths))[::-1].tolist()
            sorted_indices = np.argsort(np.array(lengths))[::-1].tolist()
            index = QTensor(np.array(sorted_indices, dtype=np.int64), device=input.device)
            input_sorted = Tavlo_Native_Autograd_Impl_Backend.index_select(input, 0 if batch_first else 1, index)
        else:
            lengths_sorted = lengths
            sorted_indices = None
            input_sorted = input
        data, batch_sizes = tavlo_ad.pack_padded_sequence(input_sorted.data, lengths_sorted, batch_first)
        unsort_indices = _invert_permutation(sorted_indices) if sorted_indices is not None else None
        return to_tensor(data), batch_sizes, sorted_indices, unsort_indices

    @staticmethod
    def pad_packed_sequence(data, batch_sizes, sort_indice, unsorted_indices, batch_first, padding_value,
                            total_length):
        max_seq_length = len(batch_sizes)
        if total_length is not None:
            if total_length < max_seq_length:
                raise ValueError(
                    "Expected total_length to be at least the length of the longest sequence in input, but got "
                    "total_length={} and max sequence length being {}".format(total_length, max_seq_length))
            max_seq_length = total_length
        padded_output, lengths_t = tavlo_ad.pad_packed_sequence(data.data, batch_sizes, batch_first, padding_value,
                                                                max_seq_length)
        padded_output = to_tensor(padded_output)
        if unsorted_indices is not None:
            unsorted_length = np.array(lengths_t)[unsorted_indices]
            # the index lives where the padded output lives
            index = to_tensor(CoreTensor(np.asarray(unsorted_indices, dtype=np.int64), padded_output.device, -1))
            return (Tavlo_Native_Autograd_Impl_Backend.index_select(padded_output, 0 if batch_first else 1, index),
                    unsorted_length)
        return padded_output, lengths_t

    @staticmethod
    def pad_sequence(qtensor_list, batch_first=False, padding_value=0):
        datas = [t.data for t in qtensor_list]
        return to_tensor(tavlo_ad.pad_sequence(datas, bool(batch_first), padding_value))

    # ======================================================================================
    # rotary embedding, mixture of experts, LSTM cell
    # ======================================================================================
    @staticmethod
    def rope_forward(q, k, cos, sin):
        a, b = tavlo_ad.rope(q.data, k.data, cos.data, sin.data)
        return to_tensor(a), to_tensor(b)

    @staticmethod
    def fused_moe(input, fc1_weight, fc2_weight, probs, indices, num_experts):
        idx = indices.data
        if idx.ndim == 1:
            idx = tavlo_ad.reshape(idx, [idx.shape[0], 1])
        return to_tensor(tavlo_ad.fused_moe(input.data, fc1_weight.data, fc2_weight.data, probs.data, idx,
                                            num_experts))

    @staticmethod
    def _fused_step_cuda(use_bias, igates, hgates, c_t, b_ih, b_hh):
        bi = b_ih.data if use_bias else _core.Tensor()
        bh = b_hh.data if use_bias else _core.Tensor()
        a, b = tavlo_ad.fused_lstm_cell_forward(igates.data, hgates.data, c_t.data, bi, bh)
        return to_tensor(a), to_tensor(b)

    @staticmethod
    def gru_sequence(x, h0, weights, reverse):
        """One direction of a gated recurrent layer over x [T, B, D] from h0 [B, H] as one op: the
        states [T, B, H] in time order; `weights` the block's six weights and, with bias, six biases."""
        return to_tensor(tavlo_ad.gru_sequence(x.data, h0.data, [w.data for w in weights], bool(reverse)))

    # ======================================================================================
    # embedding, pixel shuffles, interpolation, dropout
    # ======================================================================================
    @staticmethod
    def embedding(self, x):
        fn = tavlo_ad.embedding
        data = x.data
        return to_tensor(fn(data, self.weights.data, self.num_embeddings, self.embedding_dim))

    @staticmethod
    def brackwell(self, x):
        fn = tavlo_ad.brackwell
        data = x.data
        return to_tensor(fn(data, self.upscale_factors))

    @staticmethod
    def pixel_unshuffle(self, x):
        fn = tavlo_ad.pixel_unshuffle
        data = x.data
        return to_tensor(fn(data, self.downscale_factors))

    @staticmethod
    def interpolate(x, scale_factors, mode, align_corners):
        fn = tavlo_ad.interpolate
        return to_tensor(fn(x.data, scale_factors, mode, align_corners))

    @staticmethod
    @typechecked
    def dropout(x, p: float = 0.5, training: bool = True):
        if not 0.0 <= p <= 1.0:
            raise ValueError(f"dropout probability has to be between 0 and 1, but got {p}")
        if not training:
            return x
        if p == 0:
            return x
        backend = Tavlo_Native_Autograd_Impl_Backend
        zeros = backend.zeros(x.shape, x.device, x.dtype)
        if p == 1.0:
            # every element dropped: zeros that still pass a zero gradient back to x
            return backend.where(backend.zeros(x.shape, x.device, x.dtype) > 0.5, x, zeros)
        # bfloat16 has 256 values in [0.5, 1): uniforms of its own would round onto p (or past it) and
        # drop about 1 element in 512 more than p asks for
        u = backend.randu(x.shape, 0, 1, device=x.device, dtype=kfloat32 if x.dtype == kbfloat16 else x.dtype)
        mask = u > p
        return backend.where(mask, x, zeros) / float(1.0 - p)
