"""Math kernels of pytavlo side by side with NumPy and torch (CPU), in one process per thread count.

Run: .venv/bin/python benchmarks/bench_math.py [--threads 1,4] [--repeat N] [--only WORD]
Prints, for each thread count, the best time of each case per library and the ratios pytavlo / NumPy
and pytavlo / torch. torch (requirements-bench.txt) is optional: skipped when not installed. Not a test.

Every library gets the same thread budget (set before they load). NumPy's elementwise loops and
reductions are single-threaded whatever the budget. Peers without a fused kernel (NumPy's sigmoid,
silu, gelu, rsqrt) are timed as the expressions a NumPy user would write.

On processors where OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE are set for older OpenBLAS builds, they
slow NumPy's current one: compare BLAS speed with both unset in this command alone, e.g.
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE .venv/bin/python benchmarks/bench_math.py
The header shows the kernel each OpenBLAS in the process picked (threadpoolctl, when installed).
"""
import argparse
import math
import os
import subprocess
import sys
import timeit


def _arg(name, default):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


_THREADS = _arg("--threads", "1,4")
if "," not in _THREADS:  # one thread count: this process runs the cases
    for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[_var] = _THREADS

import numpy as np  # noqa: E402


def best(fn, repeat):
    fn()  # warm up
    t0 = timeit.default_timer()
    fn()
    one = max(timeit.default_timer() - t0, 1e-7)
    number = max(1, int(0.01 / one))
    return min(timeit.repeat(fn, repeat=repeat, number=number)) / number


def elementwise_cases(rng, B, ad, QTensor, torch):
    import scipy.special as sp

    out = []
    n = 1 << 20
    r2 = 1.0 / math.sqrt(2.0)
    np_fns = {
        "exp": np.exp, "log": np.log, "log1p": np.log1p, "expm1": np.expm1, "sin": np.sin, "cos": np.cos,
        "tan": np.tan, "tanh": np.tanh, "sigmoid": sp.expit, "silu": lambda x: x * sp.expit(x),
        "gelu": lambda x: 0.5 * x * sp.erfc(-r2 * x), "erf": sp.erf, "sqrt": np.sqrt,
        "rsqrt": lambda x: 1 / np.sqrt(x),
    }
    for dt in (np.float32, np.float64):
        x = rng.standard_normal(n).astype(dt)
        pos = (np.abs(x) + dt(0.5)).astype(dt)
        y = rng.uniform(-3, 3, n).astype(dt)
        for name, nf in np_fns.items():
            arr = pos if name in ("log", "log1p", "sqrt", "rsqrt") else x
            q = QTensor(arr)
            # the backend's rsqrt composes 1 / sqrt (it must stay on the backend's sqrt), and its gelu is
            # a layer method: time the kernels
            ours = getattr(B, name, None) if name not in ("rsqrt", "gelu") else None
            fns = {"pytavlo": (lambda f=ours, q=q: f(q)) if ours else (lambda nm=name, c=q.data: getattr(ad, nm)(c)),
                   "numpy": lambda f=nf, a=arr: f(a)}
            if torch is not None:
                ta = torch.from_numpy(arr)
                tf = ({"silu": torch.nn.functional.silu, "gelu": torch.nn.functional.gelu}.get(name)
                      or getattr(torch, name))
                fns["torch"] = lambda f=tf, t=ta: f(t)
            out.append((f"{name} 2^20 {np.dtype(dt).name}", fns))
        qa, qb = QTensor(pos), QTensor(y)
        fns = {"pytavlo": lambda qa=qa, qb=qb: B.power(qa, qb), "numpy": lambda a=pos, b=y: np.power(a, b)}
        if torch is not None:
            ta, tb = torch.from_numpy(pos), torch.from_numpy(y)
            fns["torch"] = lambda ta=ta, tb=tb: torch.pow(ta, tb)
        out.append((f"pow 2^20 {np.dtype(dt).name}", fns))
    for dt in (np.complex64, np.complex128):
        z = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(dt)
        qz = QTensor(z)
        for name in ("exp", "sin", "cos"):
            ours, ref = getattr(B, name), getattr(np, name)
            fns = {"pytavlo": lambda f=ours, q=qz: f(q), "numpy": lambda f=ref, a=z: f(a)}
            if torch is not None:
                peer, tz = getattr(torch, name), torch.from_numpy(z)
                fns["torch"] = lambda f=peer, t=tz: f(t)
            out.append((f"{name} 2^20 {np.dtype(dt).name}", fns))
    return out


