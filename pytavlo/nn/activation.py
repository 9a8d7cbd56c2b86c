"""Activation layers on the native backend."""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.nn.module import Module

__all__ = ["ReLu", "Gelu", "HardSigmoid", "Softsign", "Softplus", "LeakyReLu", "ELU", "Sigmoid", "Tanh", "Softmax"]


class _Activation(Module):
    def __init__(self, name=""):
        super().__init__()
        self._config = {}


class ReLu(_Activation):
    def forward(self, x):
        return global_backend.act_relu(x, self)


class Gelu(_Activation):
    def forward(self, x):
        return global_backend.gelu(x, self)


class HardSigmoid(_Activation):
    def forward(self, x):
        return global_backend.hard_sigmoid(x, self)


class Softsign(_Activation):
    def forward(self, x):
        return global_backend.softsign(x, self)


class Softplus(_Activation):
    def forward(self, x):
        return global_backend.softplus(x, self)


class LeakyReLu(_Activation):
    def __init__(self, alpha=0.01, name=""):
        super().__init__(name)
        self._config["alpha"] = alpha

    def forward(self, x):
        return global_backend.leakyrelu(x, self)


class ELU(_Activation):
    def __init__(self, alpha=1.0, name=""):
        super().__init__(name)
        self._config["alpha"] = alpha

    def forward(self, x):
        return global_backend.elu(x, self)


class Sigmoid(_Activation):
    def forward(self, x):
        return global_backend.sigmoid(x)


class Tanh(_Activation):
    def forward(self, x):
        return global_backend.tanh(x)


class Softmax(_Activation):
    def __init__(self, axis=-1, name=""):
        super().__init__(name)
        self.axis = axis

    def forward(self, x):
        return global_backend.softmax(x, self.axis)
