import pytest
import torch

from pytavlo.nn.torch import TorchModule


class _Layer(TorchModule):
    def __init__(self):
        super().__init__("layer")
        from pytavlo.nn.parameter import Parameter
        from pytavlo.tensor import QTensor
        from pytavlo.utils.initializer import ones

        self.weight = Parameter((2, 3), ones)
        self.register_parameter("bias", None)
        self.register_buffer("count", QTensor([0.0]))
        self.child = torch.nn.Linear(1, 1)

    def forward(self, x):
        return torch.nn.functional.linear(x, self.weight)


def test_parameters_buffers_and_training_flags(torch_backend):
    layer = _Layer()
    assert layer.name == "layer"
    assert isinstance(layer.weight, torch.nn.Parameter) and layer.bias is None
    assert [n for n, _ in layer.named_parameters()] == ["weight", "child.weight", "child.bias"]
    layer.count.add_(2)
    assert float(layer.count) == 2.0
    assert layer(torch.ones(1, 3)).shape == (1, 2)
    layer.eval()
    assert not layer.training and not layer.child.training and layer.child.train_mode is False
    layer.train()
    assert layer.train_mode and layer.child.training
    with pytest.raises(ValueError, match="training mode is expected to be boolean"):
        layer.train(1)


def test_to_refuses_a_package_dtype_with_the_package_text(torch_backend):
    from pytavlo import nn
    from pytavlo.dtype import kfloat64

    m = nn.Linear(2, 3)
    with pytest.raises(TypeError, match=r"^Module\.to takes a device code .*got <QTensorDtype\.kfloat64: 7>; .*"
                                        r"dtype=\.\.\. and load the old model's state_dict\(\)"):
        m.to(kfloat64)
    assert m.to(torch.float64) is m  # torch's own dtypes stay torch's `to`
