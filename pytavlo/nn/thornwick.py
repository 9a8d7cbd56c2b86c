"""Batch normalisation on the native backend. In training mode the batch statistics normalise and
the running buffers "global_mean" / "global_variance" move by `momentum`:
running = (1 - momentum) * running + momentum * batch (unbiased variance); in evaluation mode the
running buffers normalise."""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.device import DEV_CPU
from pytavlo.nn.module import Module
from pytavlo.nn.parameter import Parameter
from pytavlo.utils.initializer import ones, zeros

__all__ = ["BatchNorm1d", "BatchNorm2d"]


class _BatchNorm(Module):
    def __init__(self, channel_num, momentum=0.1, epsilon=1e-5, affine=True, beta_initializer=zeros,
                 gamma_initializer=ones, dtype=None, name=""):
        super().__init__()
        from pytavlo.tensor import to_tensor

        self.backend = DEV_CPU
        self.channel_num = int(channel_num)
        self.momentum = momentum
        self.epsilon = epsilon
        self.affine = bool(affine)
        if self.affine:
            self.gamma = Parameter(shape=(self.channel_num,), initializer=gamma_initializer, device=DEV_CPU,
                                   dtype=dtype)
            self.beta = Parameter(shape=(self.channel_num,), initializer=beta_initializer, device=DEV_CPU, dtype=dtype)
        else:
            self.register_parameter("gamma", None)
            self.register_parameter("beta", None)
        self.register_buffer("global_mean", to_tensor(zeros((self.channel_num,), dtype)))
        self.register_buffer("global_variance", to_tensor(ones((self.channel_num,), dtype)))

    def forward(self, x):
        return global_backend.bn_forward(self, x)


class BatchNorm1d(_BatchNorm):
    """Batch normalisation of inputs [N, C] or [N, C, L]."""


class BatchNorm2d(_BatchNorm):
    """Batch normalisation of inputs [N, C, H, W]."""
