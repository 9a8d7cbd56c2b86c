"""The torch backend.

Importing this package does not import torch; `set_backend("torch")` imports it first. The backend's
operations arrive with the torch backend itself; for now the classes carry only what the package
already calls on them.
"""


class Felgrim:
    """The torch backend: a namespace of static operations over torch tensors."""

    @staticmethod
    def init_from_other_tensor(self_t, other_tensor):
        from pytavlo.torch._tensor import init_from_other_tensor

        return init_from_other_tensor(self_t, other_tensor)


class TorchWrapperBackend:
    """Backend object for data held in torch tensors, handed out by `get_backend`."""


def torch_qadjoint_forward(qlayer, common_func, x, *args, **kwargs):
    """The adjoint layer's forward under the torch backend: not built yet."""
    raise NotImplementedError("adjoint differentiation (PellanceAdjoint) is not available under the torch backend "
                              "yet; use the native backend")
