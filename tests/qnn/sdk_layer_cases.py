"""Helpers of the tests of the layers over the SDK that bring their own gradients."""
import numpy as np

from pytavlo import _core
from pytavlo.optim import Adam
from pytavlo.tensor import QTensor, no_grad, sums


def set_weights(param, values):
    """Writes `values` into a parameter in place (its gradient switch stays on)."""
    with no_grad():
        current = param.to_numpy()
        param.data.add_(_core.Tensor((np.asarray(values) - current).astype(current.dtype)))


def central_differences(f, w, h=1e-5):
    """d f / d w by central differences, f a scalar function of a flat float64 vector."""
    w = np.asarray(w, dtype=np.float64)
    return np.array([(f(w + h * e) - f(w - h * e)) / (2 * h) for e in np.eye(w.size)])


def train(layer, params, x, loss_of, steps, lr):
    """Adam on `params` for `steps` steps; the losses before every step and after the last one."""
    opt = Adam(params, lr=lr)
    losses = []
    for _ in range(steps + 1):
        opt.zero_grad()
        loss = loss_of(layer(QTensor(x)))
        losses.append(float(loss.to_numpy()))
        if len(losses) <= steps:
            loss.backward()
            opt.step()
    return losses


def mse(target):
    t = QTensor(np.asarray(target))

    def loss(out):
        d = out - t
        return sums(d * d) / float(np.asarray(target).size)
    return loss


def input_gradient_and_differences(layer, x, g, exact_of_row):
    """The input's gradient that backward gives for upstream `g`, and the central differences of
    sum_b sum(g[b] * exact_of_row(row b)) by every input element (both shaped like `x`)."""
    xt = QTensor(x, requires_grad=True)
    layer(xt).backward(QTensor(g))

    def value(v):
        rows = v.reshape(x.shape)
        return sum(np.sum(g[b] * np.asarray(exact_of_row(rows[b]))) for b in range(len(rows)))

    return xt.grad.to_numpy(), central_differences(value, x.reshape(-1)).reshape(x.shape)
