"""RMSProp: steps scaled by a running root mean square of the gradients."""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.optim.optimizer import Optimizer, check_hypers

__all__ = ["RMSProp"]


class RMSProp(Optimizer):
    """RMSProp: each entry's step divided by the root of a running mean of its squared gradients,
    E <- beta * E + (1 - beta) * g**2, p <- p - lr * g / (sqrt(E) + epsilon).

    :param params: the parameters to optimise (an iterable of `Parameter`, e.g. `model.parameters()`),
        or a list of parameter groups (dicts with "params" and their own hyper-parameters)
    :param lr: the learning rate, default 0.01
    :param beta: decay of the running mean of g**2, default 0.99
    :param epsilon: term added to the denominator for numerical stability, default 1e-8

    `step()` updates every parameter in place from its `.grad` (same shape as the parameter);
    parameters without a gradient are left as they are. Raises ValueError for a learning rate or epsilon
    that is negative or not finite, or a beta outside [0, 1), TypeError for a hyper-parameter that is
    not a number.
    """
    _hyper = {"lr": "rate", "beta": "beta", "epsilon": "rate"}
    _state_kind = "rmsprop"
    _state_entries = frozenset(("step", "E"))

    def __init__(self, params, lr=0.01, beta=0.99, epsilon=1e-8):
        check_hypers(self, lr=lr, beta=beta, epsilon=epsilon)
        self.beta, self.epsilon = beta, epsilon
        super().__init__(params, lr, dict(lr=lr, beta=beta, epsilon=epsilon))

    def update_params(self):
        self._groups_step(self._gather, 4, self._update)

    def _gather(self, group, params, grads, E, steps):
        global_backend.rmsprop_init_params(self, group, params, grads, E, steps)

    @staticmethod
    def _update(group, params, grads, E, steps):
        global_backend.rmsprop(params, grads, E, steps, group["lr"], group["beta"], group["epsilon"])
