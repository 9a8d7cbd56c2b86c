"""Per-call cost of small elementwise ops (8 elements), where the fixed overhead of an op dominates:
the core tensor's operators, the QTensor wrappers, in-place forms and a recorded product, side by
side with NumPy and torch. This is where the bookkeeping of the engine shows (version counters,
the in-place checks), so compare a build against another one by running this script with each.

Run: .venv/bin/python benchmarks/bench_small_ops.py [--repeat N]
Prints the best time per call in nanoseconds and the ratio pytavlo / NumPy. Not a test.
"""
import argparse
import os
import timeit

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"  # the count torch is given below, whatever the environment says

# imported once the thread counts are set
import numpy as np  # noqa: E402

from pytavlo import _core  # noqa: E402
from pytavlo.tensor import QTensor  # noqa: E402

try:
    import torch

    torch.set_num_threads(1)
except ImportError:  # torch is optional here
    torch = None

N = 8
NUMBER = 20000


def best_ns(stmt, repeat):
    stmt()  # warm up
    return min(timeit.repeat(stmt, repeat=repeat, number=NUMBER)) / NUMBER * 1e9


def cases():
    a_np = np.arange(N, dtype=np.float32)
    b_np = np.ones(N, dtype=np.float32)
    a, b = _core.Tensor(a_np.copy()), _core.Tensor(b_np.copy())
    qa, qb = QTensor(a_np.copy()), QTensor(b_np.copy())
    ga = _core.Tensor(a_np.copy())
    ga.requires_grad = True
    ad = _core.tavlo.autograd
    out = [
        ("a + b (core)", lambda: a + b, lambda: a_np + b_np, (lambda: ta + tb) if torch else None),
        ("a + b (QTensor)", lambda: qa + qb, lambda: a_np + b_np, (lambda: ta + tb) if torch else None),
        ("a.add_(b) (core)", lambda: a.add_(b), lambda: np.add(a_np, b_np, out=a_np),
         (lambda: ta.add_(tb)) if torch else None),
        ("a * b recorded (core)", lambda: ad.mul(ga, b), None, (lambda: tga * tb) if torch else None),
    ]
    if torch:
        ta, tb = torch.from_numpy(a_np.copy()), torch.from_numpy(b_np.copy())
        tga = ta.clone().requires_grad_(True)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    print(f"{'case':26s} {'pytavlo ns':>11s} {'numpy ns':>9s} {'ratio':>6s} {'torch ns':>9s}")
    for name, ours, ref, tch in cases():
        t = best_ns(ours, args.repeat)
        r = best_ns(ref, args.repeat) if ref else float("nan")
        tt = best_ns(tch, args.repeat) if tch else float("nan")
        print(f"{name:26s} {t:11.0f} {r:9.0f} {t / r:6.2f} {tt:9.0f}")


if __name__ == "__main__":
    main()
