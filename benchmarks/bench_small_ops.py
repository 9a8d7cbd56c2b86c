"""Per-call cost of small elementwise ops (8 elements), where the fixed overhead of an op dominates:
the core tensor's operators, the QTensor wrappers, in-place forms and a recorded product, side by
side with NumPy and torch. This is where the bookkeeping of the engine shows (version counters,
the in-place checks), so compare a build against another one by running this script with each.

A second table times a gate angle as a model's forward makes it: a column of a Parameter [1, 6]
(`angles[:, [l]]`), a product with a Python number (`gamma * 2.6`) and both, in float32 and float64,
with and without gradients, beside one RX gate on an 8-qubit state of one row (forward, no gradient).
Its cases are timed in turns, round after round, and each keeps its best round.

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


def angle_cases():
    from pytavlo.dtype import kcomplex64, kcomplex128, kfloat32, kfloat64
    from pytavlo.nn import Parameter
    from pytavlo.qnn.vqc import Corvane, rx

    out = []
    for dtype, name, cdtype in ((kfloat64, "float64", kcomplex128), (kfloat32, "float32", kcomplex64)):
        for grad in (True, False):
            p = Parameter([1, 6], dtype=dtype)
            if not grad:
                p = QTensor(p.to_numpy(), dtype=dtype)
            col = p[:, [2]]
            tag = f"{name} {'grad' if grad else 'no grad'}"
            out += [(f"p[:, [2]]  ({tag})", lambda p=p: p[:, [2]]),
                    (f"col * 2.6  ({tag})", lambda col=col: col * 2.6),
                    (f"p[:, [2]] * 2.6  ({tag})", lambda p=p: p[:, [2]] * 2.6)]
        qm = Corvane(8, dtype=cdtype)
        qm.reset_states(1)
        angle = QTensor(np.full((1, 1), 0.3), dtype=dtype)
        out.append((f"rx gate, 8 qubits x 1  ({name})", lambda qm=qm, angle=angle: rx(qm, 3, angle)))
    return out


def interleaved_ns(cases, repeat, number=NUMBER // 4):
    best = {name: float("inf") for name, _ in cases}
    for _, f in cases:
        f()  # warm up
    for _ in range(repeat):
        for name, f in cases:
            best[name] = min(best[name], timeit.timeit(f, number=number) / number * 1e9)
    return best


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
    print()
    print(f"{'gate angle op':36s} {'pytavlo ns':>11s}")
    for name, t in interleaved_ns(angle_cases(), args.repeat).items():
        print(f"{name:36s} {t:11.0f}")


if __name__ == "__main__":
    main()
