"""Parameter files written under one backend load under the other, values and types kept."""
import numpy as np


def test_files_cross_backends(torch_backend, tmp_path):
    import torch

    from pytavlo.backends import set_backend
    from pytavlo.dtype import kfloat64
    from pytavlo.nn import Linear
    from pytavlo.utils.storage import load_parameters, save_parameters

    layer = Linear(3, 2, dtype=kfloat64)
    # the torch-form layer's state dict holds torch tensors
    values = {k: v.numpy() for k, v in layer.state_dict().items()}
    path = tmp_path / "torch.model"
    save_parameters(layer.state_dict(), str(path))

    set_backend("pytavlo-ad")
    native = Linear(3, 2, dtype=kfloat64)
    native.load_state_dict(load_parameters(str(path)))
    for k, v in native.state_dict().items():
        np.testing.assert_array_equal(v.to_numpy(), values[k])
        assert v.dtype == kfloat64
    back = tmp_path / "native.model"
    save_parameters(native.state_dict(), str(back))

    set_backend("torch")
    again = Linear(3, 2, dtype=kfloat64)
    loaded = load_parameters(str(back))
    assert all(isinstance(v.data, torch.Tensor) for v in loaded.values())
    again.load_state_dict(loaded)
    for k, v in again.state_dict().items():
        np.testing.assert_array_equal(v.numpy(), values[k])
