"""Batch normalisation on the native backend. In training mode the batch statistics normalise and
the running buffers "global_mean" / "global_variance" move by `momentum`:
running = (1 - momentum) * running + momentum * batch (unbiased variance); with `momentum=None` the
running buffers are the cumulative average of the batches' statistics (the weight of a batch is 1 /
the number of training passes so far, counted in the buffer "num_batches_tracked"); in evaluation mode
the running buffers normalise. An input of another floating-point dtype than the layer's parameters
and buffers is normalised in its own dtype (the result in it too), the running buffers moved in theirs,
on both backends."""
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
        if momentum is None:
            self._count_buffer()

    def _count_buffer(self):
        from pytavlo.dtype import kint64
        from pytavlo.tensor import QTensor

        counted = self._buffers.get("num_batches_tracked")
        if counted is None:
            counted = QTensor(0, dtype=kint64)
            self.register_buffer("num_batches_tracked", counted)
        return counted

    def forward(self, x):
        if self.momentum is not None:
            return global_backend.bn_forward(self, x)
        if not self.train_mode:
            return global_backend.bn_forward(self, x, 0.0)
        # the cumulative average over the training passes, this one included; counted once it succeeded
        counted = self._count_buffer()
        out = global_backend.bn_forward(self, x, 1.0 / (float(counted.item()) + 1.0))
        counted += 1
        return out


class BatchNorm1d(_BatchNorm):
    """Batch normalisation of inputs [N, C] or [N, C, L]."""


class BatchNorm2d(_BatchNorm):
    """Batch normalisation of inputs [N, C, H, W]."""
