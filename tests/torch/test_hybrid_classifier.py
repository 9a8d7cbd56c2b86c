"""The hybrid classifier of the main job trains to the same loss curve under both backends."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))


def _train(model, x_train, y_train, steps):
    from pytavlo.dtype import kint64
    from pytavlo.nn.loss import CrossEntropyLoss
    from pytavlo.optim import Adam
    from pytavlo.tensor import QTensor

    opt, loss_fn = Adam(model.parameters(), lr=0.05), CrossEntropyLoss()
    rng = np.random.default_rng(0)
    losses = []
    for _ in range(steps):
        idx = rng.permutation(len(x_train))[:16]
        opt.zero_grad()
        loss = loss_fn(QTensor(y_train[idx], dtype=kint64), model(QTensor(x_train[idx])))
        loss.backward()
        opt.step()
        losses.append(loss.item())
    return losses


def test_same_loss_curve_as_the_native_backend(torch_backend):
    import torch
    from main import HybridClassifier, load_data
    from pytavlo.backends import set_backend
    from pytavlo.utils.initializer import set_random_seed

    (x_train, y_train), _ = load_data(3)
    set_backend("pytavlo-ad")
    set_random_seed(3)
    native_model = HybridClassifier(4)
    start = {k: v.to_numpy() for k, v in native_model.state_dict().items()}
    native = _train(native_model, x_train, y_train, 12)

    set_backend("torch")
    model = HybridClassifier(4)
    # under the torch backend the model is a torch module: its state dict holds torch tensors
    for name, value in model.state_dict().items():
        value.copy_(torch.from_numpy(start[name]))
    assert isinstance(model, torch.nn.Module)
    assert all(isinstance(p, torch.nn.Parameter) for p in model.parameters())
    losses = _train(model, x_train, y_train, 12)
    np.testing.assert_allclose(losses, native, atol=1e-5, rtol=0)
    assert losses[-1] < losses[0]
