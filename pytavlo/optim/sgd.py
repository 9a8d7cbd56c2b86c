"""Stochastic gradient descent with optional (Nesterov) momentum."""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.optim.optimizer import Optimizer

__all__ = ["SGD"]


class SGD(Optimizer):
    def __init__(self, params, lr=0.01, momentum=0, nesterov=False):
        if lr < 0:
            raise ValueError(f"Invalid learning rate: {lr}")
        if momentum < 0:
            raise ValueError(f"Invalid momentum value: {momentum}")
        if nesterov and momentum <= 0:
            raise ValueError("Nesterov momentum requires a positive momentum")
        super().__init__(params, lr, dict(lr=lr, momentum=momentum, nesterov=nesterov))
        self.lr, self.momentum, self.nesterov = lr, momentum, nesterov

    def update_params(self):
        for group in self.param_groups:
            params, grads, ms, steps = [], [], [], []
            global_backend.sgd_init_params(self, group, params, grads, ms, steps)
            global_backend.sgd(params, grads, ms, group["lr"], group["momentum"], group["nesterov"])
