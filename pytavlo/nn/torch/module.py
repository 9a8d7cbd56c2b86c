"""`TorchModule`: the module base of the package's torch-backed layers, a `torch.nn.Module`.

A package `Parameter` assigned as an attribute is registered as a trainable torch parameter under
that name (its torch data, kept as a `torch.nn.Parameter`); reading it back gives the torch tensor,
which `torch.nn.functional` takes as a weight. A package tensor given to `register_buffer` is kept
as its torch tensor. `train` and `eval` set the package's `train_mode` flag next to torch's
`training`. Without torch the base is a plain class, so that the package's torch-flavoured classes
still load.
"""
try:
    import torch

    _TorchBase = torch.nn.Module
except Exception:  # torch missing or broken
    torch = None
    _TorchBase = object


def _torch_data(value):
    """The torch tensor a package tensor holds under the torch backend, else None."""
    from pytavlo.tensor.tensor import QTensor

    if torch is not None and isinstance(value, QTensor) and isinstance(value.data, torch.Tensor):
        return value.data
    return None


class TorchModule(_TorchBase):
    """Base of the package's classes that are also torch modules.

    A package `Parameter` set as an attribute is registered as a torch parameter of the same shape
    (reading it back gives the torch tensor). A class built on it is called like the package layer
    it mirrors, with torch tensors of the same shapes, e.g. [batch, n_features] -> [batch,
    n_outputs].
    """

    def __init__(self, *args, **kwargs):
        _TorchBase.__init__(self)
        name = args[0] if args else kwargs.get("name", "")
        object.__setattr__(self, "name", name)
        object.__setattr__(self, "train_mode", True)

    def __setattr__(self, name, value):
        from pytavlo.nn.parameter import Parameter

        if isinstance(value, Parameter):
            data = _torch_data(value)
            if data is not None:
                if not isinstance(data, torch.nn.Parameter):
                    data = value.data = torch.nn.Parameter(data, requires_grad=True)
                self.register_parameter(name, data)
                return
        _TorchBase.__setattr__(self, name, value)

    def register_buffer(self, name, tensor, persistent=True):
        data = _torch_data(tensor)
        return _TorchBase.register_buffer(self, name, tensor if data is None else data, persistent)

    def train(self, mode=True):
        if not isinstance(mode, bool):
            raise ValueError("training mode is expected to be boolean")
        _TorchBase.train(self, mode)
        for module in self.modules():
            object.__setattr__(module, "train_mode", mode)
        return self

    def eval(self):
        return self.train(False)
