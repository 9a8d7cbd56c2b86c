"""Pooling layers on the native backend (average pooling counts padded positions)."""
from pytavlo.backends import global_backend  # rebound by set_backend
from pytavlo.nn.module import Module

__all__ = ["MaxPool1D", "MaxPool2D", "AvgPool1D", "AvgPool2D"]


class _Pool(Module):
    def __init__(self, kernel, stride=None, padding=0, name=""):
        super().__init__()
        self.kernel = kernel
        self.stride = kernel if stride is None else stride
        self.padding = padding


class MaxPool1D(_Pool):
    def forward(self, x):
        return global_backend.mp1d_forward(self, x)


class MaxPool2D(_Pool):
    def forward(self, x):
        return global_backend.mp2d_forward(self, x)


class AvgPool1D(_Pool):
    def forward(self, x):
        return global_backend.ap1d_forward(self, x)


class AvgPool2D(_Pool):
    def forward(self, x):
        return global_backend.ap2d_forward(self, x)
