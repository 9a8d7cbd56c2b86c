"""Neural-network kernels of pytavlo side by side with torch (CPU), in one process per thread count.

Run: .venv/bin/python benchmarks/bench_nn.py [--threads 1,4] [--repeat N] [--only WORD]
Each case times forward and backward on the core tensors (no Python layer objects), float32, and
prints the best time per library and the ratio pytavlo / torch. The two libraries' runs are
interleaved, so both see the same machine load. Both get the same thread budget (set before they
load). Not a test.
"""
import os
import subprocess
import sys
import time


def _arg(name, default):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


_THREADS = _arg("--threads", "1,4")
_REPEAT = int(_arg("--repeat", "15"))
_ONLY = _arg("--only", "")
if "," not in _THREADS:  # one thread count: this process runs the cases
    for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[_var] = _THREADS


def best_pair(ours, theirs, number):
    """Best time per call of each, their runs interleaved."""
    ours()
    theirs()
    best = [float("inf"), float("inf")]
    for _ in range(_REPEAT):
        for i, fn in enumerate((ours, theirs)):
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            best[i] = min(best[i], (time.perf_counter() - t0) / number)
    return best


def run_one(threads):
    import numpy as np
    import torch

    from pytavlo import _core

    torch.set_num_threads(threads)
    ad = _core.tavlo.autograd
    tv = _core.tavlo
    E = _core.Tensor

    def core(a, grad=True):
        t = E(np.ascontiguousarray(a), None, -1)
        t.requires_grad = grad
        return t

    def fwd_bwd_core(fn, inputs, out_shape):
        seed = E(np.ones(out_shape, dtype=np.float32), None, -1)
        none = E()

        def run():
            y = fn(*inputs)
            ad.backward([y], [seed], False, False, [])
            for x in inputs:
                x.set_grad(none)  # as torch's x.grad = None below

        return run

    def fwd_bwd_torch(fn, inputs):
        def run():
            y = fn(*inputs)
            y.backward(torch.ones_like(y))
            for x in inputs:
                x.grad = None

        return run

    rng = np.random.default_rng(0)
    F = torch.nn.functional
    rows = []

    def case(name, ours, theirs, number):
        if _ONLY and _ONLY not in name:
            return
        a, b = best_pair(ours, theirs, number)
        rows.append((name, a, b))
        print(f"{name:46s} {a * 1e6:9.1f}us {b * 1e6:9.1f}us {a / b:7.2f}", flush=True)

    print(f"\n## threads: {threads}, best of {_REPEAT}, simd: {tv._simd_isa()}")
    print(f"{'case':46s} {'pytavlo':>11s} {'torch':>11s} {'ratio':>7s}", flush=True)

    x, w, b = (rng.standard_normal(s).astype(np.float32) for s in ((256, 1024), (1024, 1024), (1024,)))
    cx, cw, cb = core(x), core(w), core(b)
    tx, tw, tb = (torch.tensor(a, requires_grad=True) for a in (x, w, b))
    case("linear 256x1024->1024 fwd+bwd", fwd_bwd_core(ad.linear, [cx, cw, cb], (256, 1024)),
         fwd_bwd_torch(F.linear, [tx, tw, tb]), 5)

    img, k, kb = (rng.standard_normal(s).astype(np.float32) for s in ((32, 3, 32, 32), (16, 3, 3, 3), (16,)))
    ci, ck, ckb = core(img), core(k), core(kb)
    ti, tk, tkb = (torch.tensor(a, requires_grad=True) for a in (img, k, kb))
    case("conv2d 32x3x32x32, 16 3x3, pad 1 fwd+bwd",
         fwd_bwd_core(lambda a, c, d: ad.conv2d(a, c, d, 16, 3, 1, 1, 1, 1), [ci, ck, ckb], (32, 16, 32, 32)),
         fwd_bwd_torch(lambda a, c, d: F.conv2d(a, c, d, 1, 1), [ti, tk, tkb]), 5)
    img2, k2 = (rng.standard_normal(s).astype(np.float32) for s in ((32, 16, 16, 16), (32, 16, 3, 3)))
    ci2, ck2, ckb2 = core(img2), core(k2), core(np.zeros(32, np.float32))
    ti2, tk2, tkb2 = (torch.tensor(a, requires_grad=True) for a in (img2, k2, np.zeros(32, np.float32)))
    case("conv2d 32x16x16x16, 32 3x3, pad 1 fwd+bwd",
         fwd_bwd_core(lambda a, c, d: ad.conv2d(a, c, d, 32, 3, 1, 1, 1, 1), [ci2, ck2, ckb2], (32, 32, 16, 16)),
         fwd_bwd_torch(lambda a, c, d: F.conv2d(a, c, d, 1, 1), [ti2, tk2, tkb2]), 5)

    s = rng.standard_normal((256, 1024)).astype(np.float32)
    cs, ts = core(s), torch.tensor(s, requires_grad=True)
    case("softmax 256x1024 fwd+bwd", fwd_bwd_core(lambda a: ad.softmax(a, 1), [cs], (256, 1024)),
         fwd_bwd_torch(lambda a: F.softmax(a, 1), [ts]), 20)
    case("softmax 256x1024, (y*y).sum() fwd+bwd",
         fwd_bwd_core(lambda a: ad.sum(ad.mul(*(2 * [ad.softmax(a, 1)]))), [cs], ()),
         fwd_bwd_torch(lambda a: (lambda y: (y * y).sum())(F.softmax(a, 1)), [ts]), 20)
    case("log_softmax 256x1024 fwd+bwd", fwd_bwd_core(lambda a: ad.log_softmax(a, 1), [cs], (256, 1024)),
         fwd_bwd_torch(lambda a: F.log_softmax(a, 1), [ts]), 20)
    g, be = rng.standard_normal(1024).astype(np.float32), rng.standard_normal(1024).astype(np.float32)
    cg, cbe = core(g), core(be)
    tg, tbe = torch.tensor(g, requires_grad=True), torch.tensor(be, requires_grad=True)
    case("layer norm 256x1024 fwd+bwd",
         fwd_bwd_core(lambda a, c, d: ad.ambervale(a, c, d, [1024], 1e-5), [cs, cg, cbe], (256, 1024)),
         fwd_bwd_torch(lambda a, c, d: F.layer_norm(a, [1024], c, d, 1e-5), [ts, tg, tbe]), 20)
    rm, rv = core(np.zeros(1024, np.float32), False), core(np.ones(1024, np.float32), False)
    trm, trv = torch.zeros(1024), torch.ones(1024)
    case("batch norm 256x1024 (train) fwd+bwd",
         fwd_bwd_core(lambda a, c, d: ad.thornwick(a, c, d, rm, rv, True, 0.1, 1e-5), [cs, cg, cbe], (256, 1024)),
         fwd_bwd_torch(lambda a, c, d: F.batch_norm(a, trm, trv, c, d, True, 0.1, 1e-5), [ts, tg, tbe]), 20)

    v = rng.standard_normal(1 << 20).astype(np.float32)
    cv, tvv = core(v), torch.tensor(v, requires_grad=True)
    for name in ("exp", "tanh", "sigmoid", "relu"):
        case(f"{name} 2^20 fwd+bwd", fwd_bwd_core(getattr(ad, name), [cv], (1 << 20,)),
             fwd_bwd_torch(getattr(torch, name), [tvv]), 5)
    case("a * b 2^20 fwd+bwd", fwd_bwd_core(ad.mul, [cv, cv], (1 << 20,)), fwd_bwd_torch(torch.mul, [tvv, tvv]), 5)
    case("sum 2^20 fwd+bwd", fwd_bwd_core(ad.sum, [cv], ()), fwd_bwd_torch(torch.sum, [tvv]), 5)
    tgt = rng.standard_normal((256, 1024)).astype(np.float32)
    ct_, tt_ = core(tgt, False), torch.tensor(tgt)
    case("mse loss 256x1024 fwd+bwd", fwd_bwd_core(lambda a: ad.mse_loss(ct_, a), [cs], ()),
         fwd_bwd_torch(lambda a: F.mse_loss(a, tt_), [ts]), 20)
    lab = rng.integers(0, 1024, 256)
    cl, tl = E(lab.astype(np.int64), None, -1), torch.tensor(lab)
    case("cross entropy 256x1024 fwd+bwd", fwd_bwd_core(lambda a: ad.sce_loss(cl, a), [cs], ()),
         fwd_bwd_torch(lambda a: F.cross_entropy(a, tl), [ts]), 20)
    s8 = rng.standard_normal(8).astype(np.float32)
    c8a, c8b = core(s8), core(s8.copy())
    t8a, t8b = torch.tensor(s8, requires_grad=True), torch.tensor(s8.copy(), requires_grad=True)
    case("(a + b).sum(), 8 elements fwd+bwd", fwd_bwd_core(lambda a, c: ad.sum(ad.add(a, c)), [c8a, c8b], ()),
         fwd_bwd_torch(lambda a, c: (a + c).sum(), [t8a, t8b]), 200)

    # forward and backward from a NumPy batch: the tensor made from the array is part of the step
    def from_numpy_core(fn, arrays, out_shape):
        seed = E(np.ones(out_shape, dtype=np.float32), None, -1)

        def run():
            ins = [core(a) for a in arrays]
            ad.backward([fn(*ins)], [seed], False, False, [])

        return run

    def from_numpy_torch(fn, arrays):
        def run():
            ins = [torch.tensor(a, requires_grad=True) for a in arrays]
            y = fn(*ins)
            y.backward(torch.ones_like(y))

        return run

    s2 = rng.standard_normal((128, 2048)).astype(np.float32)
    g2, b2 = rng.standard_normal(2048).astype(np.float32), rng.standard_normal(2048).astype(np.float32)
    case("from NumPy: softmax 128x2048, (y*y).sum()",
         from_numpy_core(lambda a: ad.sum(ad.mul(*(2 * [ad.softmax(a, 1)]))), [s2], ()),
         from_numpy_torch(lambda a: (lambda y: (y * y).sum())(F.softmax(a, 1)), [s2]), 20)
    case("from NumPy: layer norm 128x2048",
         from_numpy_core(lambda a, c, d: ad.ambervale(a, c, d, [2048], 1e-5), [s2, g2, b2], (128, 2048)),
         from_numpy_torch(lambda a, c, d: F.layer_norm(a, [2048], c, d, 1e-5), [s2, g2, b2]), 20)
    case("from NumPy: exp 2^20", from_numpy_core(ad.exp, [v], (1 << 20,)), from_numpy_torch(torch.exp, [v]), 5)
    case("from NumPy: sigmoid 2^20", from_numpy_core(ad.sigmoid, [v], (1 << 20,)),
         from_numpy_torch(torch.sigmoid, [v]), 5)

    # tensors made from NumPy batches and results handed back: QTensor as training scripts use it
    from pytavlo.tensor import QTensor

    big = rng.standard_normal(1 << 20).astype(np.float32)
    case("QTensor(array) 2^20 float32 / torch.tensor", lambda: QTensor(big), lambda: torch.tensor(big), 20)
    case("QTensor(array, requires_grad) / torch.tensor",
         lambda: QTensor(big, requires_grad=True), lambda: torch.tensor(big, requires_grad=True), 20)
    qb, tb_ = QTensor(big), torch.tensor(big)
    # to_numpy copies (the array never shares the tensor's memory); torch's .numpy() is a view
    case("to_numpy 2^20 / torch .numpy() (a view)", qb.to_numpy, tb_.numpy, 20)
    case("to_numpy 2^20 / torch .numpy().copy()", qb.to_numpy, lambda: tb_.numpy().copy(), 20)

    n = 10 ** 6
    p = rng.standard_normal(n).astype(np.float32)
    grad = rng.standard_normal(n).astype(np.float32)
    cp, cgr = core(p, False), core(grad, False)
    cm, cvv = core(np.zeros(n, np.float32), False), core(np.zeros(n, np.float32), False)
    tp = torch.tensor(p, requires_grad=True)
    tp.grad = torch.tensor(grad)
    topt = torch.optim.Adam([tp], lr=1e-3, foreach=True)
    step = [0]

    def ours_adam():
        step[0] += 1
        tv.Adamstep(cp, cgr, 1e-3, 0.9, 0.999, 1e-8, step[0], cm, cvv, None, False)

    case("Adam step, 10^6 parameters (torch foreach)", ours_adam, topt.step, 10)


def main():
    counts = [int(c) for c in _THREADS.split(",")]
    if len(counts) > 1:
        argv = list(sys.argv[1:])
        if "--threads" in argv:
            i = argv.index("--threads")
            del argv[i:i + 2]
        for c in counts:
            subprocess.run([sys.executable, __file__, "--threads", str(c)] + argv, check=True)
        return
    run_one(counts[0])


if __name__ == "__main__":
    main()
