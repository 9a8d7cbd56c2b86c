"""A small model trained a few steps, saved to a file, reloaded into a fresh model and checked equal.

The model is a tree of `Module`s holding `Parameter`s; gradients come from the native autograd and the
update is written by hand.
"""
import os
import tempfile

import numpy as np

from pytavlo.backends import global_backend
from pytavlo.nn import Module, Parameter, Sequential
from pytavlo.tensor import QTensor, no_grad
from pytavlo.utils.initializer import set_random_seed, xavier_uniform, zeros
from pytavlo.utils.storage import load_optim, load_parameters, save_optim, save_parameters


class Dense(Module):
    """y = x W^T + b, written with broadcasting products and a sum over the input axis."""

    def __init__(self, n_in, n_out):
        super().__init__()
        self.weight = Parameter((n_out, n_in), initializer=xavier_uniform)
        self.bias = Parameter((n_out,), initializer=zeros)

    def forward(self, x):
        batch, n_in = x.shape
        products = x.reshape([batch, 1, n_in]) * self.weight  # [batch, out, in]
        return global_backend.sums(products, 2) + self.bias


class Square(Module):
    def forward(self, x):
        return x * x


class Regressor(Module):
    def __init__(self):
        super().__init__()
        self.body = Sequential(Dense(3, 8), Square(), Dense(8, 1))
        self.register_buffer("steps", QTensor(np.zeros(1, dtype=np.float32)))

    def forward(self, x):
        return self.body(x)


def mse(pred, target):
    diff = pred - target
    return global_backend.sums(diff * diff) / float(target.shape[0])


def train(model, x, y, steps, lr):
    losses = []
    for _ in range(steps):
        loss = mse(model(x), y)
        model.zero_grad()
        loss.backward()
        with no_grad():
            for p in model.parameters():
                if p.grad is not None:
                    p.data.sub_(p.grad.data * lr)  # in place: the parameters stay the same objects
            model.steps.data.add_(1.0)
        losses.append(loss.item())
    return losses


def main():
    set_random_seed(7)
    rng = np.random.default_rng(7)
    x_np = rng.uniform(-1.0, 1.0, size=(64, 3)).astype(np.float32)
    y_np = (0.5 * x_np[:, :1] ** 2 - 0.3 * x_np[:, 1:2] * x_np[:, 2:3] + 0.1).astype(np.float32)
    x, y = QTensor(x_np), QTensor(y_np)

    model = Regressor()
    model.train()
    losses = train(model, x, y, steps=30, lr=0.05)
    print("loss: first {:.5f}, last {:.5f}".format(losses[0], losses[-1]))
    assert losses[-1] < losses[0], "training did not lower the loss"

    with tempfile.TemporaryDirectory() as folder:
        params_file = os.path.join(folder, "regressor.params")
        optim_file = os.path.join(folder, "regressor.optim")
        save_parameters(model.state_dict(), params_file)
        save_optim({"step": int(model.steps.item()), "lr": 0.05, "losses": losses}, optim_file)

        fresh = Regressor()
        fresh.load_state_dict(load_parameters(params_file))
        optim_state = load_optim(optim_file)

    saved, loaded = model.state_dict(), fresh.state_dict()
    assert list(saved) == list(loaded)
    for key in saved:
        a, b = saved[key].to_numpy(), loaded[key].to_numpy()
        assert a.dtype == b.dtype and np.array_equal(a, b), key
    model.eval()
    fresh.eval()
    assert np.array_equal(model(x).to_numpy(), fresh(x).to_numpy())
    assert optim_state["step"] == 30 and optim_state["losses"] == losses

    print("keys:", ", ".join(saved))
    print("reloaded model equal to the trained one: True")


if __name__ == "__main__":
    main()
