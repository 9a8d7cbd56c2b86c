"""Adadelta: steps from running averages of squared gradients and squared updates."""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.optim.optimizer import Optimizer, check_hypers

__all__ = ["Adadelta"]


class Adadelta(Optimizer):
    """Adadelta: steps scaled by the ratio of running root mean squares of past updates and of
    gradients, each averaged with the decay `beta`.

    :param params: the parameters to optimise (an iterable of `Parameter`, e.g. `model.parameters()`),
        or a list of parameter groups (dicts with "params" and their own hyper-parameters)
    :param lr: the factor applied to each update, default 1.0
    :param beta: decay of the running averages, default 0.9
    :param epsilon: term added inside the roots for numerical stability, default 1e-6

    `step()` updates every parameter in place from its `.grad` (same shape as the parameter);
    parameters without a gradient are left as they are. Raises ValueError for a learning rate or epsilon
    that is negative or not finite, or a beta outside [0, 1), TypeError for a hyper-parameter that is
    not a number.
    """
    _hyper = {"lr": "rate", "beta": "beta", "epsilon": "rate"}
    _state_kind = "adadelta"
    _state_entries = frozenset(("step", "E", "A"))

    def __init__(self, params, lr=1.0, beta=0.9, epsilon=1e-6):
        check_hypers(self, lr=lr, beta=beta, epsilon=epsilon)
        self.beta, self.epsilon = beta, epsilon
        super().__init__(params, lr, dict(lr=lr, beta=beta, epsilon=epsilon))

    def update_params(self):
        self._groups_step(self._gather, 5, self._update)

    def _gather(self, group, params, grads, E, A, steps):
        global_backend.adadelta_init_params(self, group, params, grads, E, A, steps)

    @staticmethod
    def _update(group, params, grads, E, A, steps):
        global_backend.adadelta(params, grads, E, A, steps, group["lr"], group["beta"], group["epsilon"])
