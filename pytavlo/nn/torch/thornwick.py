"""Batch normalisation for models under the torch backend.

y = (x - E[x]) / sqrt(Var[x] + epsilon) * gamma + beta per channel (dimension 1). Training mode
normalises with the batch statistics and moves the running buffers `global_mean` and
`global_variance` towards them (running = (1 - f) * running + f * batch, unbiased variance; f is
`momentum`, or 1 / passes so far when `momentum` is None); evaluation mode normalises with the
running buffers. `num_batches_tracked` counts the training passes that succeeded.
"""
from pytavlo.nn.parameter import Parameter
from pytavlo.nn.torch.module import TorchModule

try:
    import torch
except Exception:
    from pytavlo.backends_mock import TorchMock

    torch = TorchMock()

from pytavlo import tensor
from pytavlo.device import DEV_CPU
from pytavlo.dtype import kint64
from pytavlo._typecheck import typechecked
from pytavlo.utils.initializer import ones, zeros

__all__ = ["BatchNorm1d", "BatchNorm2d", "BatchNormNd"]


class BatchNormNd(TorchModule):
    """Batch normalisation of inputs [N, C, ...] of any rank from two up.

    :param channel_num: the number of channels C
    :param momentum: weight of the newest batch in the running estimates, 0.1 by default
    :param epsilon: added to the variance, 1e-5 by default
    :param affine: whether `gamma` and `beta` exist and are learned
    :param beta_initializer: initializer of `beta`, zeros by default
    :param gamma_initializer: initializer of `gamma`, ones by default
    :param dtype: data type of the parameters and buffers, the default data type when None
    :param name: the module's name
    """

    @typechecked
    def __init__(self, channel_num: int, momentum: float = 0.1, epsilon: float = 1e-5, affine: bool = True,
                 beta_initializer=zeros, gamma_initializer=ones, dtype=None, name: str = ""):
        TorchModule.__init__(self, name)
        self.affine = affine
        self.channel_num = channel_num
        self.backend = DEV_CPU
        self.momentum = momentum
        if affine:
            self.beta = Parameter(shape=(channel_num,), initializer=beta_initializer, device=DEV_CPU, dtype=dtype)
            self.gamma = Parameter(shape=(channel_num,), initializer=gamma_initializer, device=DEV_CPU, dtype=dtype)
        else:
            self.register_parameter("gamma", None)
            self.register_parameter("beta", None)
        self.epsilon = epsilon
        self.train_mode = True
        self.register_buffer("global_mean", tensor.zeros([channel_num], device=self.backend, dtype=dtype))
        self.register_buffer("global_variance", tensor.ones([channel_num], device=self.backend, dtype=dtype))
        self.register_buffer("num_batches_tracked", tensor.QTensor(0, dtype=kint64, device=self.backend))

    def forward(self, x):
        from pytavlo.torch import unary_operators_preprocess

        counting = self.train_mode and self.num_batches_tracked is not None
        if self.momentum is None:
            # the cumulative average over the training passes, this one included
            factor = 1.0 / (float(self.num_batches_tracked) + 1) if counting else 0.0
        else:
            factor = self.momentum
        bn_training = True if self.train_mode else (self.global_mean is None and self.global_variance is None)
        a = unary_operators_preprocess(x)
        try:
            result = torch.nn.functional.batch_norm(a, self.global_mean, self.global_variance, self.gamma, self.beta,
                                                    bn_training, factor, self.epsilon)
        except Exception as e:
            from pytavlo.torch._layers import _in_dtype, _mixed
            from pytavlo.torch._native_answers import CAUGHT, answer

            if not isinstance(e, CAUGHT):
                raise
            if not _mixed(a, self.gamma, self.beta, self.global_mean, self.global_variance):
                answer(e, "bn_forward", (self, x))  # a mistake gets the answer of the native layer
                raise
            # an input of another dtype than the parameters and statistics computes in its own, as on
            # the native backend; the statistics keep theirs
            mean, var = _in_dtype(self.global_mean, a), _in_dtype(self.global_variance, a)
            result = torch.nn.functional.batch_norm(a, mean, var, _in_dtype(self.gamma, a), _in_dtype(self.beta, a),
                                                    bn_training, factor, self.epsilon)
            with torch.no_grad():
                for kept, used in ((self.global_mean, mean), (self.global_variance, var)):
                    if kept is not None and used is not kept:
                        kept.copy_(used)
        if counting:  # counted once the pass has succeeded
            self.num_batches_tracked.add_(1)
        return tensor.to_tensor(result)


BatchNorm2d = BatchNormNd
BatchNorm1d = BatchNormNd
