"""The copy of a contiguous block by selection, against NumPy's copy of the same slice: a [1, 2, m]
tensor, its second [1, m] half selected as `t[:, 1]` (NumPy: `a[:, 1].copy()`), for slices of 2 KiB
to 64 MiB and every dtype NumPy shares with the core. Roads: the core's text selection
(`select_ndim`, what every select/narrow/slice of the backend calls), the core's `narrow` view
copied by `clone`, and the QTensor indexing a user writes. The roads take turns in an order that turns
every batch, results are compared before timing, the best of several batches is kept; the goal is
core / NumPy <= 1.5. One thread.

    .venv/bin/python benchmarks/bench_select.py [--repeat N]
"""
import argparse
import os
import time

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import numpy as np  # noqa: E402

from pytavlo import _core  # noqa: E402
from pytavlo.tensor import QTensor  # noqa: E402

ad = _core.tavlo.autograd
DTYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.float32, np.float64, np.complex64, np.complex128]
SIZES = [2 << 10, 32 << 10, 512 << 10, 8 << 20, 64 << 20]


def load():
    return "load average %.2f %.2f %.2f on %d cores" % (os.getloadavg() + (os.cpu_count(),))


def roads(a, t):
    c = t.data
    return {
        "numpy": lambda: a[:, 1].copy(),
        "select_ndim": lambda: ad.select_ndim(c, [":", "1"], False),
        "narrow+clone": lambda: ad.clone(ad.narrow(c, 1, 1, 1)),
        "QTensor t[:, 1]": lambda: t[:, 1],
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    print("one thread; before: " + load())
    names = list(roads(np.zeros((1, 2, 1)), QTensor(np.zeros((1, 2, 1)))))
    print("| dtype | slice | " + " | ".join(names) + " | select_ndim / numpy | narrow / numpy | QTensor / numpy |")
    print("|---" * (len(names) + 5) + "|")
    worst = dict.fromkeys(names[1:], 0.0)
    for dt in DTYPES:
        for nbytes in SIZES:
            m = nbytes // np.dtype(dt).itemsize
            a = (np.arange(2 * m) % 7 == 3).astype(dt).reshape(1, 2, m)
            t = QTensor(a)
            fns = roads(a, t)
            want = fns["numpy"]()
            for name, fn in fns.items():
                got = fn()
                got = np.asarray(got.to_numpy() if isinstance(got, QTensor) else got).reshape(want.shape)
                if not np.array_equal(got, want):
                    raise SystemExit("%s gives other values for %s, %d bytes" % (name, np.dtype(dt).name, nbytes))
            number = max(1, (64 << 20) // nbytes)
            best = dict.fromkeys(fns, float("inf"))
            for rep in range(args.repeat):
                # the order turns every batch: the road that runs just after NumPy's pays for
                # NumPy giving its large blocks back to the system, so none may hold that place
                for name in names[rep % len(names):] + names[:rep % len(names)]:
                    fn = fns[name]
                    t0 = time.perf_counter()
                    for _ in range(number):
                        fn()
                    best[name] = min(best[name], (time.perf_counter() - t0) / number)
            ratios = [best[k] / best["numpy"] for k in names[1:]]
            for k, r in zip(names[1:], ratios, strict=True):
                worst[k] = max(worst[k], r)
            print("| %s | %s | %s | %s |" % (
                np.dtype(dt).name, "%d KiB" % (nbytes >> 10) if nbytes < 1 << 20 else "%d MiB" % (nbytes >> 20),
                " | ".join("%.1f µs" % (best[k] * 1e6) for k in names), " | ".join("%.2f" % r for r in ratios)))
    goal = worst["select_ndim"]
    print("worst select_ndim / numpy: %.2f (goal <= 1.5: %s); worst %s; after: %s" % (
        goal, "met" if goal <= 1.5 else "MISSED",
        ", ".join("%s / numpy %.2f" % (k, worst[k]) for k in names[2:]), load()))


if __name__ == "__main__":
    main()
