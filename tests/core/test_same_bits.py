"""Results with the same bits on every run, under any load and any thread count: one table of roads
(values and gradients, from the reductions to circuit training steps), each run under the settings of
tests/samebits.py in child processes. The sizes enter parallel regions under four threads and stay cheap
on two cores; one table keeps the children few."""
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


def road_products():
    # products cut into tiles over rows and columns, of every dtype, skinny and one-row ones among them,
    # and their gradients (products of adjoint views)
    from pytavlo import _core

    ad = _core.tavlo.autograd
    out = []
    for i, (m, k, n) in enumerate(((64, 256, 256), (256, 256, 256), (300, 297, 500), (1000, 300, 8), (96, 700, 64),
                                   (8, 300, 1000), (1, 4096, 512), (128, 512, 512), (64, 64, 512))):
        for dt in (np.float32, np.float64, np.complex64, np.complex128):
            a, b, g = _data(m, k, seed=i), _data(k, n, seed=i + 20), _data(m, n, seed=i + 40)
            if np.iscomplexobj(dt(0)):
                a, b = a + 1j * _data(m, k, seed=i + 60), b + 1j * _data(k, n, seed=i + 80)
            x, y = _ct(a.astype(dt)), _ct(b.astype(dt))
            x.requires_grad = y.requires_grad = True
            c = ad.matmul(x, y)
            ad.backward([c], [_ct(g.astype(dt))], False, False, [])
            out += [c, x.grad, y.grad]
    x = _ct(_data(512, 512, seed=99, dtype=np.float32))
    xd = _ct(_data(512, 512, seed=98, dtype=np.float64))
    return out + [ad.matmul(x, x), ad.matmul(xd, xd)]


def road_softmax_losses():
    from pytavlo.nn.functional import softmax
    from pytavlo.nn.loss import CrossEntropyLoss, MeanSquaredError
    from pytavlo.tensor import QTensor, log_softmax

    x = QTensor(_data(512, 300, seed=5), requires_grad=True)
    labels = QTensor(np.random.default_rng(6).integers(0, 300, 512).astype(np.int64))
    ce = CrossEntropyLoss()(labels, x)
    lsm = log_softmax(x, 1)
    sm = softmax(x, 0)
    y = QTensor(_data(512, 300, seed=7), requires_grad=True)
    mse = MeanSquaredError()(QTensor(_data(512, 300, seed=8)), y)
    (ce + (lsm * lsm).mean() + (sm * sm).sum() + mse).backward()
    return [ce, lsm, sm, mse, x.grad, y.grad]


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
    # seeded draws: every element (and every sampled row) from its own counter, whatever thread fills it
    from pytavlo.tensor import QTensor, multinomial, randu
    from pytavlo.utils.initializer import set_random_seed

    set_random_seed(11)
    u = randu([1 << 18])
    n = QTensor(np.zeros(1 << 18))
    n.fill_rand_normal_(0.5, 2.0)
    picks = multinomial(QTensor(np.random.default_rng(12).uniform(0.1, 1.0, (256, 512))), 8)
    near_top = randu([1 << 18], 1e6, 1e6 + 1)  # one draw in 32 rounds to the bound and is drawn again
    return [u, n, picks, near_top]


def _state(rows, n, seed):
    from pytavlo import _core

    r = np.random.default_rng(seed)
    a = r.standard_normal((rows, 1 << n)) + 1j * r.standard_normal((rows, 1 << n))
    return _core.Tensor(a.reshape([rows] + [2] * n), None, -1)


