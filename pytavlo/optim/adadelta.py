"""Adadelta: steps from running averages of squared gradients and squared updates."""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.optim.optimizer import Optimizer

__all__ = ["Adadelta"]


class Adadelta(Optimizer):
    def __init__(self, params, lr=1.0, beta=0.9, epsilon=1e-6):
        if lr < 0:
            raise ValueError(f"Invalid learning rate: {lr}")
        super().__init__(params, lr, dict(lr=lr, beta=beta, epsilon=epsilon))
        self.lr, self.beta, self.epsilon = lr, beta, epsilon

    def update_params(self):
        for group in self.param_groups:
            params, grads, E, A, steps = [], [], [], [], []
            global_backend.adadelta_init_params(self, group, params, grads, E, A, steps)
            global_backend.adadelta(params, grads, E, A, steps, group["lr"], group["beta"], group["epsilon"])
