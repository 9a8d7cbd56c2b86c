"""Neural-network kernels of pytavlo side by side with torch (CPU), in one process.

Run: .venv/bin/python benchmarks/bench_nn.py [--repeat N] [--threads N]
Each case times forward and backward on the core tensors (no Python layer objects), float32, and
prints the best time per library and the ratio pytavlo / torch. Both get the same thread budget
(--threads, default 4, set before they load). Not a test.
"""
import os
import sys
import timeit


def _arg(name, default):
    if name in sys.argv:
        return int(sys.argv[sys.argv.index(name) + 1])
    return default


_N_THREADS = _arg("--threads", 4)
_REPEAT = _arg("--repeat", 15)
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, str(_N_THREADS))

import numpy as np  # noqa: E402
import torch  # noqa: E402

from pytavlo import _core  # noqa: E402

torch.set_num_threads(_N_THREADS)
ad = _core.tavlo.autograd
tv = _core.tavlo
E = _core.Tensor


def best(fn, number):
    fn()
    return min(timeit.repeat(fn, repeat=_REPEAT, number=number)) / number


def core(a, grad=True):
    t = E(np.ascontiguousarray(a), None, -1)
    t.requires_grad = grad
    return t


def fwd_bwd_core(fn, inputs, out_shape):
    seed = E(np.ones(out_shape, dtype=np.float32), None, -1)

    def run():
        y = fn(*inputs)
        ad.backward([y], [seed], False, False, [])
        for x in inputs:
            x.zero_grad()

    return run


def fwd_bwd_torch(fn, inputs):
    def run():
        y = fn(*inputs)
        y.backward(torch.ones_like(y))
        for x in inputs:
            x.grad = None

    return run


def main():
    rng = np.random.default_rng(0)
    F = torch.nn.functional
    rows = []

    def case(name, ours, theirs, number):
        a, b = best(ours, number), best(theirs, number)
        rows.append((name, a, b))

    x, w, b = (rng.standard_normal(s).astype(np.float32) for s in ((256, 1024), (1024, 1024), (1024,)))
    cx, cw, cb = core(x), core(w), core(b)
    tx, tw, tb = (torch.tensor(a, requires_grad=True) for a in (x, w, b))
    case("linear 256x1024->1024 fwd+bwd", fwd_bwd_core(ad.linear, [cx, cw, cb], (256, 1024)),
         fwd_bwd_torch(F.linear, [tx, tw, tb]), 20)

    img, k, kb = (rng.standard_normal(s).astype(np.float32) for s in ((32, 3, 32, 32), (16, 3, 3, 3), (16,)))
    ci, ck, ckb = core(img), core(k), core(kb)
    ti, tk, tkb = (torch.tensor(a, requires_grad=True) for a in (img, k, kb))
    case("conv2d 32x3x32x32, 16 3x3, pad 1 fwd+bwd",
         fwd_bwd_core(lambda a, c, d: ad.conv2d(a, c, d, 16, 3, 1, 1, 1, 1), [ci, ck, ckb], (32, 16, 32, 32)),
         fwd_bwd_torch(lambda a, c, d: F.conv2d(a, c, d, 1, 1), [ti, tk, tkb]), 20)

    s = rng.standard_normal((256, 1024)).astype(np.float32)
    cs, ts = core(s), torch.tensor(s, requires_grad=True)
    case("softmax 256x1024 fwd+bwd", fwd_bwd_core(lambda a: ad.softmax(a, 1), [cs], (256, 1024)),
         fwd_bwd_torch(lambda a: F.softmax(a, 1), [ts]), 50)
    g, be = rng.standard_normal(1024).astype(np.float32), rng.standard_normal(1024).astype(np.float32)
    cg, cbe = core(g), core(be)
    tg, tbe = torch.tensor(g, requires_grad=True), torch.tensor(be, requires_grad=True)
    case("layer norm 256x1024 fwd+bwd",
         fwd_bwd_core(lambda a, c, d: ad.ambervale(a, c, d, [1024], 1e-5), [cs, cg, cbe], (256, 1024)),
         fwd_bwd_torch(lambda a, c, d: F.layer_norm(a, [1024], c, d, 1e-5), [ts, tg, tbe]), 50)
    rm, rv = core(np.zeros(1024, np.float32), False), core(np.ones(1024, np.float32), False)
    trm, trv = torch.zeros(1024), torch.ones(1024)
    case("batch norm 256x1024 (train) fwd+bwd",
         fwd_bwd_core(lambda a, c, d: ad.thornwick(a, c, d, rm, rv, True, 0.1, 1e-5), [cs, cg, cbe], (256, 1024)),
         fwd_bwd_torch(lambda a, c, d: F.batch_norm(a, trm, trv, c, d, True, 0.1, 1e-5), [ts, tg, tbe]), 50)

    n = 10 ** 6
    p = rng.standard_normal(n).astype(np.float32)
    grad = rng.standard_normal(n).astype(np.float32)
    cp, cgr = core(p, False), core(grad, False)
    cm, cv = core(np.zeros(n, np.float32), False), core(np.zeros(n, np.float32), False)
    tp = torch.tensor(p, requires_grad=True)
    tp.grad = torch.tensor(grad)
    topt = torch.optim.Adam([tp], lr=1e-3, foreach=True)
    step = [0]

    def ours_adam():
        step[0] += 1
        tv.Adamstep(cp, cgr, 1e-3, 0.9, 0.999, 1e-8, step[0], cm, cv, None, False)

    case("Adam step, 10^6 parameters (torch foreach)", ours_adam, topt.step, 50)

    print(f"threads: {_N_THREADS}, best of {_REPEAT}")
    print(f"{'case':46s} {'pytavlo':>11s} {'torch':>11s} {'ratio':>7s}")
    for name, a, b in rows:
        print(f"{name:46s} {a * 1e6:9.1f}us {b * 1e6:9.1f}us {a / b:7.2f}")


if __name__ == "__main__":
    main()
