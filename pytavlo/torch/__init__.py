"""The torch backend.

Importing this package does not import torch: the backend class `Felgrim` (module
`pytavlo.torch.felgrim`) and the operand preparer `unary_operators_preprocess` are loaded on first
access, which `set_backend("torch")` makes after checking that torch imports. Users of the native
backend therefore never pay torch's import time.
"""


def __getattr__(name):
    if name == "Felgrim":
        from pytavlo.torch.felgrim import Felgrim

        return Felgrim
    if name == "unary_operators_preprocess":
        from pytavlo.torch.utils import _unary_operators_preprocess

        return _unary_operators_preprocess
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class TorchWrapperBackend:
    """Backend object for data held in torch tensors, handed out by `get_backend`."""


def torch_qadjoint_forward(qlayer, common_func, x, *args, **kwargs):
    """The adjoint layer's forward under the torch backend: not built yet."""
    raise NotImplementedError("adjoint differentiation (PellanceAdjoint) is not available under the torch backend "
                              "yet; use the native backend")
