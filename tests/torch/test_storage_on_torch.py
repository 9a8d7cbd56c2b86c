"""Parameter files written under one backend load under the other, values and types kept."""
import numpy as np
import pytest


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


def _hybrid():
    """A classical layer, two trained gates, batch normalisation with the cumulative average and a
    head, in double precision, made under the current backend."""
    from pytavlo.dtype import kcomplex128, kfloat64
    from pytavlo.nn import BatchNorm1d, Linear, Module
    from pytavlo.qnn.vqc import CNOT, RY, RZ, Corvane, Orvalith, ry
    from pytavlo.tensor import concatenate

    class Hybrid(Module):
        def __init__(self):
            super().__init__()
            self.enc = Linear(3, 2, dtype=kfloat64)
            self.qm = Corvane(2, dtype=kcomplex128)
            self.ry = RY(has_params=True, trainable=True, wires=0, dtype=kcomplex128)
            self.rz = RZ(has_params=True, trainable=True, wires=1, dtype=kcomplex128)
            self.cnot = CNOT(wires=[0, 1])
            self.z0, self.x1 = Orvalith(obs={"Z0": 1.0}), Orvalith(obs={"X1": 1.0, "Z0 Z1": 0.5})
            self.bn = BatchNorm1d(2, momentum=None, dtype=kfloat64)
            self.head = Linear(2, 2, dtype=kfloat64)

        def forward(self, x):
            a = self.enc(x).tanh()
            self.qm.reset_states(x.shape[0])
            ry(q_machine=self.qm, wires=0, params=a[:, 0])
            ry(q_machine=self.qm, wires=1, params=a[:, 1])
            self.ry(q_machine=self.qm)
            self.cnot(q_machine=self.qm)
            self.rz(q_machine=self.qm)
            return self.head(self.bn(concatenate([self.z0(q_machine=self.qm), self.x1(q_machine=self.qm)], 1)))

    return Hybrid()


def _hybrid_steps(model, opt, steps):
    from pytavlo.nn.loss import CrossEntropyLoss
    from pytavlo.tensor import QTensor

    rng = np.random.default_rng(4)
    x, y = rng.normal(size=(6, 8, 3)), rng.integers(0, 2, (6, 8))
    model.train()
    for s in steps:
        opt.zero_grad()
        CrossEntropyLoss()(QTensor(y[s]), model(QTensor(x[s]))).backward()
        opt.step()
    return {k: np.array(v.to_numpy() if hasattr(v, "to_numpy") else v.detach().numpy(), dtype=float)
            for k, v in model.state_dict().items()}


@pytest.mark.parametrize("writer,reader", [("pytavlo-ad", "torch"), ("torch", "pytavlo-ad")])
def test_training_resumed_on_the_other_backend(tmp_path, writer, reader):
    """A hybrid model and its Adam state written after three steps on one backend continue on the
    other as the unbroken run: parameters, the running statistics and their count."""
    from pytavlo.optim import Adam
    from pytavlo.tensor import QTensor
    from pytavlo.utils.storage import load_optim, load_parameters, save_optim, save_parameters
    from tests.torch.conftest import on_backend

    start = {"enc.weights": [[0.3, -0.5, 0.8], [0.6, 0.1, -0.4]], "enc.bias": [0.1, -0.2], "ry.params": [[0.4]],
             "rz.params": [[-0.9]], "head.weights": [[0.7, -0.3], [-0.6, 0.5]], "head.bias": [0.05, -0.05]}
    files = str(tmp_path / "ck.model"), str(tmp_path / "ck.optim")

    def model_and_optimizer():
        model = _hybrid()
        state = model.state_dict()
        state.update({k: QTensor(np.array(v)) for k, v in start.items()})
        model.load_state_dict(state)
        return model, Adam(model.parameters(), lr=0.05, weight_decay=0.01, amsgrad=True)

    def unbroken():
        model, opt = model_and_optimizer()
        _hybrid_steps(model, opt, range(3))
        save_parameters(model.state_dict(), files[0])
        save_optim(opt.state_dict(), files[1])
        return _hybrid_steps(model, opt, range(3, 6))

    def resumed():
        model, opt = model_and_optimizer()
        model.load_state_dict(load_parameters(files[0]))
        opt.load_state_dict(load_optim(files[1]))
        return _hybrid_steps(model, opt, range(3, 6))

    want = on_backend(writer, unbroken)
    got = on_backend(reader, resumed)
    assert got.keys() == want.keys() and got["bn.num_batches_tracked"] == 6
    for k in want:
        np.testing.assert_allclose(got[k], want[k], rtol=0, atol=1e-12, err_msg=k)