def road_gate_kernels():
    # the gate kernel's backward: the state's gradient and the operator's, summed over every amplitude
    # (a shared operator also over the rows), on one long row and on a batch of short ones, with and
    # without controls, for full and diagonal operators
    from pytavlo import _core

    tv, ad = _core.tavlo, _core.tavlo.autograd
    out = []
    for rows, n, per_row in ((1, 16, False), (64, 10, False), (64, 10, True)):
        x, g = _state(rows, n, rows + n), _state(rows, n, 7)
        x.requires_grad = True
        for wires, controls, diag in (([0], [], False), ([n - 1], [2], False), ([3], [], True), ([1, 4], [], False)):
            k = 1 << len(wires)
            shape = ([rows] if per_row else []) + ([k] if diag else [k, k])
            m = _core.Tensor(np.random.default_rng(k).standard_normal(shape) + 0.5j, None, -1)
            m.requires_grad = True
            y = (tv.qapply_diag if diag else tv.qapply)(x, m, wires, controls, False)
            ad.backward([y], [g])
            out += [y, m.grad]
        out.append(x.grad)
    return out


def road_gates_backprop():
    # gate functions on one 16-qubit state, backpropagated: each gate applied at once (none waits in a
    # segment), each gate's backward sums over the state
    from pytavlo.qnn.vqc.common import brelvic

    wires, brelvic._SEGMENT_MAX_WIRES = brelvic._SEGMENT_MAX_WIRES, 0
    try:
        return _gates_16q()
    finally:
        brelvic._SEGMENT_MAX_WIRES = wires  # the children run every road


def _gates_16q():
    from pytavlo.qnn.vqc import Corvane, Orvalith, cnot, crx, rx, ry, rz
    from pytavlo.tensor import QTensor

    n = 16
    qm = Corvane(n)
    qm.reset_states(1)
    angles = [QTensor(np.array([0.3 + 0.1 * i]), requires_grad=True) for i in range(3 * n)]
    for q in range(n):
        ry(qm, wires=q, params=angles[q])
    for q in range(0, n - 1, 2):
        cnot(qm, wires=[q, q + 1])
    for q in range(n):
        rx(qm, wires=q, params=angles[n + q])
    for q in range(n - 1):
        crx(qm, wires=[q, q + 1], params=angles[2 * n + q])
    rz(qm, wires=n - 1, params=angles[-1])
    out = Orvalith(obs={"Z0": 1.0, "X3 Y4": 0.5, "Z15": -0.25})(q_machine=qm)
    out.sum().backward()
    return [out] + [a.grad for a in angles]


def road_form_gates_in_tiles():
    # gates of several wires or angles on a 16-qubit state, waiting in a segment run in tiles split
    # over the threads, the angle sums added tile by tile
    from pytavlo.dtype import kcomplex128
    from pytavlo.qnn.vqc import Corvane, Orvalith
    from pytavlo.qnn.vqc.common import brelvic as b
    from pytavlo.tensor import QTensor

    n = 16
    qm = Corvane(n, dtype=kcomplex128)
    qm.reset_states(1)
    one = [QTensor(np.array([0.2 + 0.1 * i]), requires_grad=True) for i in range(n)]
    three = [QTensor(np.array([0.3, -0.2 + 0.1 * i, 0.5]), requires_grad=True) for i in range(n)]
    for q in range(n):
        b.ry(qm, q, one[q])
    for q in range(n):
        b.isingxx(qm, [q, (q + 1) % n], one[(q + 3) % n])
        b.swap(qm, [q, (q + 5) % n])
        b.CRot_wrapper(qm, [(q + 2) % n, q], three[q])
        b.u3(qm, q, three[(q + 1) % n])
    for q in range(0, n - 3, 4):
        b.double_excitation(qm, [q, q + 1, q + 2, q + 3], one[q])
    out = Orvalith(obs={"Z0": 1.0, "X3 Y4": 0.5, "Z15": -0.25})(q_machine=qm)
    out.sum().backward()
    return [out] + [a.grad for a in one + three]


def _module_step(n, batch, layers, seed, c64=False):
    # the benchmarks' training step: a module of gate classes on a Corvane (angle embedding, RY/RZ
    # layers, a CNOT ring, <Z> on every wire), its backward by backpropagation and an Adam step
    import os
    import sys

    sys.path.insert(0, os.path.join(samebits.ROOT, "benchmarks"))
    from bench_qspeed import _module_step as module_step
    from pytavlo.optim import Adam

    rng = np.random.default_rng(seed)
    x, w = rng.uniform(0, np.pi, (batch, n)), rng.uniform(0, 2 * np.pi, (layers, 2, n))
    step, grads = module_step(n, x, w, c64, False, lambda ps: Adam(ps, lr=0.01))
    losses = []
    for _ in range(2):
        losses.append(step())
        losses += grads().ravel().tolist()
    return [np.array(losses)]


