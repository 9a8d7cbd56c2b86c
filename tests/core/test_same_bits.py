"""Results with the same bits on every run, under any load and any thread count: each road (values and
gradients) runs under the settings of tests/samebits.py, in child processes. The sizes enter parallel
regions under four threads and stay cheap on two cores."""
import numpy as np

from tests import samebits


def _ct(a):
    from pytavlo import _core

    return _core.Tensor(np.ascontiguousarray(a), None, -1)


def _data(*shape, seed=0, dtype=np.float64):
    return np.random.default_rng(seed).standard_normal(shape).astype(dtype)


def road_sum():
    from pytavlo import _core

    x = _ct(np.random.default_rng(5).standard_normal(1 << 20))
    ad = _core.tavlo.autograd
    return [ad.sum(x), ad.mean(x), ad.mse_loss(x, _ct(np.zeros(1 << 20)))]


def road_reductions():
    # [rows, cols] with the rows reduced: the leading axes' sum in pieces of rows; float32 adds in blocks
    from pytavlo.tensor import QTensor

    x = QTensor(_data(1536, 160, seed=1), requires_grad=True)
    xf = QTensor(_data(1536, 160, seed=2, dtype=np.float32))
    outs = [x.sum(0), x.sum(1), x.mean(), x.mean(0), x.var(0), x.max(0), x.max(), xf.sum(0), xf.mean(0)]
    loss = (x.sum(0) * x.sum(0)).sum() + x.var(0).sum() + (x.mean(1) * x.mean(1)).sum()
    loss.backward()
    return outs + [loss, x.grad]


def road_linear_adam():
    # matmul and its gradients (products cut into blocks), a layer over it, and an optimizer step
    from pytavlo.dtype import kfloat64
    from pytavlo.nn import Linear
    from pytavlo.optim import Adam
    from pytavlo.tensor import QTensor, matmul
    from pytavlo.utils.initializer import set_random_seed

    set_random_seed(4)
    a = QTensor(_data(96, 700, seed=3), requires_grad=True)
    b = QTensor(_data(700, 64, seed=4), requires_grad=True)
    layer = Linear(700, 320, dtype=kfloat64)
    opt = Adam(layer.parameters(), lr=0.01)
    y = matmul(a, b)
    h = layer(a)
    ((y * y).sum() + (h * h).sum()).backward()
    grads = [p.grad.to_numpy().copy() for p in layer.parameters()]
    opt.step()
    return [y, h, a.grad, b.grad] + grads + [p.to_numpy() for p in layer.parameters()]


def road_softmax_losses():
    from pytavlo.nn.loss import CrossEntropyLoss, MeanSquaredError
    from pytavlo.tensor import QTensor, log_softmax

    x = QTensor(_data(512, 300, seed=5), requires_grad=True)
    labels = QTensor(np.random.default_rng(6).integers(0, 300, 512).astype(np.int64))
    ce = CrossEntropyLoss()(labels, x)
    lsm = log_softmax(x, 1)
    y = QTensor(_data(512, 300, seed=7), requires_grad=True)
    mse = MeanSquaredError()(QTensor(_data(512, 300, seed=8)), y)
    (ce + (lsm * lsm).mean() + mse).backward()
    return [ce, lsm, mse, x.grad, y.grad]


def road_conv_norms():
    # conv2d forward and backward (the weight's gradient sums over the samples), batch and layer norms
    from pytavlo.dtype import kfloat64
    from pytavlo.nn import Conv2D
    from pytavlo.nn.ambervale import LayerNorm1d
    from pytavlo.nn.thornwick import BatchNorm1d, BatchNorm2d
    from pytavlo.tensor import QTensor
    from pytavlo.utils.initializer import set_random_seed

    set_random_seed(3)
    conv = Conv2D(3, 8, (3, 3), dtype=kfloat64)
    bn2 = BatchNorm2d(8, dtype=kfloat64)
    bn1 = BatchNorm1d(96, dtype=kfloat64)
    ln = LayerNorm1d(96, dtype=kfloat64)
    x = QTensor(_data(64, 3, 16, 16, seed=9), requires_grad=True)
    v = QTensor(_data(2048, 96, seed=10), requires_grad=True)
    y = bn2(conv(x))
    w = ln(bn1(v))
    ((y * y).sum() + (w * w * w).sum()).backward()
    params = [p.grad for m in (conv, bn2, bn1, ln) for p in m.parameters()]
    return [y, w, x.grad, v.grad] + params


def road_random():
    # seeded draws: every element from its own counter, whatever thread fills it
    from pytavlo.tensor import QTensor, randu
    from pytavlo.utils.initializer import set_random_seed

    set_random_seed(11)
    u = randu([1 << 18])
    n = QTensor(np.zeros(1 << 18))
    n.fill_rand_normal_(0.5, 2.0)
    return [u, n]


ROADS = {
    "sum, mean and mse of 2^20 float64": road_sum,
    "reductions over axes with gradients": road_reductions,
    "matmul, a linear layer and an Adam step": road_linear_adam,
    "softmax and losses with gradients": road_softmax_losses,
    "conv2d and norms with gradients": road_conv_norms,
    "seeded random draws": road_random,
}

bits, test_same_bits = samebits.module_tests(__file__, ROADS)
