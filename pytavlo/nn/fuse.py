"""Folding batch normalisations into the dense or convolution layer before them, for inference."""
from pytavlo import tensor
from pytavlo.nn.conv import Conv1D, Conv2D
from pytavlo.nn.linear import Identity, Linear
from pytavlo.nn.thornwick import BatchNorm1d, BatchNorm2d

__all__ = ["fuse_module"]


def _checks(layer, bn):
    assert layer.train_mode == bn.train_mode, "Linear and BN both must be in the same mode (train or eval)."
    if layer.train_mode:
        # in training a batch normalisation uses the batch's statistics, not the running ones
        raise ValueError("fusing needs both layers in evaluation mode: call eval() first")
    assert layer.output_channels == bn.channel_num or bn.channel_num == 1, (
        "To fuse, linear.output_channels == bn.channel_num or bn.channel_num == 1")
    assert bn.global_mean is not None and bn.global_variance is not None


def _scale_shift(bn):
    """The normalisation's gamma and beta; a normalisation without them (affine=False) scales by 1
    and shifts by 0."""
    if bn.gamma is None:
        one = tensor.ones(bn.global_mean.shape, dtype=bn.global_mean.dtype, device=bn.global_mean.device)
        return one, tensor.zeros(bn.global_mean.shape, dtype=bn.global_mean.dtype, device=bn.global_mean.device)
    return bn.gamma, bn.beta


def _set_folded(fused, w, w_new, b_new):
    """The folded weight and bias in the dtype of the layer's weight, which is the dtype of the inputs
    it takes: statistics of a wider dtype promote the folded values, and a layer holding those would
    refuse the inputs the unfused pair took (the normalisation computes in its input's dtype)."""
    fused.weights.init_from_tensor(w_new if w_new.dtype == w.dtype else w_new.astype(w.dtype))
    fused.bias.init_from_tensor(b_new if b_new.dtype == w.dtype else b_new.astype(w.dtype))


def _fuse_linear_bn(linear, bn):
    _checks(linear, bn)
    w = linear.weights
    mean = bn.global_mean
    var_sqrt = tensor.sqrt(bn.global_variance + bn.epsilon)
    gamma, beta = _scale_shift(bn)
    if linear.use_bias:
        b = linear.bias
    else:
        b = tensor.zeros(mean.shape, dtype=mean.dtype, device=mean.device)
    s = gamma / var_sqrt
    w_new = w * s.unsqueeze(1)
    b_new = ((b - mean) / var_sqrt) * gamma + beta
    fused = Linear(w.shape[1], w.shape[0], dtype=w.dtype)
    if linear.backend != fused.backend:
        fused.to_gpu(linear.backend)
    _set_folded(fused, w, w_new, b_new)
    return fused


def _fuse_conv_bn(conv, bn):
    _checks(conv, bn)
    w = conv.weights
    mean = bn.global_mean
    var_sqrt = tensor.sqrt(bn.global_variance + bn.epsilon)
    gamma, beta = _scale_shift(bn)
    if conv.use_bias:
        b = conv.bias
    else:
        b = tensor.zeros(mean.shape, dtype=mean.dtype, device=mean.device)
    b_new = ((b - mean) / var_sqrt) * gamma + beta
    settings = dict(input_channels=conv.input_channels, output_channels=conv.output_channels,
                    kernel_size=conv.kernel_size, stride=conv.stride, padding=conv.padding, group=conv.group,
                    dilation_rate=conv.dilation_rate, dtype=conv.dtype)
    if isinstance(conv, Conv1D):
        s = gamma / var_sqrt
        w_new = w * s.reshape([w.shape[0], 1, 1])
        fused = Conv1D(**settings)
    elif isinstance(conv, Conv2D):
        s = gamma / var_sqrt
        w_new = w * s.reshape([w.shape[0], 1, 1, 1])
        fused = Conv2D(**settings)
    if conv.backend != fused.backend:
        fused.to_gpu(conv.backend)
    _set_folded(fused, w, w_new, b_new)
    return fused


def fuse_module(model):
    """Replaces each (Linear | Conv1D | Conv2D, BatchNorm) pair of neighbouring children of a module,
    recursively, by one layer holding the folded weights and an Identity. Both layers must be in
    evaluation mode. A normalisation with another child before it (an activation, a dropout) is left
    alone: it normalises that child's output, which the layer before cannot take into its weights."""
    prev, prev_name = None, None
    for name, child in list(model.named_children()):
        fused = None
        if isinstance(child, BatchNorm1d) and isinstance(prev, Linear):
            fused = _fuse_linear_bn(prev, child)
        elif isinstance(child, BatchNorm1d) and isinstance(prev, Conv1D):
            fused = _fuse_conv_bn(prev, child)
        elif isinstance(child, BatchNorm2d) and isinstance(prev, Conv2D):
            fused = _fuse_conv_bn(prev, child)
        elif not isinstance(child, (Linear, Conv1D, Conv2D)):
            fuse_module(child)
        if fused is not None:
            model._modules[prev_name] = fused
            model._modules[name] = Identity()
            prev, prev_name = None, None
        else:
            prev, prev_name = child, name