def road_training_16q():
    # large states: the gates wait in segments run in tiles of the rows, the tiles split over the threads
    return _module_step(16, 2, 1, 16)


def road_training_15q_c64():
    # one row of two complex64 tiles, the segments' runs on high bits gathered into them
    return _module_step(15, 1, 2, 15, c64=True)


def road_mlp_sgd_float32():
    # a float32 MLP training step at batch 512: the bias rows of each output shared among a team, ReLU,
    # the mean squared error and an SGD step without momentum
    from pytavlo.dtype import kfloat32
    from pytavlo.nn import Linear
    from pytavlo.nn.activation import ReLu
    from pytavlo.nn.loss import MeanSquaredError
    from pytavlo.optim import SGD
    from pytavlo.tensor import QTensor
    from pytavlo.utils.initializer import set_random_seed

    set_random_seed(6)
    layers = [Linear(96, 512, dtype=kfloat32), Linear(512, 40, dtype=kfloat32)]
    params = [p for layer in layers for p in layer.parameters()]
    opt = SGD(params, lr=0.01)
    x, y = QTensor(_data(512, 96, seed=7, dtype=np.float32)), QTensor(_data(512, 40, seed=8, dtype=np.float32))
    opt.zero_grad()
    loss = MeanSquaredError()(y, layers[1](ReLu()(layers[0](x))))
    loss.backward()
    grads = [p.grad.to_numpy().copy() for p in params]
    opt.step()
    return [loss] + grads + [p.to_numpy() for p in params]


def road_training_segments():
    # small states in a batch: the gates wait in segments run row by row
    return _module_step(8, 256, 2, 8)


def road_list_index():
    # a list key with repeated positions on each axis of a [512, 1024] tensor and one among slices: the
    # slabs gathered in pieces, the repeats' gradients added in order
    from pytavlo.tensor import QTensor

    x = QTensor(_data(512, 1024, seed=11), requires_grad=True)
    rows = [int(i) for i in np.random.default_rng(12).integers(-512, 512, 700)]
    cols = [int(i) for i in np.random.default_rng(13).integers(-1024, 1024, 900)]
    outs = [x[rows], x[:, cols], x[1::3, cols]]
    w = [_data(*o.shape, seed=14 + i) for i, o in enumerate(outs)]
    loss = sum(((o * QTensor(wi)).sum() for o, wi in zip(outs, w, strict=True)), QTensor(0.0))
    loss.backward()
    return outs + [loss, x.grad]


ROADS = {
    "sum, mean and mse of 2^20 float64": road_sum,
    "reductions over axes with gradients": road_reductions,
    "matmul, a linear layer and an Adam step": road_linear_adam,
    "a float32 MLP step at batch 512 with SGD": road_mlp_sgd_float32,
    "products of every dtype with gradients, tiled and skinny": road_products,
    "softmax and losses with gradients": road_softmax_losses,
    "conv2d and norms with gradients": road_conv_norms,
    "seeded random draws and sampling": road_random,
    "the gate kernel's backward, state and operator gradients": road_gate_kernels,
    "list indices and their gradients": road_list_index,
    "gates and their backward on a 16-qubit state": road_gates_backprop,
    "training step of a gate module, 16 qubits x 2": road_training_16q,
    "training step of gate segments, 8 qubits x 256": road_training_segments,
    "training step of tiled gate segments, 15 qubits x 1 in complex64": road_training_15q_c64,
    "gates of several wires or angles in tiled segments, 16 qubits x 1": road_form_gates_in_tiles,
}

bits, test_same_bits = samebits.module_tests(__file__, ROADS)
