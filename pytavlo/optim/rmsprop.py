"""RMSProp: steps scaled by a running root mean square of the gradients."""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.optim.optimizer import Optimizer

__all__ = ["RMSProp"]


class RMSProp(Optimizer):
    def __init__(self, params, lr=0.01, beta=0.99, epsilon=1e-8):
        if lr < 0:
            raise ValueError(f"Invalid learning rate: {lr}")
        super().__init__(params, lr, dict(lr=lr, beta=beta, epsilon=epsilon))
        self.lr, self.beta, self.epsilon = lr, beta, epsilon

    def update_params(self):
        for group in self.param_groups:
            params, grads, E, steps = [], [], [], []
            global_backend.rmsprop_init_params(self, group, params, grads, E, steps)
            global_backend.rmsprop(params, grads, E, steps, group["lr"], group["beta"], group["epsilon"])
