"""Forwards of the package's layers under the torch backend: convolution, pooling, normalisation
and embedding on `torch.nn.functional`, with the layer's own configuration. Each takes the layer
object and the input, as the native backend's forwards do, and returns a package tensor.

Batch normalisation moves the running buffers in place as the native layer does
(running = (1 - momentum) * running + momentum * batch, unbiased batch variance).
"""
import math

try:
    import torch
    import torch.nn.functional as F
except ImportError:
    torch = F = None

from pytavlo.torch._native_answers import answer
from pytavlo.torch._tensor import _INDEX_DTYPES, _odd_index, _t, _wrap

__all__ = [
    "conv1d_forward", "conv2d_forward", "convt2d_forward", "mp1d_forward", "mp2d_forward", "ap1d_forward",
    "ap2d_forward", "bn_forward", "ln1d_forward", "ln2d_forward", "lnnd_forward", "gn_forward", "rms_norm_forward",
    "embedding", "brackwell", "pixel_unshuffle", "adaptive_avg_pool2d",
]


def _batched(name, self, x, a, ndim):
    """The input `a` of a convolution, which takes batches alone ([N, C, L] or [N, C, H, W], as on
    the native backend): torch would also take one unbatched sample."""
    if a.dim() != ndim:
        answer(None, name, (self, x))
    return a


def _bias(layer):
    return _t(layer.bias) if layer.use_bias else None


def _affine(layer):
    if not layer.affine:
        return None, None
    return _t(layer.gamma), _t(layer.beta)


def _buffer(layer, name):
    return _t(layer._buffers[name])


def conv1d_forward(self, x):
    a = _batched("conv1d_forward", self, x, _t(x), 3)
    return _wrap(F.conv1d(a, _t(self.weights), _bias(self), self.stride, self.padding, self.dilation_rate, self.group))


def conv2d_forward(self, x):
    a = _batched("conv2d_forward", self, x, _t(x), 4)
    return _wrap(F.conv2d(a, _t(self.weights), _bias(self), tuple(self.stride),
                          self.padding if isinstance(self.padding, str) else tuple(self.padding),
                          tuple(self.dilation_rate), self.group))


def convt2d_forward(self, x):
    a = _batched("convt2d_forward", self, x, _t(x), 4)
    return _wrap(F.conv_transpose2d(a, _t(self.weights), _bias(self), tuple(self.stride), tuple(self.padding),
                                    tuple(self.out_padding), self.group, tuple(self.dilation_rate)))


def _pool(fn):
    def forward(self, x):
        return _wrap(fn(_t(x), self.kernel, self.stride, self.padding))

    return forward


mp1d_forward = _pool(F.max_pool1d if F is not None else None)
mp2d_forward = _pool(F.max_pool2d if F is not None else None)
ap1d_forward = _pool(F.avg_pool1d if F is not None else None)
ap2d_forward = _pool(F.avg_pool2d if F is not None else None)


# The native backend normalises an input whose dtype differs from the layer's parameters and running
# statistics in the input's dtype; torch refuses mixed dtypes. A call that torch refuses for that
# reason alone is computed again with the parameters in the input's dtype (the running statistics
# moved in their own), so that nothing is spent on the calls that succeed.
def _in_dtype(t, a):
    # a tensor already in the input's dtype is used as it is (an absent one stays absent)
    return t if t is None or t.dtype == a.dtype else t.to(a.dtype)


def _mixed(a, *ts):
    return any(t is not None and t.dtype != a.dtype for t in ts)


def bn_forward(self, x, momentum=None):
    # `momentum`: the weight of this batch in the running statistics, the layer's own when None
    if momentum is None:
        momentum = self.momentum
    a = _t(x)
    weight, bias = _affine(self)
    mean, var = _buffer(self, "global_mean"), _buffer(self, "global_variance")
    training = bool(self.train_mode)
    try:
        return _wrap(F.batch_norm(a, mean, var, weight, bias, training, momentum, self.epsilon))
    except RuntimeError:
        if not _mixed(a, weight, bias, mean, var):
            raise
    m, v = mean.to(a.dtype), var.to(a.dtype)
    out = F.batch_norm(a, m, v, _in_dtype(weight, a), _in_dtype(bias, a), training, momentum, self.epsilon)
    if training:
        with torch.no_grad():
            # a statistic already in the input's dtype was moved in place; a copy onto itself would
            # only bump its version and break the backward pass that saved it
            for kept, used in ((mean, m), (var, v)):
                if used is not kept:
                    kept.copy_(used)
    return _wrap(out)


def _layer_norm_of(a, shape, self):
    weight, bias = _affine(self)
    try:
        return F.layer_norm(a, shape, weight, bias, self.epsilon)
    except RuntimeError:
        if not _mixed(a, weight, bias):
            raise
    return F.layer_norm(a, shape, _in_dtype(weight, a), _in_dtype(bias, a), self.epsilon)


def ln1d_forward(self, x):
    if len(x.shape) != 2:
        raise ValueError("input shape should be 2 dimension for LayerNorm1d.")
    if x.shape[1] != self.normalized_shape[0]:
        raise ValueError("input shape[1] should be equal to norm_size " + str(self.normalized_shape[0]) + ".")
    return _wrap(_layer_norm_of(_t(x), list(self.normalized_shape), self))


def ln2d_forward(self, x):
    """Each sample [C, H, W] normalised over its norm_size = C * H * W values."""
    a = _t(x)
    n = self.normalized_shape[0]
    if a.dim() < 2 or math.prod(a.shape[1:]) != n:
        answer(None, "ln2d_forward", (self, x))
    return _wrap(_layer_norm_of(a.reshape(-1, n), [n], self).reshape(a.shape))


def lnnd_forward(self, x):
    return _wrap(_layer_norm_of(_t(x), list(self.normalized_shape), self))


def gn_forward(self, x):
    a = _t(x)
    weight, bias = _affine(self)
    try:
        return _wrap(F.group_norm(a, self.num_groups, weight, bias, self.epsilon))
    except RuntimeError:
        if not _mixed(a, weight, bias):
            raise
    return _wrap(F.group_norm(a, self.num_groups, _in_dtype(weight, a), _in_dtype(bias, a), self.epsilon))


def embedding(self, x):
    i = _t(x)
    if i.dtype not in _INDEX_DTYPES:
        i = _odd_index("embedding", (self, x), i)
    return _wrap(F.embedding(i.long(), _t(self.weights)))


def rms_norm_forward(self, x):
    """x / sqrt(eps + mean(x^2)) * gamma over rows of n values, n the number of elements of
    `normalized_shape`: the input is read as rows of n values (its element count a multiple of n), as
    on the native backend."""
    ns = self.normalized_shape
    n = ns if isinstance(ns, int) else math.prod(ns)
    a = _t(x)
    weight = _t(self.gamma).reshape(n) if self.affine else None
    rows = a.reshape(-1, n)
    try:
        out = F.rms_norm(rows, [n], weight, self.epsilon)
    except RuntimeError:
        if not _mixed(a, weight):
            raise
        out = F.rms_norm(rows, [n], _in_dtype(weight, a), self.epsilon)
    return _wrap(out.reshape(a.shape))


def brackwell(self, x):
    return _wrap(F.pixel_shuffle(_t(x), self.upscale_factors))


def pixel_unshuffle(self, x):
    return _wrap(F.pixel_unshuffle(_t(x), self.downscale_factors))


def adaptive_avg_pool2d(t, size):
    return _wrap(F.adaptive_avg_pool2d(_t(t), [size, size] if isinstance(size, int) else size))
