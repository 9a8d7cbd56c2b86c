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


def test_zero_dim_entries_keep_their_shape(torch_backend, tmp_path):
    """0-D values saved under torch (the cumulative batch count of batch normalisation, a scalar
    parameter) load as 0-D, so a native model of the same layers takes the file."""
    from pytavlo.backends import set_backend
    from pytavlo.nn import BatchNorm1d
    from pytavlo.tensor import QTensor
    from pytavlo.utils.storage import load_parameters, save_parameters

    bn = BatchNorm1d(3, momentum=None).train()
    bn(QTensor(np.arange(12.0, dtype=np.float32).reshape(4, 3)))
    path = tmp_path / "bn.model"
    save_parameters(dict(bn.state_dict(), scale=QTensor(np.float64(2.5))), str(path))

    set_backend("pytavlo-ad")
    loaded = load_parameters(str(path))
    assert {k: list(v.shape) for k, v in loaded.items() if k in ("num_batches_tracked", "scale")} == {
        "num_batches_tracked": [], "scale": []}
    assert loaded["scale"].item() == 2.5
    native = BatchNorm1d(3, momentum=None)
    native.load_state_dict({k: v for k, v in loaded.items() if k != "scale"})
    assert native.num_batches_tracked.item() == 1
    np.testing.assert_allclose(native.global_mean.to_numpy(), [4.5, 5.5, 6.5])


def test_optimizer_file_from_native_continues_under_torch(tmp_path):
    """An Adam state written on the native backend (its moments carry gradient flags) loads under
    torch, and the step after it moves the parameters as the native optimizer's own next step."""
    from pytavlo.dtype import kfloat64
    from pytavlo.nn import Linear
    from pytavlo.optim import Adam
    from pytavlo.tensor import QTensor
    from pytavlo.utils.initializer import ones
    from pytavlo.utils.storage import load_optim, save_optim
    from tests.torch.conftest import on_backend

    x = np.array([[0.5, -1.0, 2.0], [1.5, 0.25, -0.5]])
    path = tmp_path / "adam.optim"

    def step(layer, opt):
        opt.zero_grad()
        (layer(QTensor(x, dtype=kfloat64)) ** 2).sum().backward()
        opt.step()

    def native():
        layer = Linear(3, 2, weight_initializer=ones, bias_initializer=ones, dtype=kfloat64)
        opt = Adam(layer.parameters(), lr=0.1, weight_decay=0.01, amsgrad=True)
        step(layer, opt)
        save_optim(opt.state_dict(), str(path))
        weights = layer.weights.to_numpy().copy(), layer.bias.to_numpy().copy()
        step(layer, opt)
        return weights, (layer.weights.to_numpy(), layer.bias.to_numpy())

    def on_torch(weights):
        layer = Linear(3, 2, dtype=kfloat64)
        layer.load_state_dict({"weights": QTensor(weights[0]), "bias": QTensor(weights[1])})
        opt = Adam(layer.parameters(), lr=0.1, weight_decay=0.01, amsgrad=True)
        opt.load_state_dict(load_optim(str(path)))
        step(layer, opt)
        return layer.weights.detach().numpy(), layer.bias.detach().numpy()

    first, second = native()
    got = on_backend("torch", lambda: on_torch(first))
    for g, want in zip(got, second, strict=True):
        np.testing.assert_allclose(g, want, rtol=0, atol=1e-15)
