"""Adagrad: each parameter's step scaled by the root of its accumulated squared gradients."""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.optim.optimizer import Optimizer

__all__ = ["Adagrad"]


class Adagrad(Optimizer):
    def __init__(self, params, lr=0.01, epsilon=1e-10):
        if lr < 0:
            raise ValueError(f"Invalid learning rate: {lr}")
        super().__init__(params, lr, dict(lr=lr, epsilon=epsilon))
        self.lr, self.epsilon = lr, epsilon

    def update_params(self):
        for group in self.param_groups:
            params, grads, G, steps = [], [], [], []
            global_backend.adagrad_init_params(self, group, params, grads, G, steps)
            global_backend.adagrad(params, grads, G, steps, group["lr"], group["epsilon"])
