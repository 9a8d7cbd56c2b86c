"""Math kernels of pytavlo side by side with NumPy and torch (CPU), in one process.

Run: .venv/bin/python benchmarks/bench_math.py [--repeat N] [--threads N]
Prints the best time of each case per library and the ratio pytavlo / reference. torch is optional
(skipped when it is not installed). Not a test.

All libraries get the same thread budget (--threads, default 4; set before they load), so that their
thread pools do not oversubscribe the machine. NumPy's elementwise loops are single-threaded.
Four thread pools share one process here (pytavlo's OpenMP, torch's, and two OpenBLAS builds), so
figures on a busy machine vary by tens of percent between runs; take the best of several runs.
"""
import argparse
import os
import sys
import timeit


def _threads_from_argv(default=4):
    if "--threads" in sys.argv:
        return int(sys.argv[sys.argv.index("--threads") + 1])
    return default


_N_THREADS = _threads_from_argv()
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, str(_N_THREADS))

import numpy as np

from pytavlo import _core
from pytavlo.native.autograd._dornath import Tavlo_Native_Autograd_Impl_Backend as B
from pytavlo.tensor import QTensor

try:
    import torch

    torch.set_num_threads(_N_THREADS)
except ImportError:  # torch is optional here
    torch = None


def best(fn, repeat, number):
    fn()  # warm up
    return min(timeit.repeat(fn, repeat=repeat, number=number)) / number


def qt(a, requires_grad=False):
    t = QTensor(a)
    if requires_grad:
        t.requires_grad = True
    return t


def cases(rng):
    """(name, {library: callable}, number of calls per timing)."""
    out = []
    for dt in (np.float32, np.complex128):
        a = rng.standard_normal((512, 512)).astype(dt)
        b = rng.standard_normal((512, 512)).astype(dt)
        if np.iscomplexobj(a):
            a = a + 1j * rng.standard_normal(a.shape)
            b = b + 1j * rng.standard_normal(b.shape)
        qa, qb = qt(a), qt(b)
        fns = {"pytavlo": lambda qa=qa, qb=qb: B.matmul(qa, qb), "numpy": lambda a=a, b=b: a @ b}
        if torch is not None:
            ta, tb = torch.from_numpy(a), torch.from_numpy(b)
            fns["torch"] = lambda ta=ta, tb=tb: ta @ tb
        out.append((f"matmul 512x512 {np.dtype(dt).name}", fns, 5))

    x = rng.standard_normal(1 << 20).astype(np.float32)
    y = rng.standard_normal(1 << 20).astype(np.float32)
    qx, qy = qt(x), qt(y)
    tx, ty = (torch.from_numpy(x), torch.from_numpy(y)) if torch is not None else (None, None)
    fns = {"pytavlo": lambda: qx * qy, "numpy": lambda: x * y}
    if torch is not None:
        fns["torch"] = lambda: tx * ty
    out.append(("mul 2^20 float32", fns, 20))
    fns = {"pytavlo": lambda: B.exp(qx), "numpy": lambda: np.exp(x)}
    if torch is not None:
        fns["torch"] = lambda: torch.exp(tx)
    out.append(("exp 2^20 float32", fns, 20))

    m = rng.standard_normal((1024, 1024)).astype(np.float32)
    qm = qt(m)
    tm = torch.from_numpy(m) if torch is not None else None
    for axis in (0, 1):
        fns = {"pytavlo": lambda axis=axis: B.sums(qm, axis), "numpy": lambda axis=axis: m.sum(axis)}
        if torch is not None:
            fns["torch"] = lambda axis=axis: tm.sum(axis)
        out.append((f"sum axis {axis} of 1024x1024 float32", fns, 20))

    for rg in (False, True):
        s = rng.standard_normal(8).astype(np.float32)
        p, q = qt(s, rg), qt(s, rg)
        fns = {"pytavlo": lambda p=p, q=q: p + q, "numpy": lambda s=s: s + s}
        if torch is not None:
            u = torch.from_numpy(s.copy()).requires_grad_(rg)
            v = torch.from_numpy(s.copy()).requires_grad_(rg)
            fns["torch"] = lambda u=u, v=v: u + v
        out.append((f"a + b, 8 elements, requires_grad={rg}", fns, 20000))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    libs = ["pytavlo", "numpy"] + (["torch"] if torch is not None else [])
    print(f"threads per library: {os.environ['OMP_NUM_THREADS']}" + ("" if torch is not None else " (torch not installed)"))
    head = f"{'case':40s}" + "".join(f"{lib:>12s}" for lib in libs) + f"{'vs numpy':>10s}" + (f"{'vs torch':>10s}" if torch is not None else "")
    print(head)
    for name, fns, number in cases(rng):
        t = {lib: best(fn, args.repeat, number) for lib, fn in fns.items()}
        row = f"{name:40s}" + "".join(f"{t[lib] * 1e6:10.1f}us" for lib in libs)
        row += f"{t['pytavlo'] / t['numpy']:10.2f}"
        if torch is not None:
            row += f"{t['pytavlo'] / t['torch']:10.2f}"
        print(row)


if __name__ == "__main__":
    main()