def reduction_cases(rng, B, QTensor, torch):
    out = []
    m = rng.standard_normal((1024, 1024)).astype(np.float32)
    qm = QTensor(m)
    tm = torch.from_numpy(m) if torch is not None else None
    ops = {
        "sum": (B.sums, np.sum, lambda t, a: t.sum(a)),
        "mean": (B.mean, np.mean, lambda t, a: t.mean(a)),
        "max": (B.max, np.max, lambda t, a: t.amax(a)),
        "var": (B.var, lambda x, axis: np.var(x, axis=axis, ddof=1), lambda t, a: t.var(a)),
        "norm": (B.frobenius_norm, lambda x, axis: np.linalg.norm(x, axis=axis), lambda t, a: t.norm(dim=a)),
    }
    for name, (ours, ref, tref) in ops.items():
        for axis in (0, 1):
            fns = {"pytavlo": lambda f=ours, a=axis: f(qm, a), "numpy": lambda f=ref, a=axis: f(m, axis=a)}
            if torch is not None:
                fns["torch"] = lambda f=tref, a=axis: f(tm, a)
            out.append((f"{name} axis {axis} 1024^2 float32", fns))
    x = rng.standard_normal(10**7).astype(np.float32)
    qx = QTensor(x)
    fns = {"pytavlo": lambda: B.sums(qx), "numpy": lambda: x.sum()}
    if torch is not None:
        tx = torch.from_numpy(x)
        fns["torch"] = lambda t=tx: t.sum()
    out.append(("sum 10^7 float32", fns))
    return out


def matmul_cases(rng, B, QTensor, torch):
    out = []
    for dt in (np.float32, np.float64, np.complex64, np.complex128):
        for n in (64, 128, 256, 512, 1024):
            a = rng.standard_normal((n, n))
            b = rng.standard_normal((n, n))
            if np.dtype(dt).kind == "c":
                a = a + 1j * rng.standard_normal((n, n))
                b = b + 1j * rng.standard_normal((n, n))
            a, b = a.astype(dt), b.astype(dt)
            qa, qb = QTensor(a), QTensor(b)
            fns = {"pytavlo": lambda qa=qa, qb=qb: B.matmul(qa, qb), "numpy": lambda a=a, b=b: a @ b}
            if torch is not None:
                ta, tb = torch.from_numpy(a), torch.from_numpy(b)
                fns["torch"] = lambda ta=ta, tb=tb: ta @ tb
            out.append((f"matmul {n}^2 {np.dtype(dt).name}", fns))
    return out


def small_cases(rng, QTensor, torch):
    out = []
    for rg in (False, True):
        s = rng.standard_normal(8).astype(np.float32)
        p, q = QTensor(s.copy()), QTensor(s.copy())
        if rg:
            p.requires_grad = True
            q.requires_grad = True
        fns = {"pytavlo": lambda p=p, q=q: p + q, "numpy": lambda s=s: s + s}
        if torch is not None:
            u = torch.from_numpy(s.copy()).requires_grad_(rg)
            v = torch.from_numpy(s.copy()).requires_grad_(rg)
            fns["torch"] = lambda u=u, v=v: u + v
        out.append((f"a + b, 8 elements, requires_grad={rg}", fns))
    return out


def blas_kernels():
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "threadpoolctl not installed"
    rows = [f"{i.get('filepath', '?').rsplit('/', 1)[-1]}: {i.get('architecture')} {i.get('version')}"
            for i in threadpool_info() if i.get("internal_api") == "openblas"]
    return "; ".join(rows)


def run_one(threads, repeat, only):
    from pytavlo import _core
    from pytavlo.native.autograd._dornath import Tavlo_Native_Autograd_Impl_Backend as B
    from pytavlo.tensor import QTensor

    try:
        import torch

        torch.set_num_threads(threads)
    except ImportError:
        torch = None
    rng = np.random.default_rng(0)
    ad = _core.tavlo.autograd
    cases = (elementwise_cases(rng, B, ad, QTensor, torch) + reduction_cases(rng, B, QTensor, torch)
             + matmul_cases(rng, B, QTensor, torch) + small_cases(rng, QTensor, torch))
    libs = ["pytavlo", "numpy"] + (["torch"] if torch is not None else [])
    print(f"\n## {threads} thread(s); pytavlo simd: {_core.tavlo._simd_isa()}; "
          f"OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE', '(unset)')}"
          + ("" if torch is not None else "; torch not installed"))
    print(f"OpenBLAS kernels: {blas_kernels()}")
    print(f"{'case':40s}" + "".join(f"{lib:>12s}" for lib in libs) + f"{'vs numpy':>10s}"
          + (f"{'vs torch':>10s}" if torch is not None else ""), flush=True)
    for name, fns in cases:
        if only and only not in name:
            continue
        t = {lib: best(fn, repeat) for lib, fn in fns.items()}
        row = f"{name:40s}" + "".join(f"{t[lib] * 1e6:10.1f}us" for lib in libs)
        row += f"{t['pytavlo'] / t['numpy']:10.2f}"
        if torch is not None:
            row += f"{t['pytavlo'] / t['torch']:10.2f}"
        print(row, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--threads", default="1,4", help="thread counts, comma-separated (one process each)")
    ap.add_argument("--only", default="", help="run only the cases whose name contains this")
    args = ap.parse_args()
    counts = [int(c) for c in args.threads.split(",")]
    if len(counts) > 1:
        for c in counts:
            argv = [a for a in sys.argv[1:]]
            i = argv.index("--threads") if "--threads" in argv else None
            if i is not None:
                del argv[i:i + 2]
            subprocess.run([sys.executable, __file__, "--threads", str(c)] + argv, check=True)
        return
    run_one(counts[0], args.repeat, args.only)


if __name__ == "__main__":
    main()
