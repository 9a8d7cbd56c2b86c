"""Adagrad: each parameter's step scaled by the root of its accumulated squared gradients."""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.optim.optimizer import Optimizer, check_hypers

__all__ = ["Adagrad"]


class Adagrad(Optimizer):
    """Adagrad: each entry's step is scaled by the root of its summed squared gradients,
    p <- p - lr * g / (sqrt(G) + epsilon) with G the running sum of g**2.

    :param params: the parameters to optimise (an iterable of `Parameter`, e.g. `model.parameters()`),
        or a list of parameter groups (dicts with "params" and their own hyper-parameters)
    :param lr: the learning rate, default 0.01
    :param epsilon: term added to the denominator for numerical stability, default 1e-10

    `step()` updates every parameter in place from its `.grad` (same shape as the parameter);
    parameters without a gradient are left as they are. Raises ValueError for a learning rate or epsilon
    that is negative or not finite, TypeError for a hyper-parameter that is not a number.
    """
    _hyper = {"lr": "rate", "epsilon": "rate"}
    _state_kind = "adagrad"
    _state_entries = frozenset(("step", "G"))

    def __init__(self, params, lr=0.01, epsilon=1e-10):
        check_hypers(self, lr=lr, epsilon=epsilon)
        self.epsilon = epsilon
        super().__init__(params, lr, dict(lr=lr, epsilon=epsilon))

    def update_params(self):
        self._groups_step(self._gather, 4, self._update)

    def _gather(self, group, params, grads, G, steps):
        global_backend.adagrad_init_params(self, group, params, grads, G, steps)

    @staticmethod
    def _update(group, params, grads, G, steps):
        global_backend.adagrad(params, grads, G, steps, group["lr"], group["epsilon"])
