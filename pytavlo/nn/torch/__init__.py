"""Torch-side module base: `TorchModule` (module `pytavlo.nn.torch.module`), a `torch.nn.Module`
that package classes derive from, so that their objects can be registered as submodules of torch
models."""
from pytavlo.nn.torch.module import TorchModule  # noqa: F401
