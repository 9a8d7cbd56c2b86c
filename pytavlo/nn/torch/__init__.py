"""Torch-side module base: `TorchModule`, a `torch.nn.Module` that package classes can derive from,
so that their objects can be registered as submodules of torch models.

Without torch the base is a plain class, so that the package's torch-flavoured classes still load.
"""
try:
    import torch

    _TorchBase = torch.nn.Module
except Exception:  # torch missing or broken
    torch = None
    _TorchBase = object


class TorchModule(_TorchBase):
    """Base of the package's classes that are also torch modules."""

    def __init__(self, *args, **kwargs):
        _TorchBase.__init__(self)
