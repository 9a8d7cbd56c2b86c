"""Per-call cost of `typechecked` on a small function with three checked parameters.

Compares, in one process: the plain function, the same function under `typechecked`, and the same
function with the checks written by hand inside its body. Prints nanoseconds per call and the
overhead of the decorator over the plain call.

    .venv/bin/python benchmarks/typecheck_overhead.py
"""
import timeit

from pytavlo._typecheck import typechecked


def plain(t, k, dim=None, if_descent=None):
    return None



def _annotated(t, k: int, dim: int = None, if_descent: bool = None):
    return None


checked = typechecked(_annotated)


def by_hand(t, k, dim=None, if_descent=None):
    if type(k) is not int:
        k = int(k)
    if dim is not None and type(dim) is not int:
        dim = int(dim)
    if if_descent is not None and if_descent is not True and if_descent is not False:
        raise TypeError("if_descent")
    return None


class Ops:
    @staticmethod
    @typechecked
    def topk(t, k: int, dim: int = None, if_descent: bool = None):
        return None


def per_call_ns(fn, args="None, 3, -1, True", number=300_000, repeat=25):
    timer = timeit.Timer(f"fn({args})", globals={"fn": fn})
    return min(timer.repeat(number=number, repeat=repeat)) / number * 1e9


def main():
    base = per_call_ns(plain)
    rows = [
        ("plain function", base),
        ("typechecked", per_call_ns(checked)),
        ("typechecked staticmethod", per_call_ns(Ops.topk)),
        ("checks written by hand", per_call_ns(by_hand)),
    ]
    for name, ns in rows:
        print(f"{name:28s} {ns:7.1f} ns/call   overhead {ns - base:+6.1f} ns   ratio {ns / base:4.2f}")
    slow = per_call_ns(checked, "None, 3.0, -1.0, True")
    print(f"{'typechecked, float->int':28s} {slow:7.1f} ns/call (slow path: two conversions)")


if __name__ == "__main__":
    main()
