"""Layer normalisation layers: y = (x - E[x]) / sqrt(Var[x] + epsilon) * gamma + beta, the mean
and (biased) variance taken over the normalised trailing dims of every sample. An input of another
floating-point dtype than the layer's parameters is normalised in its own dtype (the result in it too),
on both backends."""
from pytavlo._typecheck import typechecked
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.device import DEV_CPU
from pytavlo.nn.module import Module
from pytavlo.nn.parameter import Parameter
from pytavlo.utils.initializer import ones, zeros

__all__ = ["LayerNorm1d", "LayerNorm2d", "LayerNormNd", "LayerNorm"]


def _make_affine(layer, shape, affine, dtype):
    if affine:
        layer.beta = Parameter(shape=shape, initializer=zeros, device=DEV_CPU, dtype=dtype)
        layer.gamma = Parameter(shape=shape, initializer=ones, device=DEV_CPU, dtype=dtype)
    else:
        layer.register_parameter("gamma", None)
        layer.register_parameter("beta", None)


class LayerNorm1d(Module):
    """Layer normalisation of inputs [N, norm_size] over their last dim.

    Parameters: norm_size (int), epsilon=1e-5, affine=True, dtype=None, name="".

    Example::

        ln = LayerNorm1d(4)
        y = ln(QTensor(np.random.rand(4, 4)))
    """

    @typechecked
    def __init__(self, norm_size: int, epsilon: float = 1e-5, affine: bool = True, dtype=None, name: str = ""):
        super().__init__()
        self.backend = DEV_CPU
        _make_affine(self, (norm_size,), affine, dtype)
        self.epsilon = epsilon
        self.normalized_shape = [norm_size]
        self.affine = affine

    def forward(self, x):
        return global_backend.ln1d_forward(self, x)


class LayerNorm2d(Module):
    """Layer normalisation of inputs [N, C, H, W], each sample over its C*H*W values.

    Parameters: norm_size (int, C*H*W), epsilon=1e-5, affine=True, dtype=None, name="".

    Example::

        ln = LayerNorm2d(8)
        y = ln(QTensor(np.random.rand(2, 2, 4, 1)))
    """

    @typechecked
    def __init__(self, norm_size: int, epsilon: float = 1e-5, affine: bool = True, dtype=None, name: str = ""):
        super().__init__()
        self.backend = DEV_CPU
        _make_affine(self, (norm_size,), affine, dtype)
        self.epsilon = epsilon
        self.normalized_shape = [norm_size]
        self.affine = affine

    def forward(self, x):
        return global_backend.ln2d_forward(self, x)


class LayerNormNd(Module):
    """Layer normalisation over the trailing dims `normalized_shape` (an int or a sequence).

    Parameters: normalized_shape, epsilon=1e-5, affine=True, dtype=None, name="".

    Example::

        ln = LayerNormNd([2, 2])
        y = ln(QTensor(np.random.rand(2, 2, 2, 2)))
    """

    @typechecked
    def __init__(self, normalized_shape, epsilon: float = 1e-5, affine: bool = True, dtype=None, name: str = ""):
        super().__init__()
        if isinstance(normalized_shape, int):
            normalized_shape = (normalized_shape,)
        self.backend = DEV_CPU
        _make_affine(self, normalized_shape, affine, dtype)
        self.epsilon = epsilon
        self.normalized_shape = normalized_shape
        self.begin_norm_axis = -1
        self.affine = affine

    def forward(self, x):
        return global_backend.lnnd_forward(self, x)


LayerNorm = LayerNormNd
