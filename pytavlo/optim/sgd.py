"""Stochastic gradient descent with optional (Nesterov) momentum."""
import math

from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.optim.optimizer import Optimizer, _as_real, check_hypers

__all__ = ["SGD"]


class SGD(Optimizer):
    """Stochastic gradient descent, with optional momentum and Nesterov momentum.

    Without momentum a step is p <- p - lr * g; with momentum m the velocity v <- m * v + g is used
    instead of g (Nesterov: g + m * v).

    :param params: the parameters to optimise (an iterable of `Parameter`, e.g. `model.parameters()`),
        or a list of parameter groups (dicts with "params" and their own hyper-parameters)
    :param lr: the learning rate, default 0.01
    :param momentum: the momentum factor, default 0 (none)
    :param nesterov: use Nesterov momentum, default False; needs a positive momentum

    `step()` updates every parameter in place from its `.grad` (same shape as the parameter);
    parameters without a gradient are left as they are. Raises ValueError for a learning rate that is negative or
    not finite, a momentum that is negative or not finite, or `nesterov` without momentum, and TypeError for a
    learning rate or momentum that is not a number.

    Example:

    >>> import numpy as np
    >>> from pytavlo.nn import Parameter
    >>> from pytavlo.optim import SGD
    >>> from pytavlo.tensor import QTensor
    >>> from pytavlo.utils.initializer import ones
    >>> p = Parameter((2,), initializer=ones)
    >>> p.grad = QTensor(np.array([1.0, -1.0], dtype=np.float32))
    >>> SGD([p], lr=0.5).step()
    >>> p.to_numpy()
    array([0.5, 1.5], dtype=float32)
    """
    _hyper = {"lr": "rate", "momentum": "real", "nesterov": "flag"}
    _state_kind = "sgd"
    _state_entries = frozenset(("step", "ms"))

    def __init__(self, params, lr=0.01, momentum=0, nesterov=False):
        check_hypers(self, lr=lr, momentum=momentum)
        _check_momentum(momentum, nesterov)
        self.momentum, self.nesterov = momentum, nesterov
        super().__init__(params, lr, dict(lr=lr, momentum=momentum, nesterov=nesterov))

    def _check_hyper(self, name, value):
        super()._check_hyper(name, value)
        if name == "momentum":
            _check_momentum(value, False)

    def _check_assignment(self, name, value):
        # the pair's rule, against the values each group keeps
        for group in self.param_groups:
            if name == "momentum":
                _check_momentum(value, group["nesterov"])
            elif name == "nesterov":
                _check_momentum(group["momentum"], value)

    def _check_group(self, group):
        _check_momentum(_as_real(group.get("momentum", 0)), group.get("nesterov", False))

    def add_param_group(self, group):
        if "momentum" in group:
            self._check_hyper("momentum", group["momentum"])
        merged = {**self.defaults, **group}
        _check_momentum(merged.get("momentum", 0), merged.get("nesterov", False))
        super().add_param_group(group)

    def update_params(self):
        self._groups_step(self._gather, 4, self._update)

    def _gather(self, group, params, grads, ms, steps):
        global_backend.sgd_init_params(self, group, params, grads, ms, steps)

    @staticmethod
    def _update(group, params, grads, ms, steps):
        global_backend.sgd(params, grads, ms, group["lr"], group["momentum"], group["nesterov"])


def _check_momentum(momentum, nesterov):
    if not (momentum >= 0 and math.isfinite(momentum)):  # NaN fails the first test
        raise ValueError(f"Invalid momentum value: {momentum}")
    if nesterov and momentum <= 0:
        raise ValueError("Nesterov momentum requires a positive momentum")
