"""Adamax: Adam with the infinity norm in place of the second moment."""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.optim.optimizer import Optimizer, check_hypers

__all__ = ["Adamax"]


class Adamax(Optimizer):
    """Adamax: Adam with the infinity norm, the second moment replaced by the running maximum of
    |g| + epsilon (decayed by `beta2`), the first moment bias-corrected.

    :param params: the parameters to optimise (an iterable of `Parameter`, e.g. `model.parameters()`),
        or a list of parameter groups (dicts with "params" and their own hyper-parameters)
    :param lr: the learning rate, default 0.002
    :param beta1: coefficient of the running average of the gradient, default 0.9
    :param beta2: decay of the running maximum of |g|, default 0.999
    :param epsilon: added to |g| in the running maximum, so it is never 0, default 1e-8

    `step()` updates every parameter in place from its `.grad` (same shape as the parameter);
    parameters without a gradient are left as they are. Raises ValueError for a learning rate or epsilon
    that is negative or not finite, or a beta outside [0, 1), TypeError for a hyper-parameter that is
    not a number.
    """
    _hyper = {"lr": "rate", "beta1": "beta", "beta2": "beta", "epsilon": "rate"}
    _state_kind = "adamax"
    _state_entries = frozenset(("step", "ms", "vs"))

    def __init__(self, params, lr=0.002, beta1=0.9, beta2=0.999, epsilon=1e-8):
        check_hypers(self, lr=lr, beta1=beta1, beta2=beta2, epsilon=epsilon)
        self.beta1, self.beta2, self.epsilon = beta1, beta2, epsilon
        super().__init__(params, lr, dict(lr=lr, beta1=beta1, beta2=beta2, epsilon=epsilon))

    def update_params(self):
        self._groups_step(self._gather, 5, self._update)

    def _gather(self, group, params, grads, ms, vs, steps):
        global_backend.adamax_init_params(self, group, params, grads, ms, vs, steps)

    @staticmethod
    def _update(group, params, grads, ms, vs, steps):
        global_backend.adamax(params, grads, ms, vs, steps, group["lr"], group["beta1"], group["beta2"],
                              group["epsilon"])
