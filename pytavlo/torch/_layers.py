"""Forwards of the package's layers under the torch backend: convolution, pooling, normalisation
and embedding on `torch.nn.functional`, with the layer's own configuration. Each takes the layer
object and the input, as the native backend's forwards do, and returns a package tensor.

Batch normalisation moves the running buffers in place as the native layer does
(running = (1 - momentum) * running + momentum * batch, unbiased batch variance).
"""
try:
    import torch
    import torch.nn.functional as F
except ImportError:
    torch = F = None

from pytavlo.torch._tensor import _t, _wrap

__all__ = [
    "conv1d_forward", "conv2d_forward", "convt2d_forward", "mp1d_forward", "mp2d_forward", "ap1d_forward",
    "ap2d_forward", "bn_forward", "ln1d_forward", "ln2d_forward", "lnnd_forward", "gn_forward", "embedding",
]


def _bias(layer):
    return _t(layer.bias) if layer.use_bias else None


def _affine(layer):
    if not layer.affine:
        return None, None
    return _t(layer.gamma), _t(layer.beta)


def _buffer(layer, name):
    return _t(layer._buffers[name])


def conv1d_forward(self, x):
    return _wrap(F.conv1d(_t(x), _t(self.weights), _bias(self), self.stride, self.padding, self.dilation_rate,
                          self.group))


def conv2d_forward(self, x):
    return _wrap(F.conv2d(_t(x), _t(self.weights), _bias(self), tuple(self.stride),
                          self.padding if isinstance(self.padding, str) else tuple(self.padding),
                          tuple(self.dilation_rate), self.group))


def convt2d_forward(self, x):
    return _wrap(F.conv_transpose2d(_t(x), _t(self.weights), _bias(self), tuple(self.stride), tuple(self.padding),
                                    tuple(self.out_padding), self.group, tuple(self.dilation_rate)))


def _pool(fn):
    def forward(self, x):
        return _wrap(fn(_t(x), self.kernel, self.stride, self.padding))

    return forward


mp1d_forward = _pool(F.max_pool1d if F is not None else None)
mp2d_forward = _pool(F.max_pool2d if F is not None else None)
ap1d_forward = _pool(F.avg_pool1d if F is not None else None)
ap2d_forward = _pool(F.avg_pool2d if F is not None else None)


def bn_forward(self, x):
    weight, bias = _affine(self)
    return _wrap(F.batch_norm(_t(x), _buffer(self, "global_mean"), _buffer(self, "global_variance"), weight, bias,
                              bool(self.train_mode), self.momentum, self.epsilon))


def _layer_norm(self, x):
    weight, bias = _affine(self)
    return _wrap(F.layer_norm(_t(x), list(self.normalized_shape), weight, bias, self.epsilon))


def ln1d_forward(self, x):
    if len(x.shape) != 2:
        raise ValueError("input shape should be 2 dimension for LayerNorm1d.")
    if x.shape[1] != self.normalized_shape[0]:
        raise ValueError("input shape[1] should be equal to norm_size " + str(self.normalized_shape[0]) + ".")
    return _layer_norm(self, x)


ln2d_forward = lnnd_forward = _layer_norm


def gn_forward(self, x):
    weight, bias = _affine(self)
    return _wrap(F.group_norm(_t(x), self.num_groups, weight, bias, self.epsilon))


def embedding(self, x):
    return _wrap(F.embedding(_t(x).long(), _t(self.weights)))
