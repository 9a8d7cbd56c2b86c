"""Per-call cost of small operations that check their input (scalar ranges, gradient assignment,
element writes, byte order), where the checks on the Python side weigh most.

Run: .venv/bin/python benchmarks/bench_input_checks.py [--repeat N]
Prints the best time per call of each case in microseconds. To see what a change costs, run it on
two builds (for example with PYTHONPATH pointing at each checkout) and compare the columns. Not a test.
"""
import argparse
import timeit

import numpy as np

from pytavlo.native.autograd._dornath import Tavlo_Native_Autograd_Impl_Backend as B
from pytavlo.tensor import QTensor, to_tensor


def cases():
    f = QTensor(np.ones(8, np.float32))
    i8 = QTensor(np.ones(8, np.int8))
    leaf = QTensor(np.ones(8, np.float32), requires_grad=True)
    g = QTensor(np.ones(8, np.float32))
    big_endian = np.arange(8, dtype=">f8")
    native = np.arange(8, dtype="f8")

    def set_grad():
        leaf.grad = g

    def set_elem():
        i8[1] = 3

    def set_elem_f():
        f[1] = 3.0

    return [
        ("float32[8] + 1.0", lambda: f + 1.0),
        ("int8[8] + 3", lambda: i8 + 3),
        ("int8[8] / 3", lambda: i8 / 3),
        ("int8[8] *= 1", lambda: i8.__imul__(1)),
        ("float32[8] + float32[8]", lambda: f + g),
        ("t.grad = g", set_grad),
        ("int8[8][1] = 3", set_elem),
        ("float32[8][1] = 3.0", set_elem_f),
        ("to_tensor(native f8[8])", lambda: to_tensor(native)),
        ("to_tensor(big-endian f8[8])", lambda: to_tensor(big_endian)),
        ("sum(float32[8])", lambda: B.sums(f)),
        ("arange(0, 8)", lambda: B.arange(0, 8)),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    print("{:<30} {:>10}".format("case", "us/call"))
    for name, fn in cases():
        try:
            fn()
        except Exception as e:  # a build that refuses the case
            print("{:<30} {:>10}".format(name, type(e).__name__))
            continue
        best = min(timeit.repeat(fn, repeat=args.repeat, number=20000)) / 20000
        print("{:<30} {:>10.3f}".format(name, best * 1e6))


if __name__ == "__main__":
    main()
